// The fake key server serving forged chains, boxes and errors to the
// chain fetches of the REST client, its fetch log and its held answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/context_canceled_exception.h"
#include "core/protocol_constants.h"
#include "core/sigchain_server_error.h"
#include "sigchain/puk.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "support/key_server_test_env.h"
#include "zududur/cpp/symmetric.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

using testing::FakeChainStorage;
using testing::FetchedChainArg;
using testing::ForgedLink;
using testing::ForgedSideChains;
using testing::KeyServerTestEnv;
using testing::SigchainFetch;
namespace v1 = raradiver::v1;

// The user-chain links of a forged chain, as served.
std::vector<std::string> bytesOf(const std::vector<ForgedLink>& links, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < links.size(); ++i) out.push_back(links[i].link.SerializeAsString());
  return out;
}
std::vector<std::string> bytesOf(const google::protobuf::RepeatedPtrField<v1::LinkGeneric>& links) {
  std::vector<std::string> out;
  for (const v1::LinkGeneric& link : links) out.push_back(link.SerializeAsString());
  return out;
}

template <typename Arg>
void setArg(Arg& arg, ChainType type, std::optional<std::string> iden,
            std::optional<uint64_t> low) {
  arg.mutable_chain_type()->set_enum_value(static_cast<int64_t>(type));
  if (iden) arg.set_chain_iden(*iden);
  if (low) arg.mutable_low()->set_seqno(*low);
}

PUK pukOf(const testing::ForgedPuk& forged, uint32_t generation) {
  return PUK(
      SecretKeySeedBase(reinterpret_cast<const uint8_t*>(forged.seed.data()), forged.seed.size()),
      testing::PukBoxAd(generation));
}

class FakeChainServingTest : public ::testing::Test {
 protected:
  FakeChainServingTest() {
    store_.PutChain(ChainType::USER, kUser, user_.links);
    store_.PutSideChains(kUser, sides_);
  }

  // The loader's full request for kUser holding `user_low` of its chain and
  // nothing else: USER, ACCOUNT, ADN, MEMBERSHIP, EMAIL.
  static v1::GetSigchainRequest FullRequest(uint64_t user_low) {
    v1::GetSigchainRequest request;
    setArg(*request.add_chain_args(), ChainType::USER, kUser, user_low);
    for (ChainType type :
         {ChainType::ACCOUNT, ChainType::ADN, ChainType::MEMBERSHIP, ChainType::EMAIL}) {
      setArg(*request.add_chain_args(), type, std::nullopt, std::nullopt);
    }
    request.mutable_sigchain_token()->set_type(v1::SigchainToken::DEVICE_AUTH_TOKEN);
    request.mutable_sigchain_token()->set_token("");
    return request;
  }

  static inline const std::string kUser = "fuzz-user";
  KeyServerTestEnv env_;
  FakeChainStorage& store_ = env_.server().StoreChains();
  testing::ForgedValidUserChain user_ = testing::MakeForgedValidUserChain();
  ForgedSideChains sides_ = testing::MakeForgedSideChains(kUser);
};

TEST_F(FakeChainServingTest, ServesEveryChainAboveItsLowWithTheSeedsOfTheAskingDevice) {
  const testing::ForgedPuk seed = testing::ForgePuk(0x33);
  store_.ServePukSeeds(kUser, env_.device_key(), {pukOf(seed, 3)});

  // Nothing held: every chain whole, from its assigned identifier.
  const v1::GetSigchainResponse all = env_.client().GetSigchain(env_.WorkerCtx(), FullRequest(0));
  EXPECT_EQ(bytesOf(all.user_chain()), bytesOf(user_.links));
  EXPECT_EQ(bytesOf(all.account_chain()), bytesOf(sides_.account));
  EXPECT_EQ(bytesOf(all.adn_chain()), bytesOf(sides_.adn));
  EXPECT_EQ(bytesOf(all.membership_chain()), bytesOf(sides_.membership));
  EXPECT_EQ(bytesOf(all.email_chain()), bytesOf(sides_.email));
  // The seed box opens with the asking device's key, to the seed.
  ASSERT_EQ(all.puk_seeds_size(), 1);
  const PUK opened = PUK::UnboxFromDevice(all.puk_seeds(0), env_.device_key());
  EXPECT_EQ(opened.Generation().generation(), 3u);
  EXPECT_EQ(opened.Serialize().seed(), seed.seed);

  // Held chains named with their lows: only what lies above them.
  v1::GetSigchainRequest held = FullRequest(2);
  held.mutable_chain_args(1)->set_chain_iden(ForgedSideChains::kAccountId);
  held.mutable_chain_args(1)->mutable_low()->set_seqno(4);
  held.mutable_chain_args(4)->set_chain_iden(ForgedSideChains::kEmail);
  held.mutable_chain_args(4)->mutable_low()->set_seqno(2);
  const v1::GetSigchainResponse above = env_.client().GetSigchain(env_.WorkerCtx(), held);
  EXPECT_EQ(bytesOf(above.user_chain()), bytesOf(user_.links, 2));
  EXPECT_EQ(bytesOf(above.account_chain()), bytesOf(sides_.account, 4));
  EXPECT_TRUE(above.email_chain().empty());
  EXPECT_EQ(bytesOf(above.membership_chain()), bytesOf(sides_.membership));

  // A chain named by an identifier the server does not know is served empty;
  // the ACCOUNT argument alone brings no membership chain.
  v1::GetSigchainRequest other;
  setArg(*other.add_chain_args(), ChainType::USER, kUser, 3);
  setArg(*other.add_chain_args(), ChainType::ACCOUNT, "acct-unknown", 0);
  const v1::GetSigchainResponse unknown = env_.client().GetSigchain(env_.WorkerCtx(), other);
  EXPECT_TRUE(unknown.user_chain().empty());
  EXPECT_TRUE(unknown.account_chain().empty());
  EXPECT_TRUE(unknown.membership_chain().empty());
  EXPECT_EQ(unknown.puk_seeds_size(), 1);

  // Another user's device asking for the same chains gets no seed box.
  KeyServerTestEnv bob("bob", env_.server());
  EXPECT_EQ(bob.client().GetSigchain(bob.WorkerCtx(), FullRequest(0)).puk_seeds_size(), 0);
}

TEST_F(FakeChainServingTest, EscrowBoxesGoToTheAdminAndOpenAsTheLoaderOpensThem) {
  const testing::ForgedPuk admin_puk = testing::ForgePuk(0x44);
  const DeviceKey escrow_device = testing::ForgeBoxDeviceKey(0x45);
  const DeviceKey sender = testing::ForgeBoxDeviceKey(0x46);
  jexobox::encryption::asymmetric::PublicKey admin_public;
  const std::string& advertised = admin_puk.advert.encryption().key_bytes();
  ASSERT_EQ(advertised.size(), admin_public.size());
  std::copy(advertised.begin(), advertised.end(), admin_public.begin());
  const v1::EscrowKeyBoxAssociatedData ad = testing::EscrowBoxAd(3);
  store_.ServeEscrowBox(kUser, "admin",
                        testing::SealEscrowBox(escrow_device, ad, sender, admin_public));
  // A raw box for the user's own device comes too, in order, after it.
  v1::UserKeyBox raw;
  raw.mutable_receiver_key()->set_key_bytes("elsewhere");
  store_.ServeBoxes(kUser, env_.device_key(), {raw});

  KeyServerTestEnv admin("admin", env_.server());
  const v1::GetSigchainResponse served =
      admin.client().GetSigchain(admin.WorkerCtx(), FullRequest(0));
  ASSERT_EQ(served.puk_seeds_size(), 1);
  const v1::UserKeyBox& box = served.puk_seeds(0);
  EXPECT_FALSE(box.has_ad());
  EXPECT_EQ(box.escrow_ad().v().version(), 1u);
  EXPECT_EQ(box.escrow_ad().escrowed_user_seqno().seqno(), 3u);
  EXPECT_EQ(box.receiver_key().key_bytes(), advertised);

  // Opened with the admin's per-user key against the sender key, under the
  // escrow label and the box data's digest: the escrow device's key.
  jexobox::encryption::asymmetric::PublicKey sender_key;
  ASSERT_EQ(box.sender_key().key_bytes().size(), sender_key.size());
  std::copy(box.sender_key().key_bytes().begin(), box.sender_key().key_bytes().end(),
            sender_key.begin());
  const std::string& ciphertext = box.ciphertext().ciphertext_bytes();
  const std::vector<uint8_t> plaintext = jexobox::encryption::symmetric::decrypt(
      pukOf(admin_puk, 1).DiffieHellmanExchange(sender_key), CtxClientADEscrowDevice,
      WoofDigest(box.escrow_ad()), std::vector<uint8_t>(ciphertext.begin(), ciphertext.end()));
  const DeviceKey unboxed = DeviceKey::Parse(plaintext);
  EXPECT_EQ(unboxed.PublicSigningKey(), escrow_device.PublicSigningKey());
  EXPECT_EQ(unboxed.PublicEncryptionKey(), escrow_device.PublicEncryptionKey());

  // The user's own device sees only the raw box.
  const v1::GetSigchainResponse own = env_.client().GetSigchain(env_.WorkerCtx(), FullRequest(0));
  ASSERT_EQ(own.puk_seeds_size(), 1);
  EXPECT_EQ(own.puk_seeds(0).receiver_key().key_bytes(), "elsewhere");
}

TEST_F(FakeChainServingTest, BatchesAnswerEachUserOrItsErrorAndFailWholeOnDemand) {
  store_.PutChain(ChainType::USER, "empty", {});
  store_.SetUserError("refused", testing::FetchError{20, "user is deleted"});
  v1::GetSigchainBatchRequest batch;
  // As the loader writes a batch: every field present, empty where unheld.
  auto add = [&batch](const std::string& uid, uint64_t user_low) {
    v1::UserRequestArg& user = (*batch.mutable_requests())[uid];
    setArg(*user.add_chain_args(), ChainType::USER, uid, user_low);
    setArg(*user.add_chain_args(), ChainType::ACCOUNT, "", 0);
    setArg(*user.add_chain_args(), ChainType::MEMBERSHIP, "", 0);
    user.mutable_sigchain_token()->set_type(v1::SigchainToken::DEVICE_AUTH_TOKEN);
    user.mutable_id_visibility();
    user.mutable_meeting_user_id();
  };
  add(kUser, 1);
  add("empty", 0);
  add("refused", 0);
  add("nobody", 0);

  const v1::GetSigchainBatchResponse answer =
      env_.client().GetSigchainBatch(env_.WorkerCtx(), batch);
  ASSERT_EQ(answer.results_size(), 4);
  const v1::SigchainBatchResult& served = answer.results().at(kUser);
  EXPECT_FALSE(served.has_error());
  EXPECT_EQ(bytesOf(served.response().user_chain()), bytesOf(user_.links, 1));
  EXPECT_EQ(bytesOf(served.response().account_chain()), bytesOf(sides_.account));
  EXPECT_EQ(bytesOf(served.response().membership_chain()), bytesOf(sides_.membership));
  EXPECT_TRUE(served.response().email_chain().empty());
  // A user put without links has an empty chain, not an error.
  EXPECT_FALSE(answer.results().at("empty").has_error());
  EXPECT_TRUE(answer.results().at("empty").response().user_chain().empty());
  EXPECT_EQ(answer.results().at("refused").error().code(), 20u);
  EXPECT_EQ(answer.results().at("refused").error().message(), "user is deleted");
  EXPECT_EQ(answer.results().at("nobody").error().code(), 35u);

  // In a single fetch the user's error fails the call.
  v1::GetSigchainRequest single;
  setArg(*single.add_chain_args(), ChainType::USER, "refused", 0);
  try {
    env_.client().GetSigchain(env_.WorkerCtx(), single);
    ADD_FAILURE() << "a refused user was served";
  } catch (const SigchainServerError& e) {
    EXPECT_EQ(e.get_api_code(), 20);
  }

  // The whole call, once, for either fetch; then served again.
  store_.FailFetches(testing::FakeKeyServer::Error(400, 23, "server busy"), 2);
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) {
        env_.client().GetSigchainBatch(env_.WorkerCtx(), batch);
      } else {
        env_.client().GetSigchain(env_.WorkerCtx(), FullRequest(0));
      }
      ADD_FAILURE() << "fetch " << i << " was not failed";
    } catch (const SigchainServerError& e) {
      EXPECT_EQ(e.get_api_code(), 23);
    }
  }
  EXPECT_EQ(env_.client().GetSigchainBatch(env_.WorkerCtx(), batch).results_size(), 4);
}

TEST_F(FakeChainServingTest, TheFetchLogShowsTokensAndArgumentsAsWritten) {
  v1::GetSigchainRequest meeting = FullRequest(2);
  meeting.mutable_sigchain_token()->set_type(v1::SigchainToken::MEETING_TOKEN);
  meeting.mutable_sigchain_token()->set_token("mt-1");
  meeting.mutable_id_visibility()->set_share_attestation(true);
  meeting.mutable_meeting_user_id()->set_id("mu-1");
  env_.client().GetSigchain(env_.WorkerCtx(), meeting);

  v1::GetSigchainBatchRequest batch;
  for (const char* uid : {"zed", "amy"}) {
    v1::UserRequestArg& user = (*batch.mutable_requests())[uid];
    setArg(*user.add_chain_args(), ChainType::USER, uid, 0);
    setArg(*user.add_chain_args(), ChainType::EMAIL, "", 0);
    user.mutable_sigchain_token();
  }
  env_.client().GetSigchainBatch(env_.WorkerCtx(), batch);

  const std::vector<SigchainFetch> fetches = env_.server().Fetches();
  ASSERT_EQ(fetches.size(), 2u);
  const SigchainFetch& first = fetches[0];
  EXPECT_FALSE(first.batch);
  EXPECT_EQ(first.requester, KeyServerTestEnv::kUID);
  ASSERT_EQ(first.users.size(), 1u);
  const testing::UserFetch& user = first.users[0];
  EXPECT_EQ(user.uid, kUser);
  ASSERT_TRUE(user.token);
  EXPECT_EQ(user.token->type(), v1::SigchainToken::MEETING_TOKEN);
  EXPECT_EQ(user.token->token(), "mt-1");
  ASSERT_TRUE(user.id_visibility && user.meeting_user_id);
  EXPECT_TRUE(user.id_visibility->share_attestation());
  EXPECT_EQ(user.meeting_user_id->id(), "mu-1");
  EXPECT_THAT(user.ChainTypes(),
              ::testing::ElementsAre(ChainType::USER, ChainType::ACCOUNT, ChainType::ADN,
                                     ChainType::MEMBERSHIP, ChainType::EMAIL));
  EXPECT_EQ(user.args[0], (FetchedChainArg{ChainType::USER, kUser, 2}));
  // Fields not written stay unset.
  EXPECT_EQ(*user.Arg(ChainType::ADN),
            (FetchedChainArg{ChainType::ADN, std::nullopt, std::nullopt}));

  const SigchainFetch& second = fetches[1];
  EXPECT_TRUE(second.batch);
  ASSERT_EQ(second.users.size(), 2u);
  EXPECT_EQ(second.users[0].uid, "amy");
  ASSERT_NE(second.User("zed"), nullptr);
  EXPECT_EQ(second.User("zed")->args[1], (FetchedChainArg{ChainType::EMAIL, "", 0}));
  EXPECT_TRUE(second.User("zed")->token.has_value());
  EXPECT_FALSE(second.User("zed")->id_visibility.has_value());
  EXPECT_EQ(second.User("nobody"), nullptr);
  EXPECT_EQ(second.req_id, env_.server().Requests().back().req_id);
}

TEST_F(FakeChainServingTest, SwitchesResendBelowLowAndEditAnswers) {
  FakeChainStorage::ServeSwitches switches;
  switches.resend_below_low = 1;
  switches.withhold_preimages = true;
  store_.SetServeSwitches(switches);
  store_.EditAnswers([](const std::string& uid, v1::GetSigchainResponse& response) {
    response.mutable_signed_attestation()->set_serialized("attested " + uid);
  });

  const v1::GetSigchainResponse answer =
      env_.client().GetSigchain(env_.WorkerCtx(), FullRequest(2));
  // Links 2 and 3 for a client holding 2; side chains whole, without
  // preimages.
  ASSERT_EQ(answer.user_chain_size(), 2);
  EXPECT_EQ(answer.user_chain(0).outer().seqno().seqno(), 2u);
  EXPECT_EQ(answer.email_chain_size(), static_cast<int>(sides_.email.size()));
  for (const v1::LinkGeneric& link : answer.email_chain()) EXPECT_FALSE(link.has_preimages());
  EXPECT_EQ(answer.signed_attestation().serialized(), "attested " + kUser);
}

TEST_F(FakeChainServingTest, HeldAnswersWaitForReleaseOrTheCallersCancellation) {
  env_.server().HoldAnswers("sigchain");
  // Released: the caller gets the answer made when its request arrived.
  auto released = std::async(std::launch::async, [this] {
    return env_.client().GetSigchain(env_.WorkerCtx(), FullRequest(0));
  });
  ASSERT_TRUE(env_.server().WaitForHeld(1));
  store_.PutChain(ChainType::USER, kUser, {});
  EXPECT_EQ(released.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(env_.server().ReleaseHeld(), 1u);
  EXPECT_EQ(bytesOf(released.get().user_chain()), bytesOf(user_.links));

  // Cancelled: the caller gives up on its held request. The host hears of
  // it by a cancel frame unless the cancellation came before the layer
  // listened for it; a later release is dropped either way.
  const std::shared_ptr<Context> ctx = env_.WorkerCtx();
  auto cancelled = std::async(
      std::launch::async, [this, ctx] { return env_.client().GetSigchain(ctx, FullRequest(0)); });
  ASSERT_TRUE(env_.server().WaitForHeld(1));
  const std::vector<std::string> held = env_.server().HeldRequestIDs();
  ctx->Cancel();
  EXPECT_THROW(cancelled.get(), ContextCanceledException);
  EXPECT_THAT(env_.web().CanceledIDs(), ::testing::IsSubsetOf(held));
  EXPECT_EQ(env_.server().ReleaseHeld(), 1u);
  EXPECT_TRUE(env_.server().HeldRequestIDs().empty());

  // Held no more: answered at once; other paths were never held.
  env_.server().HoldAnswers("sigchain", false);
  EXPECT_NO_THROW(env_.client().GetSigchain(env_.WorkerCtx(), FullRequest(0)));
  EXPECT_NO_THROW(env_.client().GetSigchainBatch(env_.WorkerCtx(), {}));
  EXPECT_TRUE(env_.server().HeldRequestIDs().empty());
}

}  // namespace
}  // namespace jexobase
