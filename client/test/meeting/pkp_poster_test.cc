#include "meeting/pkp_poster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/i_bulletin_board_listener.h"
#include "core/context_canceled_exception.h"
#include "core/hex.h"
#include "core/protocol_constants.h"
#include "core/set_meeting_value_exception.h"
#include "facade/jexo_app_adapter.h"
#include "meeting/acking_meeting_value_setter.h"
#include "meeting/mkc.h"
#include "meeting/pkps.h"
#include "runtime/message_version.h"
#include "runtime/timed_dispatch.h"
#include "runtime/worker_thread.h"
#include "support/echo_to_setter.h"
#include "support/fake_key_server.h"
#include "support/fake_meeting_app.h"
#include "support/fake_meeting_signer.h"
#include "support/heartbeat_pump.h"
#include "support/held_meeting_object.h"
#include "support/key_server_test_env.h"
#include "support/logged_messages.h"
#include "support/mock_raradiver_client.h"
#include "support/stub_idp_manager.h"
#include "support/test_server_key.h"
#include "support/test_user_context.h"
#include "transport/server_keys.h"
#include "util/meeting_value_key.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/woof/annex_digest.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using testing::FakeMeetingSigner;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

using PostResult = ParticipantKeyPackPoster::PostResult;

constexpr std::chrono::nanoseconds kWait = std::chrono::seconds(1);

// Hands the host's echoes on to the setter, except those of key-pack values
// while `drop_key_packs` is set: the challenge values still confirm.
class KeyPackEchoFilter : public IBulletinBoardListener {
 public:
  explicit KeyPackEchoFilter(IBulletinBoardListener& next) : next_(next) {}
  void OnMeetingValueChanged(std::string const& key,
                             std::vector<std::uint8_t> const& value) override {
    if (drop_key_packs && key.rfind("lpl_mkc_", 0) != 0) return;
    next_.OnMeetingValueChanged(key, value);
  }
  std::atomic<bool> drop_key_packs{false};

 private:
  IBulletinBoardListener& next_;
};

// One participant: its own user signed in to the shared key server with its
// own device key, server keys that trust the test PKI, a meeting worker,
// the confirmed-write setter that the shared host echoes to, and the
// meeting's key challenger, key-pack cache and poster.
class Participant {
 public:
  Participant(const std::string& uid, MeetingParticipant participant,
              testing::FakeKeyServer& server, testing::FakeMeetingApp& host,
              const MeetingDesc& desc)
      : me(std::move(participant)),
        user(uid),
        env(withUID(user, uid), server, device_key),
        host_(host),
        setter(&host, &ja, &user.clock, &user.logger),
        echo_(setter, main, desc),
        mkc(&user.gctx, &host, desc, me, dispatch, setter),
        pkps(&user.gctx, &host, desc, me),
        poster(&user.gctx, &host, setter, mkc, desc, me, device_key.PublicEncryptionKey()) {
    user.gctx.setJa(&ja);
    user.gctx.setServerKeys(
        std::make_unique<ServerKeys>(&user.gctx, testing::TestServerKeysSettings()));
    host_.AddListener(&filter);
    worker.Start("meeting_worker");
  }
  ~Participant() {
    host_.RemoveListener(&filter);
    dispatch.Shutdown();
    setter.Shutdown();
    worker.Stop();
  }

  void Heartbeat() {
    ja.Pump(main);
    user.manager.ExecuteQueue(main, false);
  }
  std::vector<std::string> Logged(const std::string& function) const {
    return testing::LoggedLevelsAndMessages(user.logger, "ParticipantKeyPackPoster", function);
  }
  std::vector<ErrorDesc> HostErrors() const {
    std::vector<ErrorDesc> out;
    for (const auto& call : user.app.log().Calls("OnJexobaseError")) out.push_back(*call.error);
    return out;
  }

  const std::shared_ptr<Context> main = Context::NewMainThreadContext(Context::JB_MEETING);
  const MeetingParticipant me;
  DeviceKey device_key = DeviceKey::KeyGen();
  testing::TestUserContext user;
  testing::KeyServerTestEnv env;
  const std::shared_ptr<Context> ctx = env.WorkerCtx();

 private:
  static testing::TestUserContext& withUID(testing::TestUserContext& user, const std::string& uid) {
    user.gctx.setUID(UserID(uid));
    return user;
  }
  testing::FakeMeetingApp& host_;
  testing::HeldMeetingObject held_host_{user.manager, host_};

 public:
  JexoAppAdapter ja{nullptr, nullptr, &user.manager};
  WorkerThread worker{&user.logger, &user.manager, Context::JB_MEETING, 1};
  TimedDispatch dispatch{worker, &user.clock, &user.logger};
  AckingMeetingValueSetter setter;

 private:
  testing::EchoToSetter echo_;

 public:
  KeyPackEchoFilter filter{echo_};
  MeetingKeyChallenger mkc;
  ParticipantKeyPacks pkps;
  ParticipantKeyPackPoster poster;
};

// A and B in one meeting, sharing its host and the key server, whose meeting
// signer uses the test server key on A's clock.
class ParticipantKeyPackPosterTest : public ::testing::Test {
 protected:
  // B has met the key server before; A learns its keys from the answer.
  ParticipantKeyPackPosterTest() {
    const int64_t now = b.user.clock.UTCnow();
    const int64_t day = 24 * 3600 * FakeMeetingSigner::kSecond;
    testing::StoreTestServerKeys(*b.user.gctx.GetServerKeys(), b.ctx, {&server_key}, now - day,
                                 now + day);
  }

  // Posts A's key pack and pumps until the post has finished.
  std::shared_ptr<AsyncValue<PostResult>> postA(bool with_cache = true) {
    auto result = a.poster.Post(a.ctx, a.worker, with_cache ? &a.pkps : nullptr, true);
    EXPECT_TRUE(pump.PumpUntil([&] { return result->IsResolved(); }, std::chrono::seconds(60)));
    return result;
  }
  // The mapping items A posted, as key-pack hashes.
  std::vector<std::string> mappingsOfA() const {
    std::vector<std::string> out;
    for (const BulletinBoardItem& item : host.Board()) {
      if (item.category != kBulletinBoardCategoryParticipantKeyPack) continue;
      EXPECT_EQ(item.author, a.me);
      client::ParticipantKeyPackMapping mapping;
      const auto bytes = checkAndStripVersion(item.payload);
      EXPECT_TRUE(mapping.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
      out.push_back(hexEncodeUnchecked(mapping.key_pack_hash()));
    }
    return out;
  }
  // How often A's loop logged that it starts another attempt.
  long retriesLogged() const {
    const auto lines = a.Logged("attemptLoop");
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("queuing retry") != l.npos; });
  }
  std::string loggedHash() const {
    for (const std::string& line : a.Logged("attempt")) {
      if (line.rfind("D PKP hash: ", 0) == 0) return line.substr(12);
    }
    return "";
  }
  // Expects the final failure to have reached A's host once, as `error`.
  void expectReported(const std::string& error) {
    ASSERT_TRUE(pump.PumpUntil([&] { return host.log().Count("OnMeetingAborted") > 0; }));
    const auto errors = a.HostErrors();
    ASSERT_THAT(errors, SizeIs(1));
    EXPECT_EQ(errors[0].printf(), error);
    const auto aborted = host.log().Calls("OnMeetingAborted");
    ASSERT_THAT(aborted, SizeIs(1));
    EXPECT_EQ(aborted[0].As<std::string>(), "failed to post pkp: " + error);
  }

  testing::FakeKeyServer server;
  testing::FakeMeetingApp host;
  const MeetingDesc desc{"meeting-1", "0123456789abcdef"};
  Participant a{"ann", MeetingParticipant(MeetingUserID{0xa1, 0xa2}, 7, "hw-ann", {}), server, host,
                desc};
  Participant b{"bob", MeetingParticipant(MeetingUserID{0xb1, 0xb2}, 8, "hw-bob", {}), server, host,
                desc};
  testing::TestServerKey server_key{0x11};
  FakeMeetingSigner signer{server, server_key, a.user.clock};
  testing::HeartbeatPump pump{[this] {
    a.Heartbeat();
    b.Heartbeat();
  }};
};

TEST_F(ParticipantKeyPackPosterTest, PostedPackVerifiesInTheOtherParticipantsCache) {
  const auto result = postA();
  const PostResult& posted = result->WaitForResolveAndGet(a.ctx, kWait);
  EXPECT_EQ(posted.identity_sharing_key.key(), FakeMeetingSigner::kIdentitySharingKey);
  EXPECT_TRUE(posted.cached_idp_attestation_types.IsCached(true, false));
  EXPECT_FALSE(posted.cached_idp_attestation_types.IsCached(false, false));
  ASSERT_THAT(signer.Requests(), SizeIs(1));
  EXPECT_TRUE(signer.Requests()[0].is_leader());

  // The mapping item names the written value and follows its write.
  const std::string hash = loggedHash();
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash, hexEncodeUnchecked(ParticipantKeyPacks::MakeHash(posted.key_pack)));
  EXPECT_THAT(mappingsOfA(), ::testing::ElementsAre(hash));
  const std::string key = hash.substr(0, 20);
  ASSERT_TRUE(host.Value(key).has_value());
  const std::vector<std::string> ops = host.log().Ops();
  std::size_t write = ops.size(), mapping = ops.size();
  const auto writes = host.log().All();
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].op == "SetMeetingValue" && writes[i].ids.at(0) == key) write = i;
    if (writes[i].op == "PostToBoard" && mapping == ops.size()) mapping = i;
  }
  EXPECT_LT(write, mapping);

  const PKP* seen = nullptr;
  pump.RunWhilePumping([&] { seen = &b.pkps.GetForMeetingParticipant(b.ctx, a.me); });
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(hexEncodeUnchecked(seen->hash), hash);
  EXPECT_EQ(seen->uid, UserID("ann"));
  EXPECT_EQ(seen->encryption_key, a.device_key.PublicEncryptionKey());
  EXPECT_EQ(posted.key_pack.device_key_announcement().lifespan().start(),
            a.user.clock.UTCnow() - 60 * FakeMeetingSigner::kSecond);
}

TEST_F(ParticipantKeyPackPosterTest, WithoutAnIdpManagerThePackHasNoAnnexAndTheSameHash) {
  const auto result = postA();
  const PostResult& posted = result->WaitForResolveAndGet(a.ctx, kWait);
  EXPECT_FALSE(posted.key_pack.has_annex_1());
  EXPECT_FALSE(posted.key_pack.has_spare_bytes());
  EXPECT_THAT(a.Logged("tryFillAnnex1WithoutSigchains"),
              Contains("D No IdpManager; returning false"));

  client::ParticipantKeyPackP2 with_annex = posted.key_pack;
  with_annex.mutable_annex_1()
      ->mutable_identity_announcement()
      ->mutable_sig_material()
      ->mutable_cloud_id()
      ->set_id(0);
  storeAnnex1Digest(with_annex);
  EXPECT_EQ(ParticipantKeyPacks::MakeHash(with_annex),
            ParticipantKeyPacks::MakeHash(posted.key_pack));
}

TEST_F(ParticipantKeyPackPosterTest, WithAnIdpManagerThePackAnnouncesTheCloud) {
  a.user.gctx.setIdpManager(std::make_unique<testing::StubIdpManager>());
  InitUserPersistentAuthOptions options;
  options.idp_details = {"ann@corp.example.com", "idp.example.com", "corp.example.com", "/s"};
  a.user.gctx.setInitAuthOptions(options);
  const auto result = postA();
  const PostResult& posted = result->WaitForResolveAndGet(a.ctx, kWait);
  ASSERT_TRUE(posted.key_pack.has_annex_1());
  EXPECT_EQ(posted.key_pack.annex_1().identity_announcement().sig_material().cloud_id().id(),
            static_cast<uint32_t>(a.env.client().GetCloudID()));
  EXPECT_TRUE(annex1IsVerified(posted.key_pack));

  const PKP* seen = nullptr;
  pump.RunWhilePumping([&] { seen = &b.pkps.GetForMeetingParticipant(b.ctx, a.me); });
  ASSERT_NE(seen, nullptr);
}

TEST_F(ParticipantKeyPackPosterTest, WithoutACacheTheConfirmedWriteResolves) {
  const auto result = postA(false);
  EXPECT_NO_THROW(result->WaitForResolveAndGet(a.ctx, kWait));
  EXPECT_EQ(loggedHash(), "");
  EXPECT_THAT(a.Logged("attempt"), Contains("D Posted the key pack successfully"));
}

TEST_F(ParticipantKeyPackPosterTest, EightUnechoedWritesTakeAtLeast160Seconds) {
  a.filter.drop_key_packs = true;
  const int64_t start = a.user.clock.UTCnow();
  auto result = a.poster.Post(a.ctx, a.worker, &a.pkps, false);
  ASSERT_TRUE(pump.PumpUntil(
      [&] {
        a.user.clock.Advance(std::chrono::seconds(1));
        return result->IsResolved();
      },
      std::chrono::seconds(120)));
  EXPECT_GE(a.user.clock.UTCnow() - start, 160 * FakeMeetingSigner::kSecond);
  EXPECT_THROW(result->WaitForResolveAndGet(a.ctx, kWait), InternalError);
  EXPECT_THAT(signer.Requests(), SizeIs(8));
  EXPECT_EQ(retriesLogged(), 7);
  EXPECT_THAT(a.Logged("attemptLoop"), Contains(HasSubstr("hit max retry times; bailing")));
  ASSERT_TRUE(pump.PumpUntil([&] { return host.log().Count("OnMeetingAborted") > 0; }));
  const auto errors = a.HostErrors();
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(host.log().Last("OnMeetingAborted")->As<std::string>(),
              StartsWith("failed to post pkp: " + errors[0].printf()));
  EXPECT_TRUE(mappingsOfA().empty());
}

TEST_F(ParticipantKeyPackPosterTest, AFailureThatIsNoInternalErrorEndsTheLoopAtOnce) {
  auto client = std::make_shared<::testing::NiceMock<testing::MockRaradiverClient>>();
  EXPECT_CALL(*client, SignKeyForMeeting(::testing::_, ::testing::_, ::testing::_, ::testing::_))
      .WillOnce([](auto&&...) -> raradiver::v1::SignKeyForMeetingResponse {
        throw jexobox::CryptoException("bad key length", jexobox::ZududurError(31));
      });
  a.user.gctx.setJBClient(client);
  const auto result = postA();
  EXPECT_THROW(result->WaitForResolveAndGet(a.ctx, kWait), std::runtime_error);
  expectReported("<error code:1>: unable to SignKeyForMeeting: bad key length");
  EXPECT_THAT(a.Logged("attemptLoop"),
              Contains("E post failed, generic: unable to SignKeyForMeeting: bad key length"));
}

TEST_F(ParticipantKeyPackPosterTest, CancellationStopsTheLoopWithoutAnotherKeyServerCall) {
  signer.SetFault(FakeMeetingSigner::Fault::kWrongSignature);
  server.AfterAnswering("signKeyForMeeting", [this] { a.ctx->Cancel(); });
  const auto result = postA();
  EXPECT_THROW(
      result->WaitForResolveAndGet(Context::NewWorkerThreadContext(Context::JB_MEETING), kWait),
      ContextCanceledException);
  expectReported("<error code:1>: context canceled");
  EXPECT_THAT(signer.Requests(), SizeIs(1));
  EXPECT_THAT(a.Logged("attemptLoop"), Contains("E context canceled"));
}

// The meeting is being left (its setter is shut down): the post ends at the
// first refused write, without another attempt, and the host hears of no
// failure: the leave was its own.
TEST_F(ParticipantKeyPackPosterTest, AMeetingBeingLeftEndsThePostWithNoRetryAndNoReport) {
  a.setter.Shutdown();
  const auto result = postA();
  EXPECT_THROW(result->WaitForResolveAndGet(a.ctx, kWait), SetMeetingValueException);
  pump.Pump(3);
  EXPECT_EQ(retriesLogged(), 0);
  EXPECT_THAT(a.Logged("attemptLoop"),
              ::testing::ElementsAre("I the meeting is left: the post ends"));
  EXPECT_THAT(a.HostErrors(), ::testing::IsEmpty());
  EXPECT_EQ(host.log().Count("OnMeetingAborted"), 0U);
}

// Each fault of the key server's answer is an InternalError: eight attempts,
// each with a request of its own, then the host is told. A binding whose
// lifespan has ended is still signed by a valid server key, so the pack is
// written and its mapping posted; the check of the own pack in the cache
// refuses it.
struct SignerFault {
  std::string name;
  FakeMeetingSigner::Fault fault;
  std::string error;
  bool pack_written;
};

void PrintTo(const SignerFault& fault, std::ostream* os) { *os << fault.name; }

class ParticipantKeyPackPosterFaultTest : public ParticipantKeyPackPosterTest,
                                          public ::testing::WithParamInterface<SignerFault> {};

TEST_P(ParticipantKeyPackPosterFaultTest, IsRetriedAndThenReported) {
  signer.SetFault(GetParam().fault);
  const auto result = postA();
  EXPECT_THROW(result->WaitForResolveAndGet(a.ctx, kWait), InternalError);
  // The key-server client retries an API error itself; each attempt of
  // the poster is one first try.
  const auto requests = server.Requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const testing::KeyServerRequest& r) {
                            return r.path == "signKeyForMeeting" && r.query.count("retry") == 0;
                          }),
            ParticipantKeyPackPoster::kMaxAttempts);
  EXPECT_EQ(retriesLogged(), 7);
  ASSERT_TRUE(pump.PumpUntil([&] { return host.log().Count("OnMeetingAborted") > 0; }));
  const auto errors = a.HostErrors();
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0].get_error_msg(), HasSubstr(GetParam().error));
  EXPECT_EQ(mappingsOfA().empty(), !GetParam().pack_written);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ParticipantKeyPackPosterFaultTest,
    ::testing::Values(SignerFault{"ApiError", FakeMeetingSigner::Fault::kApiError,
                                  "unable to SignKeyForMeeting: ", false},
                      SignerFault{"WrongSignature", FakeMeetingSigner::Fault::kWrongSignature,
                                  "none of the server keys were able to verify", false},
                      SignerFault{"ExpiredLifespan", FakeMeetingSigner::Fault::kExpiredLifespan,
                                  "not valid at this time point", true},
                      SignerFault{"MissingField", FakeMeetingSigner::Fault::kMissingField,
                                  "unable to SignKeyForMeeting: ", false}),
    [](const ::testing::TestParamInfo<SignerFault>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
