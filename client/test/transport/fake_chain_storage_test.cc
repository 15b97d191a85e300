// The fake key server's chain store, reached through the REST client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/sigchain_server_error.h"
#include "raradiver/v1/link_envelope.pb.h"
#include "support/chain_forge.h"
#include "support/key_server_test_env.h"

namespace jexobase {
namespace {

using testing::FakeChainStorage;
using testing::ForgedLink;
using testing::KeyServerTestEnv;
namespace v1 = raradiver::v1;

v1::InnerLinkDeviceRename RenameInner(const std::string& tag) {
  v1::InnerLinkDeviceRename inner;
  inner.mutable_base()->mutable_kid()->set_key_bytes(tag);
  return inner;
}

class FakeChainStorageTest : public ::testing::Test {
 protected:
  // The next link of alice's forged chain (a rename, but the store looks
  // at no inner link), signed, with a device-name preimage.
  ForgedLink Next(const std::string& tag) {
    v1::LinkPreimages preimages;
    preimages.mutable_device()->mutable_value()->set_name(tag);
    return forge_.Forge(9, RenameInner(tag), {{2, &key_, "label"}}, &preimages);
  }

  // The post of `kind`: the forged link, whole, with the boxes where the
  // kind carries them.
  template <typename Request, typename InnerField>
  static Request RequestOf(const ForgedLink& link, InnerField inner) {
    v1::LinkGeneric whole = link.link;
    *whole.mutable_outer() = link.outer;
    Request request = testing::UserLinkPostRequest<Request>(whole, KeyServerTestEnv::kUID, inner);
    if constexpr (requires { request.mutable_puk_seed_boxes(); }) {
      *request.mutable_puk_seed_boxes() = Boxes();
    }
    if constexpr (requires { request.mutable_boxes(); }) *request.mutable_boxes() = Boxes();
    return request;
  }
  static v1::PerUserKeySeedBoxes Boxes() {
    v1::PerUserKeySeedBoxes boxes;
    boxes.add_boxes()->mutable_receiver_key()->set_key_bytes("receiver");
    return boxes;
  }
  static v1::PostDeviceRenameRequest RenameRequest(const ForgedLink& link) {
    return RequestOf<v1::PostDeviceRenameRequest>(
        link, [](auto& r) { return r.mutable_device_rename_link(); });
  }

  // Posts the link as a rename; the API code of the refusal, or 0.
  int Post(const ForgedLink& link) {
    try {
      env_.client().PostDeviceRename(env_.WorkerCtx(), RenameRequest(link));
      return 0;
    } catch (const SigchainServerError& e) {
      return e.get_api_code();
    }
  }

  // Posts and takes the link as the forge's new tail.
  void PostAndAccept(const ForgedLink& link) {
    ASSERT_EQ(Post(link), 0);
    forge_.Accept(link);
  }

  v1::GetSigchainResponse Fetch(const std::string& uid, uint64_t low) {
    v1::GetSigchainRequest request;
    v1::SigchainRequestArg* arg = request.add_chain_args();
    arg->mutable_chain_type()->set_enum_value(1);
    arg->set_chain_iden(uid);
    arg->mutable_low()->set_seqno(low);
    return env_.client().GetSigchain(env_.WorkerCtx(), request);
  }

  std::vector<testing::StoredLink> Stored() {
    return store_.Chain(ChainType::USER, KeyServerTestEnv::kUID);
  }

  KeyServerTestEnv env_;
  FakeChainStorage& store_ = env_.server().StoreChains();
  testing::ChainForge forge_{ChainType::USER};
  testing::ForgeKey key_ = testing::ForgeDeviceKey(0x41);
};

TEST_F(FakeChainStorageTest, OnlyTheNextLinkOnTheTailIsStored) {
  // The root: seqno 1 without prev.
  const ForgedLink root = Next("root");
  PostAndAccept(root);
  EXPECT_EQ(Post(root), FakeChainStorage::kNotNextLinkCode);

  const ForgedLink second = Next("second");
  // Wrong prev, wrong seqno, no prev: all refused, retryably.
  ForgedLink wrong_prev = second;
  wrong_prev.outer.mutable_prev()->set_hash(std::string(32, 'x'));
  ForgedLink wrong_seqno = second;
  wrong_seqno.outer.mutable_seqno()->set_seqno(3);
  ForgedLink no_prev = second;
  no_prev.outer.clear_prev();
  for (const ForgedLink* bad : {&wrong_prev, &wrong_seqno, &no_prev}) {
    EXPECT_EQ(Post(*bad), FakeChainStorage::kNotNextLinkCode);
  }
  PostAndAccept(second);
  // The tail the store keeps is the forger's hash over the signatures too.
  PostAndAccept(Next("third"));

  const std::vector<testing::StoredLink> stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].link_hash, forge_.tail());
  // As posted, dated by the server as it took it.
  EXPECT_GT(stored[1].link.untrusted_ctime().time(), 0);
  raradiver::v1::LinkGeneric undated = stored[1].link;
  undated.clear_untrusted_ctime();
  EXPECT_EQ(undated.SerializeAsString(), second.link.SerializeAsString());
  EXPECT_EQ(stored[1].link.preimages().device().value().name(), "second");
  // Every post reached the endpoint; three were kept.
  EXPECT_EQ(env_.server().Chains().post_device_rename.Received().size(), 7u);
}

TEST_F(FakeChainStorageTest, EveryPostKindStoresItsLinkPreimagesAndBoxes) {
  const auto ctx = env_.WorkerCtx();
  RESTRaradiverClient& client = env_.client();
  // One post of each kind, in chain order.
  const std::vector<std::function<void(const ForgedLink&)>> posts = {
      [&](const ForgedLink& l) {
        client.PostUserRoot(ctx, RequestOf<v1::PostUserRootRequest>(
                                     l, [](auto& r) { return r.mutable_user_root_link(); }));
      },
      [&](const ForgedLink& l) {
        client.PostDeviceAdd(ctx, RequestOf<v1::PostDeviceAddRequest>(
                                      l, [](auto& r) { return r.mutable_device_add_link(); }));
      },
      [&](const ForgedLink& l) {
        client.PostDeviceApprove(ctx, RequestOf<v1::PostDeviceApproveRequest>(l, [](auto& r) {
                                   return r.mutable_device_approve_link();
                                 }));
      },
      [&](const ForgedLink& l) {
        client.PostDeviceRevoke(ctx, RequestOf<v1::PostDeviceRevokeRequest>(l, [](auto& r) {
                                  return r.mutable_device_revoke_link();
                                }));
      },
      [&](const ForgedLink& l) {
        client.PostDeviceRotate(ctx, RequestOf<v1::PostDeviceRotateRequest>(l, [](auto& r) {
                                  return r.mutable_device_rotate_link();
                                }));
      },
      [&](const ForgedLink& l) { client.PostDeviceRename(ctx, RenameRequest(l)); },
      [&](const ForgedLink& l) {
        client.PostDeviceAddAndApprove(
            ctx, RequestOf<v1::PostDeviceAddAndApproveRequest>(
                     l, [](auto& r) { return r.mutable_device_add_and_approve_link(); }));
      },
      [&](const ForgedLink& l) {
        client.PostSetLockdown(ctx, RequestOf<v1::PostSetLockdownRequest>(
                                        l, [](auto& r) { return r.mutable_set_lockdown_link(); }));
      },
      [&](const ForgedLink& l) {
        client.PostPerUserKeyRotate(ctx, RequestOf<v1::PostPerUserKeyRotateRequest>(l, [](auto& r) {
                                      return r.mutable_puk_rotate_link();
                                    }));
      },
  };
  for (const auto& post : posts) {
    const ForgedLink link = Next("n" + std::to_string(forge_.seqno()));
    ASSERT_NO_THROW(post(link)) << forge_.seqno();
    forge_.Accept(link);
  }
  const std::vector<testing::StoredLink> stored = Stored();
  ASSERT_EQ(stored.size(), posts.size());
  // Only the root, add, rename and addAndApprove requests carry preimages;
  // rename and setLockdown carry no boxes.
  const std::vector<bool> with_preimages = {true, true, false, false, false,
                                            true, true, false, false};
  const std::vector<bool> with_boxes = {true, true, true, true, true, false, true, false, true};
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].link.outer().seqno().seqno(), i + 1);
    EXPECT_EQ(stored[i].link.has_preimages(), with_preimages[i]);
    EXPECT_EQ(stored[i].boxes.SerializeAsString(),
              with_boxes[i] ? Boxes().SerializeAsString() : std::string());
    EXPECT_EQ(stored[i].link.inner(), RenameInner("n" + std::to_string(i)).SerializeAsString());
  }
  EXPECT_EQ(stored.back().link_hash, forge_.tail());
}

TEST_F(FakeChainStorageTest, FetchesServeTheLinksAboveLowWithTheServeSwitches) {
  for (const char* tag : {"a", "b", "c"}) PostAndAccept(Next(tag));
  const v1::GetSigchainResponse all = Fetch(KeyServerTestEnv::kUID, 0);
  ASSERT_EQ(all.user_chain_size(), 3);
  EXPECT_EQ(all.user_chain(0).SerializeAsString(), Stored()[0].link.SerializeAsString());
  const v1::GetSigchainResponse above = Fetch(KeyServerTestEnv::kUID, 2);
  ASSERT_EQ(above.user_chain_size(), 1);
  EXPECT_EQ(above.user_chain(0).outer().seqno().seqno(), 3u);
  EXPECT_EQ(Fetch(KeyServerTestEnv::kUID, 3).user_chain_size(), 0);

  store_.SetServeSwitches({true, true});
  const v1::LinkGeneric stripped = Fetch(KeyServerTestEnv::kUID, 2).user_chain(0);
  EXPECT_FALSE(stripped.outer().has_seqno());
  EXPECT_FALSE(stripped.outer().has_chain_type());
  EXPECT_FALSE(stripped.outer().has_prev());
  EXPECT_FALSE(stripped.outer().has_body());
  EXPECT_TRUE(stripped.outer().has_type());
  EXPECT_FALSE(stripped.has_preimages());
  EXPECT_EQ(stripped.link_signatures().SerializeAsString(),
            Stored()[2].link.link_signatures().SerializeAsString());
  // What is stored stays whole.
  EXPECT_TRUE(Stored()[2].link.outer().has_body());

  // A user without a chain.
  try {
    Fetch("nobody", 0);
    ADD_FAILURE() << "served a chain nobody posted";
  } catch (const SigchainServerError& e) {
    EXPECT_EQ(e.get_api_code(), 35);
  }
}

TEST_F(FakeChainStorageTest, RefusedPostsStoreNothing) {
  // Twice the retryable code, then stored.
  store_.RefusePosts(35, 2);
  const ForgedLink root = Next("root");
  EXPECT_EQ(Post(root), 35);
  EXPECT_EQ(Post(root), 35);
  EXPECT_TRUE(Stored().empty());
  PostAndAccept(root);

  // A permanent code until told otherwise.
  store_.RefusePosts(20, FakeChainStorage::kEveryPost);
  const ForgedLink next = Next("next");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post(next), 20);
  store_.RefusePosts(0, 0);
  PostAndAccept(next);
  EXPECT_EQ(Stored().size(), 2u);
}

}  // namespace
}  // namespace jexobase
