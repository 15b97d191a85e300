// Links posted by a loaded user through the REST client to the fake key
// server's chain store: what each request carries, that every seed box
// opens for the device it names and holds the generation the chain
// advertises, that the posted chain verifies, and that refused preconditions
// send nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/proto_bytes.h"
#include "core/protocol_constants.h"
#include "sigchain/device_id_lists.h"
#include "sigchain/puk_adverts.h"
#include "sigchain/user.h"
#include "support/chain_device.h"
#include "support/fake_chain_storage.h"
#include "support/forged_puk.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/logged_messages.h"
#include "util/per_user_key_generation.h"
#include "zududur/cpp/symmetric.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;
using ::testing::ElementsAre;
using testing::FakeChainStorage;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::KeyServerTestEnv;
using ::testing::UnorderedElementsAreArray;

const std::string kAlice = "alice";

using Device = testing::ChainDevice;

struct Receiver {
  std::string name;
  DeviceKey key;
};
using BoxTo = std::pair<uint32_t, std::string>;

// Opens every box with the key it names and checks the seed against the
// generation as `chain` advertises it; returns (generation, receiver) of each.
std::vector<BoxTo> OpenBoxes(const v1::PerUserKeySeedBoxes& boxes, const User& chain,
                             const std::vector<Receiver>& receivers) {
  std::vector<BoxTo> opened;
  for (const v1::UserKeyBox& box : boxes.boxes()) {
    const auto receiver = std::find_if(receivers.begin(), receivers.end(), [&](const Receiver& r) {
      return containerToProtoBytes(r.key.PublicEncryptionKey()) == box.receiver_key().key_bytes();
    });
    if (receiver == receivers.end()) {
      ADD_FAILURE() << "a box for a key no receiver holds";
      continue;
    }
    const PUK puk = PUK::UnboxFromDevice(box, receiver->key);
    const uint32_t generation = puk.Generation().generation();
    const std::optional<PUKPublicHalf> advertised = chain.GetPUKPublicHalf(generation);
    EXPECT_TRUE(advertised && advertised->EncryptionKey() == puk.X25519().PublicKey())
        << "generation " << generation << " for " << receiver->name;
    opened.emplace_back(generation, receiver->name);
  }
  return opened;
}

class UserPostTest : public ::testing::Test {
 protected:
  UserPostTest() { store_.SetServeSwitches({true, false, 0, /*serve_posted_boxes=*/true}); }

  // Alice's laptop posts the root, her phone adds itself and the laptop
  // approves it.
  void RootPhoneApproved() {
    laptop_.Unrooted().PostRoot(laptop_.ctx(), {"laptop", DeviceType::DESKTOP},
                                NormalEmailDetails("alice@example.com", 1), std::nullopt);
    phone_.Load()->PostDeviceAdd(phone_.ctx(), {"phone", DeviceType::PHONE}, {});
    laptop_.Load()->PostDeviceApprove(laptop_.ctx(), {});
  }

  v1::PerUserKeySeedBoxes LastBoxes() const {
    return store_.Chain(ChainType::USER, kAlice).back().boxes;
  }
  size_t Posts() {
    testing::FakeChainEndpoints& e = server_.Chains();
    return e.post_user_root.Received().size() + e.post_device_add.Received().size() +
           e.post_device_approve.Received().size() + e.post_device_revoke.Received().size() +
           e.post_device_rotate.Received().size() + e.post_device_rename.Received().size() +
           e.post_device_add_and_approve.Received().size() + e.post_set_lockdown.Received().size() +
           e.post_per_user_key_rotate.Received().size();
  }

  FakeKeyServer server_;
  FakeChainStorage& store_ = server_.StoreChains();
  Device laptop_{server_, kAlice, 0x01};
  Device phone_{server_, kAlice, 0x02};
};

TEST_F(UserPostTest, EveryLinkKindCarriesTheBoxesItsRulesGiveAndTheChainVerifies) {
  laptop_.Unrooted().PostRoot(laptop_.ctx(), {"laptop", DeviceType::DESKTOP},
                              NormalEmailDetails("alice@example.com", 1), std::nullopt);
  const v1::PostUserRootRequest root = server_.Chains().post_user_root.Received().back();
  EXPECT_EQ(root.auth_token().type(), v1::SigchainToken_TokenType_JAK);
  EXPECT_EQ(root.auth_token().token(), KeyServerTestEnv::kAccessToken);
  EXPECT_EQ(root.preimages().device().value().name(), "laptop");
  std::vector<Receiver> keys{{"laptop", laptop_.key()}, {"phone", phone_.key()}};
  std::shared_ptr<const User> alice = laptop_.Load();
  EXPECT_THAT(OpenBoxes(root.puk_seed_boxes(), *alice, keys), ElementsAre(BoxTo{1, "laptop"}));
  EXPECT_TRUE(alice->GetLatestPUKWithSeed(false).has_value());

  // The phone adds itself: the new generation for the laptop and for the
  // phone's own key, not yet on the chain.
  phone_.Load()->PostDeviceAdd(phone_.ctx(), {"phone", DeviceType::PHONE}, {});
  const v1::PostDeviceAddRequest add = server_.Chains().post_device_add.Received().back();
  EXPECT_EQ(add.uid().uid(), kAlice);
  EXPECT_EQ(add.auth_token().token(), KeyServerTestEnv::kAccessToken);
  EXPECT_EQ(add.preimages().device().value().name(), "phone");
  alice = laptop_.Load();
  EXPECT_THAT(OpenBoxes(add.puk_seed_boxes(), *alice, keys),
              UnorderedElementsAreArray({BoxTo{2, "laptop"}, BoxTo{2, "phone"}}));

  // The approval gives the phone what it gains by it: the generation from
  // before it joined.
  alice->PostDeviceApprove(laptop_.ctx(), {});
  alice = phone_.Load();
  EXPECT_THAT(OpenBoxes(LastBoxes(), *alice, keys), ElementsAre(BoxTo{1, "phone"}));
  EXPECT_EQ(alice->GetAccessiblePUKs().size(), 2u);

  alice->PostDeviceRename(phone_.ctx(), "work phone");
  EXPECT_EQ(
      server_.Chains().post_device_rename.Received().back().preimages().device().value().name(),
      "work phone");
  EXPECT_EQ(LastBoxes().boxes_size(), 0);

  // A rotation seals the new generation for the phone and every generation
  // the laptop holds for its new key; nothing for the old key.
  const DeviceKey rotated = DeviceKey::KeyGen();
  laptop_.Load()->PostDeviceRotate(laptop_.ctx(), rotated);
  laptop_.UseKey(rotated);
  keys = {{"phone", phone_.key()}, {"laptop'", rotated}, {"laptop", keys[0].key}};
  alice = laptop_.Load();
  EXPECT_THAT(OpenBoxes(LastBoxes(), *alice, keys),
              UnorderedElementsAreArray({BoxTo{3, "phone"}, BoxTo{3, "laptop'"},
                                         BoxTo{1, "laptop'"}, BoxTo{2, "laptop'"}}));
  EXPECT_EQ(alice->GetAccessiblePUKs().size(), 3u);

  alice->PostPUKRotate(laptop_.ctx());
  alice = laptop_.Load();
  EXPECT_THAT(OpenBoxes(LastBoxes(), *alice, keys),
              UnorderedElementsAreArray({BoxTo{4, "phone"}, BoxTo{4, "laptop'"}}));

  // A backup key gets the new generation and every generation the laptop
  // holds.
  const DeviceKey backup = DeviceKey::KeyGen();
  keys.push_back({"backup", backup});
  alice->PostBackupKey(laptop_.ctx(), GenerateJBDeviceID(), backup, "backup", {});
  alice = laptop_.Load();
  const std::vector<BoxTo> backup_boxes = OpenBoxes(LastBoxes(), *alice, keys);
  for (uint32_t g = 1; g <= 5; ++g) {
    EXPECT_EQ(std::count(backup_boxes.begin(), backup_boxes.end(), BoxTo{g, "backup"}), 1) << g;
  }
  EXPECT_EQ(std::count(backup_boxes.begin(), backup_boxes.end(), BoxTo{5, "phone"}), 1);
  EXPECT_EQ(std::count(backup_boxes.begin(), backup_boxes.end(), BoxTo{5, "laptop'"}), 1);
  EXPECT_TRUE(alice->HasBackupKey());

  alice->PostSetLockdown(laptop_.ctx(), true);
  EXPECT_EQ(server_.Chains().post_set_lockdown.Received().back().uid().uid(), kAlice);

  // Revoking the phone rotates the generation away from it.
  laptop_.Load()->PostDeviceRevoke(laptop_.ctx(), {phone_.id()});
  alice = laptop_.Load();
  const std::vector<BoxTo> revoke_boxes = OpenBoxes(LastBoxes(), *alice, keys);
  EXPECT_FALSE(revoke_boxes.empty());
  for (const BoxTo& box : revoke_boxes) {
    EXPECT_EQ(box.first, 6u);
    EXPECT_NE(box.second, "phone");
  }

  // Another sign-in verifies the whole posted chain.
  Device tablet(server_, kAlice, 0x03);
  EXPECT_EQ(tablet.Load()->GetSeqno(), 9u);
  EXPECT_EQ(Posts(), 9u);
}

TEST_F(UserPostTest, WithoutANewGenerationAddAndRotateSendNoBoxes) {
  RootPhoneApproved();
  const DeviceKey backup = DeviceKey::KeyGen();
  laptop_.Load()->PostBackupKey(laptop_.ctx(), GenerateJBDeviceID(), backup, "backup", {});
  laptop_.Load()->PostSetLockdown(laptop_.ctx(), true);

  // In lockdown a device add introduces no generation, and the device it
  // adds, not approved under lockdown, rotates without one.
  Device tablet(server_, kAlice, 0x03);
  tablet.Load()->PostDeviceAdd(tablet.ctx(), {"tablet", DeviceType::TABLET}, {});
  EXPECT_FALSE(server_.Chains().post_device_add.Received().back().has_puk_seed_boxes());
  EXPECT_THAT(testing::LoggedMessages(tablet.env().log(), "User", "postDeviceAddInner"),
              ::testing::Contains("Posting device add with no PUK introduced"));
  tablet.Load()->PostDeviceRotate(tablet.ctx(), DeviceKey::KeyGen());
  EXPECT_FALSE(server_.Chains().post_device_rotate.Received().back().has_puk_seed_boxes());
  EXPECT_THAT(testing::LoggedMessages(tablet.env().log(), "User", "PostDeviceRotate"),
              ::testing::Contains("Posting device rotate with no PUK rotation"));
}

TEST_F(UserPostTest, PreconditionsThatFailSendNothing) {
  RootPhoneApproved();
  const std::shared_ptr<const User> alice = laptop_.Load();
  const std::shared_ptr<Context>& ctx = laptop_.ctx();
  const JBDeviceID phone = phone_.id();
  const JBDeviceID stranger(std::string(16, 'x'));
  struct Case {
    std::string name;
    std::function<void()> post;
    int code;
    int ext_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty revoke list", [&] { alice->PostDeviceRevoke(ctx, {}); }, 1, 123,
       "postDeviceRevokeInner: No device IDs in revoke"},
      {"repeated revoke",
       [&] {
         alice->PostDeviceRevoke(ctx, {phone, phone});
       },
       1, 123, "idMsgsToIDSet: duplicate device id: " + phone},
      {"revoke of a device not on the chain", [&] { alice->PostDeviceRevoke(ctx, {stranger}); },
       20011, 0, "sigchain device not found with id: " + stranger.ToHexString()},
      {"approval with nothing to approve", [&] { alice->PostDeviceApprove(ctx, {}); }, 20003, 123,
       "operator(): This device has nothing new to approve."},
      {"lockdown without a backup key", [&] { alice->PostSetLockdown(ctx, true); }, 20008, 118,
       "PostSetLockdown: a backup key is required when enabling lockdown mode"},
      {"approval without an escrow device",
       [&] { alice->PostDeviceApproveFromEscrowDevice(ctx, {}); }, 1, 123,
       "PostDeviceApproveFromEscrowDevice: No active escrow device to approve from"},
      {"backup key under a name on the chain",
       [&] {
         alice->postDeviceAddInner(ctx, GenerateJBDeviceID(), DeviceKey::KeyGen(),
                                   {"phone", DeviceType::BACKUP_KEY}, {});
       },
       20007, 58, "operator(): device name already exists"},
  };
  const size_t before = Posts();
  for (const Case& c : cases) {
    EXPECT_THAT(c.post, testing_util::ThrowsInternalError<ClientException>(c.code, c.ext_code,
                                                                           HasSubstr(c.message)))
        << c.name;
  }
  EXPECT_EQ(Posts(), before);

  // Disabling lockdown needs no backup key: only the link maker refuses to
  // disable it when it is off.
  EXPECT_THAT(
      [&] { alice->PostSetLockdown(ctx, false); },
      testing_util::ThrowsInternalError<ClientException>(20004, 137, HasSubstr("already in")));
  EXPECT_EQ(Posts(), before);
  // Another device type may take a name on the chain.
  alice->postDeviceAddInner(ctx, GenerateJBDeviceID(), DeviceKey::KeyGen(),
                            {"phone", DeviceType::TABLET}, {});
  EXPECT_EQ(Posts(), before + 1);
}

TEST_F(UserPostTest, AServerRefusalIsAClientExceptionNamingTheOperation) {
  RootPhoneApproved();
  v1::PostPerUserKeyRotateResponse refused;
  refused.mutable_error()->set_code(27);
  refused.mutable_error()->set_message("not the next link");
  server_.Chains().post_per_user_key_rotate.SetHandler(
      [&](const auto&, const auto&) { return FakeKeyServer::Ok(refused); });
  try {
    laptop_.Load()->PostPUKRotate(laptop_.ctx());
    FAIL() << "no refusal";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.get_error_code(), 1);
    EXPECT_EQ(static_cast<int>(e.get_ext_code()), 153);
    EXPECT_EQ(e.get_error_msg(),
              "post_with_retry_and_reload: PostPUKRotate received error from server: 27: not the "
              "next link");
  }
  EXPECT_EQ(server_.Chains().post_per_user_key_rotate.Received().size(), 1u);
  EXPECT_THAT(testing::LoggedMessages(laptop_.env().log(), "User", "post_with_retry_and_reload"),
              ::testing::Contains("error during: PostPUKRotate, code: 27, attempt: 1 / 1"));
}

TEST_F(UserPostTest, RotatePUKIfNeededPostsOnlyAPendingRotationOfTheOwnChain) {
  RootPhoneApproved();
  const std::shared_ptr<const User> loaded = laptop_.Load();
  const auto with = [&](bool self, bool pending) {
    client::UserChainState state = loaded->CloneState()->GetState();
    state.set_is_self(self);
    state.set_puk_rotation_needed(pending);
    return User(&laptop_.env().gctx(), std::make_unique<user_sigchain::State>(state));
  };
  const size_t before = Posts();
  EXPECT_FALSE(with(true, false).RotatePUKIfNeeded(laptop_.ctx()));
  EXPECT_FALSE(with(false, true).RotatePUKIfNeeded(laptop_.ctx()));
  EXPECT_EQ(Posts(), before);
  EXPECT_TRUE(with(true, true).RotatePUKIfNeeded(laptop_.ctx()));
  EXPECT_EQ(server_.Chains().post_per_user_key_rotate.Received().size(), 1u);
  EXPECT_EQ(laptop_.Load()->GetLatestPUKPublicHalf(false)->Generation(), 3u);
}

// Under lockdown only a device of its class may bring a new per-user key:
// one that added itself since, its own chain showing the rotation the key
// server's revocation left pending, makes no key and asks the key server
// nothing, while a device of the lockdown class lands it.
TEST_F(UserPostTest, APendingRotationUnderLockdownIsLeftToADeviceOfItsClass) {
  store_.SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true});
  RootPhoneApproved();
  laptop_.Load()->PostBackupKey(laptop_.ctx(), GenerateJBDeviceID(), DeviceKey::KeyGen(), "backup",
                                {});
  laptop_.Load()->PostSetLockdown(laptop_.ctx(), true);
  Device tablet{server_, kAlice, 0x03};
  tablet.Load()->PostDeviceAdd(tablet.ctx(), {"tablet", DeviceType::DESKTOP}, {});
  const testing::ForgeDevice phone = testing::MakeForgeDevice(0x02);  // phone_'s id
  store_.AppendUserLink(kAlice, testing::UserChainForger(kAlice).Revoke(nullptr, {&phone}));

  const std::shared_ptr<const User> outside = tablet.Load();
  ASSERT_TRUE(outside->PUKRotationPending());
  const size_t before = Posts();
  bool rotated = true;
  EXPECT_NO_THROW(rotated = outside->RotatePUKIfNeeded(tablet.ctx()));
  EXPECT_FALSE(rotated);
  EXPECT_EQ(Posts(), before);
  // The laptop's approval of the tablet carries the key.
  laptop_.Load()->PostDeviceApprove(laptop_.ctx(), {});
  EXPECT_FALSE(tablet.Load()->PUKRotationPending());
}

// Each way a link leaves the per-user-key rotation it called for to a later
// one; lockdown goes on only once the user's own rotation has landed, over
// a generation this device holds. Each way runs on a chain of its own: a
// device holds the links it posted as its floor, and posts no second root
// over them.
class UserPostPendingRotationTest : public UserPostTest,
                                    public ::testing::WithParamInterface<std::size_t> {};

TEST_P(UserPostPendingRotationTest, LockdownIsNotEnabledOverAPendingRotation) {
  // The server's own links, unsigned, are served whole.
  store_.SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true});
  const testing::ForgeDevice servers = testing::MakeForgeDevice(0x5e);
  const testing::ForgeDevice phone = testing::MakeForgeDevice(0x02);  // phone_'s id
  const testing::UserChainForger drafts(kAlice);
  const auto rotate = [&] { EXPECT_TRUE(laptop_.Load()->RotatePUKIfNeeded(laptop_.ctx())); };
  struct Case {
    std::string name;
    std::function<void()> make_pending;
    // The user's own link that carries the rotation.
    std::function<void()> land;
  };
  const std::vector<Case> cases = {
      {"the key server revokes, without a key, the phone",
       [&] { store_.AppendUserLink(kAlice, drafts.Revoke(nullptr, {&phone})); }, rotate},
      {"the phone revokes itself, which may not bring a key",
       [&] { phone_.Load()->PostDeviceRevoke(phone_.ctx(), {phone_.id()}); }, rotate},
      {"the key server revokes, without a key, a device of its own that brought one",
       [&] {
         // The server hands its key's seed to the laptop: nothing looks
         // amiss there.
         const uint32_t generation = laptop_.Load()->GetLatestPUKPublicHalf(true)->Generation() + 1;
         const testing::ForgedPuk key = testing::ForgePuk(0x5e);
         store_.AppendUserLink(kAlice, drafts.DeviceAdd(servers, key.advert, "srv"));
         store_.ServeBoxes(
             kAlice, laptop_.key(),
             {testing::SealPukSeedBox(key.seed, testing::PukBoxAd(generation), laptop_.key(),
                                      laptop_.key().PublicEncryptionKey())});
         store_.AppendUserLink(kAlice, drafts.Revoke(nullptr, {&servers}));
       },
       // The laptop has not approved the server's device: its approval
       // carries the key.
       [&] { laptop_.Load()->PostDeviceApprove(laptop_.ctx(), {}); }},
  };
  const Case& c = cases.at(GetParam());
  RootPhoneApproved();
  laptop_.Load()->PostBackupKey(laptop_.ctx(), GenerateJBDeviceID(), DeviceKey::KeyGen(), "backup",
                                {});
  c.make_pending();
  const std::shared_ptr<const User> pending = laptop_.Load();
  ASSERT_TRUE(pending->PUKRotationPending()) << c.name;
  const size_t before = Posts();
  EXPECT_THAT([&] { pending->PostSetLockdown(laptop_.ctx(), true); },
              testing_util::ThrowsInternalError<ClientException>(
                  1, 123, HasSubstr("a per-user-key rotation is pending")))
      << c.name;
  EXPECT_EQ(Posts(), before) << c.name;

  c.land();
  laptop_.Load()->PostSetLockdown(laptop_.ctx(), true);
  const std::shared_ptr<const User> locked = laptop_.Load();
  EXPECT_TRUE(locked->IsLockdownEnabled()) << c.name;
  EXPECT_TRUE(locked->GetLatestPUKWithSeed(false).has_value()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(EachPending, UserPostPendingRotationTest,
                         ::testing::Range<std::size_t>(0, 3));

TEST_F(UserPostTest, AnEscrowDeviceIsAddedWithItsKeyBoxedForTheAdmin) {
  RootPhoneApproved();
  const testing::ForgedPuk admin = testing::ForgePuk(0x41);
  client::PerUserKeyFull admin_full;
  admin_full.set_seed(admin.seed);
  *admin_full.mutable_ad() = testing::PukBoxAd(2);
  const PUK admin_puk(admin_full);
  const PUKPublicHalf admin_half(2, testing::ForgePukEntry(admin.advert, 1, 1));

  const std::shared_ptr<const User> alice = laptop_.Load();
  alice->PostEscrowDevice(laptop_.ctx(), UserID("carol"), admin_half, {});
  const v1::PostDeviceAddAndApproveRequest posted =
      server_.Chains().post_device_add_and_approve.Received().back();
  ASSERT_GT(posted.boxes().boxes_size(), 0);
  const v1::UserKeyBox& escrow = posted.boxes().boxes(posted.boxes().boxes_size() - 1);
  EXPECT_FALSE(escrow.has_ad());
  EXPECT_EQ(escrow.escrow_ad().v().version(), 1u);
  EXPECT_EQ(escrow.escrow_ad().escrowed_user_seqno().seqno(), alice->GetSeqno() + 1);
  EXPECT_EQ(escrow.receiver_key().key_bytes(), admin.advert.encryption().key_bytes());

  // The admin opens the escrowed key: it is the key the new device signs
  // with on the chain.
  jexobox::encryption::asymmetric::PublicKey sender;
  ASSERT_EQ(escrow.sender_key().key_bytes().size(), sender.size());
  std::copy_n(escrow.sender_key().key_bytes().begin(), sender.size(), sender.begin());
  const std::vector<uint8_t> opened = jexobox::encryption::symmetric::decrypt(
      admin_puk.DiffieHellmanExchange(sender), CtxClientADEscrowDevice,
      WoofDigest(escrow.escrow_ad()), protoBytesToBytes(escrow.ciphertext().ciphertext_bytes()));
  const DeviceKey escrowed = DeviceKey::Parse(opened);
  const std::shared_ptr<const User> after = laptop_.Load();
  const std::optional<client::UserSigchainDeviceEntry> device =
      after->CloneState()->GetActiveEscrowDevice();
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->keys().signing().key_bytes(),
            containerToProtoBytes(escrowed.PublicSigningKey()));
  EXPECT_EQ(after->GetActiveEscrowAdminUserID(), "carol");
}

TEST(PUKAdvertsTest, AdvertsAreThoseOfTheSeedDerivedIndependently) {
  const testing::ForgedPuk forged = testing::ForgePuk(0x17);
  client::PerUserKeyFull full;
  full.set_seed(forged.seed);
  *full.mutable_ad() = testing::PukBoxAd(1);
  const sigchain_utils::UserKeyAdvertisements made = AdvertsOf(PUK(full));
  const sigchain_utils::UserKeyAdvertisements expected = testing::ForgePukAdverts(0x17);
  EXPECT_EQ(made.x25519_public_key, expected.x25519_public_key);
  EXPECT_EQ(made.email_x25519_public_key, expected.email_x25519_public_key);
  EXPECT_EQ(made.email_randomization_commitment, expected.email_randomization_commitment);
  EXPECT_EQ(made.randomization_commitment, expected.randomization_commitment);
  EXPECT_EQ(made.application_x25519_public_keys, expected.application_x25519_public_keys);
}

}  // namespace
}  // namespace jexobase
