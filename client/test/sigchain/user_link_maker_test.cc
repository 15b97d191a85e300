/*
 * Builds links for a user's signature chain and checks their contents, their signatures and the
 * refusals of bad requests. The fixture plays alice on her first device; its helpers grow a chain
 * by making a link, appending it to a cloned state, where it is verified, and wrapping that state
 * in a new User. Unless a call is given a key, a maker takes the acting device from the shared
 * context tc_, and the user too. Tests that change the acting user or device therefore build their
 * starting chain first and switch the context afterwards. Signatures are recomputed apart from the
 * makers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_maker.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_puk.h"
#include "support/internal_error_matchers.h"
#include "support/mock_raradiver_client.h"
#include "support/test_user_context.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::user_sigchain_maker {
namespace {

namespace v1 = raradiver::v1;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Return;

// Within one chain the tests give each link its own seed byte: 1 for the root, 2 for the link
// after it, 3 and up for later ones.
Adverts AdvertsOf(uint8_t seed_byte) { return testing::ForgePukAdverts(seed_byte); }

// Copies all 34 bytes, including the two that precede the raw 32-byte key, because the key_bytes
// fields in the links hold the key in that longer form.
std::string Bytes(const std::array<uint8_t, 34>& key) {
  return std::string(key.begin(), key.end());
}

// device_revoke takes its targets as protobuf ids, while the makers that add a device take a
// JBDeviceID.
v1::DeviceID DevId(const JBDeviceID& id) {
  v1::DeviceID device_id;
  device_id.set_device_id(id);
  return device_id;
}

// One expected signature: its type, the label it is made under and the key.
struct ExpectedSig {
  // In the expectations below, 1 goes with a key the link itself introduces, 2 with a key already
  // on the chain and 3 with an escrow admin's key.
  int64_t type;
  // Hashed by its string size, so no terminating zero enters the hash.
  std::string label;
  // Borrowed, not owned: it points at a fixture member or a test's local key, which must outlive
  // the check.
  const DeviceKey* key;
};

// Checks the signatures with libsodium alone: Ed25519 over SHA-256(label)
// followed by the outer link's digest.
void ExpectSignedBy(const v1::OuterLink& outer, const v1::LinkSignatures& sigs,
                    const std::vector<ExpectedSig>& expected) {
  // Fatal on a mismatch, because the loop below indexes sigs by the size of expected. Signatures
  // are matched by position, so their order counts as well as their number.
  ASSERT_EQ(sigs.sigs_size(), static_cast<int>(expected.size()));
  // One digest serves every signature of the link; only the label and the key differ between them.
  const std::array<uint8_t, 32> digest = WoofDigest(outer);
  for (size_t i = 0; i < expected.size(); ++i) {
    const v1::LinkSignature& sig = sigs.sigs(static_cast<int>(i));
    EXPECT_EQ(sig.sig_type().enum_value(), expected[i].type) << i;
    // Bytes 0 to 31 take the label's hash and bytes 32 to 63 the link digest. A signature made
    // under one label therefore does not verify under another, even for the same link and key.
    std::array<uint8_t, 64> message{};
    crypto_hash_sha256(message.data(), reinterpret_cast<const uint8_t*>(expected[i].label.data()),
                       expected[i].label.size());
    std::copy(digest.begin(), digest.end(), message.begin() + 32);
    // The public key is 34 bytes long, and libsodium expects the 32 raw ones, hence the offset of
    // 2 in the call below.
    const jexobox::signing::PublicKey key = expected[i].key->PublicSigningKey();
    // Fatal, because crypto_sign_verify_detached takes no signature length and reads 64 bytes
    // whatever the string holds.
    ASSERT_EQ(sig.sig().sig().size(), 64u);
    EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const uint8_t*>(sig.sig().sig().data()),
                                          message.data(), message.size(), key.data() + 2),
              0)
        << "signature " << i << " under " << expected[i].label;
  }
}

// Takes a callable rather than a result, so that the matcher itself runs the maker and catches
// what it throws. Both codes and the text have to match, which tells a refusal by one maker from
// the same refusal by another, as the text starts with the maker's name.
template <typename Fn>
void ExpectClientError(Fn fn, int code, int ext, const std::string& text) {
  EXPECT_THAT(fn, testing_util::ThrowsInternalError<ClientException>(code, ext, text));
}

// GoogleTest constructs a new fixture for each test, so a test may change the user, device or key
// in tc_ without affecting the others.
class UserLinkMakerTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so it can use the ids and keys although they
  // are declared last.
  UserLinkMakerTest() {
    client_ = std::make_shared<NiceMock<testing::MockRaradiverClient>>();
    // The root link carries this number as its cloud id, which the root test reads back as 7.
    ON_CALL(*client_, GetCloudID()).WillByDefault(Return(7));
    tc_.gctx.setJBClient(client_);
    // The id and the key describe one device and must be switched together, as the tests that act
    // as the second device do.
    tc_.gctx.setJBDeviceID(first_id_);
    tc_.ctx->SetDeviceKey(first_key_);
  }

  // Changes nothing in the fixture's chain helpers: each call makes a separate root from the
  // current context, which lets the name test call it repeatedly with other devices.
  UserRootResult MakeRoot(const DeviceInfo& device = {"laptop", DeviceType::DESKTOP},
                          const std::optional<v1::AccountMemberDetails>& account = {}) {
    v1::EmailDetails email;
    email.set_email(" Alice@Example.COM ");
    email.mutable_email_sigchain_seqno()->set_seqno(1);
    return root(tc_.ctx, &tc_.gctx, AdvertsOf(1), device, email, account, std::nullopt);
  }

  // Works on a clone, so the caller can go on appending to its own state without changing the User
  // already made from it.
  User UserOf(const user_sigchain::State& state) { return User(&tc_.gctx, state.Clone()); }

  // The user whose chain is the root made by this device.
  User RootUser() {
    // The link is made and then read back through init, so the resulting chain stands at seqno 1
    // with first_key_ as its one device key.
    const UserRootResult made = MakeRoot();
    google::protobuf::RepeatedPtrField<v1::EmailDetailsPreimage> emails(made.email_details.begin(),
                                                                        made.email_details.end());
    // Has to be the user tc_ was created for, or the makers would refuse the chain as another
    // user's.
    v1::UserID uid;
    uid.set_uid("alice");
    return User(
        &tc_.gctx,
        user_sigchain::init(uid, true, *made.outer, *made.inner, *made.sigs, made.device_name.get(),
                            emails, made.account_member_details.get(), v1::UTCTime(), {}));
  }

  // The root user with a second device added and approved by the first.
  User TwoDeviceUser() {
    // Ends at seqno 2 with first_key_ and second_key_ both active, which makes 3 the next sequence
    // number.
    const User user = RootUser();
    const DeviceAddAndApproveResult made =
        device_add_and_approve(tc_.ctx, &tc_.gctx, second_id_, second_key_, user, AdvertsOf(2),
                               {"phone", DeviceType::PHONE}, {}, std::nullopt, std::nullopt);
    // The new link is appended to a copy, since user itself is const; the append also verifies it,
    // so a bad link would already fail here.
    std::unique_ptr<user_sigchain::State> state = user.CloneState();
    state->append_device_add_and_approve(*made.outer, *made.inner, *made.sigs,
                                         made.device_name.get(), v1::UTCTime(), {});
    return User(&tc_.gctx, std::move(state));
  }

  // The root user after the second device added itself, not yet approved.
  User SelfAddedPhoneUser() {
    // Unlike in TwoDeviceUser, only the new device signs the second link, so the first device has
    // had no say yet and counts the chain as unstable.
    const User user = RootUser();
    const DeviceAddResult add =
        device_add(tc_.ctx, &tc_.gctx, second_id_, second_key_, user, AdvertsOf(2),
                   {"phone", DeviceType::PHONE}, {}, std::nullopt);
    std::unique_ptr<user_sigchain::State> state = user.CloneState();
    state->append_device_add(*add.outer, *add.inner, *add.sigs, add.device_name.get(),
                             v1::UTCTime(), {});
    return User(&tc_.gctx, std::move(state));
  }

  // Each User is handed a pointer to tc_.gctx. The users are locals of the tests, so they are gone
  // before the fixture and its context are.
  testing::TestUserContext tc_{"alice"};
  std::shared_ptr<NiceMock<testing::MockRaradiverClient>> client_;
  // The ids are 16 equal bytes, 1 for the first device and 2 for the second; the escrow test adds
  // a third made of 3s.
  JBDeviceID first_id_{std::string(16, '\x01')};
  JBDeviceID second_id_{std::string(16, '\x02')};
  DeviceKey first_key_ = testing::ForgeBoxDeviceKey(0x11);
  DeviceKey second_key_ = testing::ForgeBoxDeviceKey(0x12);
};

TEST_F(UserLinkMakerTest, RootCommitsToItsDetailsAndIsSignedByThisDevice) {
  const UserRootResult made = MakeRoot();
  EXPECT_EQ(made.outer->seqno().seqno(), 1u);
  // The first link has nothing before it to hash, so prev has to be absent rather than empty.
  EXPECT_FALSE(made.outer->has_prev());
  EXPECT_EQ(made.inner->base().kid().key_bytes(), Bytes(first_key_.PublicSigningKey()));
  EXPECT_FALSE(made.inner->base().has_prev_jtt_root());
  // MakeRoot passes neither the user nor the device id; both come from the context.
  EXPECT_EQ(made.inner->uid().uid(), "alice");
  EXPECT_EQ(made.inner->cloud_id().id(), 7u);
  EXPECT_EQ(made.inner->device_id().device_id(), first_id_);
  EXPECT_EQ(made.inner->key_bag().encryption().key_bytes(),
            Bytes(first_key_.PublicEncryptionKey()));
  EXPECT_EQ(made.device_name->value().name(), "laptop");
  // A name used for the first time gets version 1; see the renaming test for repeated names.
  EXPECT_EQ(made.device_name->value().version().version(), 1u);
  // Fatal, because the first element is read below.
  ASSERT_EQ(made.email_details.size(), 1u);
  EXPECT_EQ(made.inner->email_details_size(), 1);
  EXPECT_EQ(made.email_details[0].value().email(), "alice@example.com");
  // Without account membership the root still commits to an empty preimage.
  EXPECT_FALSE(made.account_member_details->has_value());
  EXPECT_EQ(made.inner->account_member_details().commitment_bytes().size(), 32u);
  ExpectSignedBy(*made.outer, *made.sigs,
                 {{1, "Jexobase-2-SharedClient-Sig-UserRoot", &first_key_}});
}

TEST_F(UserLinkMakerTest, DeviceNameLengthIsChecked) {
  const User user = RootUser();
  // 256 bytes is the longest name accepted; the loop below takes the lengths just outside the
  // range, 0 and 257.
  EXPECT_NO_THROW(MakeRoot({std::string(256, 'n'), DeviceType::DESKTOP}));
  for (const std::string& name : {std::string(), std::string(257, 'n')}) {
    // Both names are hard to tell apart in a failure message, so the trace gives the length.
    SCOPED_TRACE(name.size());
    ExpectClientError(
        [&] {
          MakeRoot({name, DeviceType::DESKTOP});
        },
        1, 122, "root: invalid device name");
    ExpectClientError(
        [&] {
          device_add(tc_.ctx, &tc_.gctx, second_id_, second_key_, user, std::nullopt,
                     {name, DeviceType::PHONE}, {}, std::nullopt);
        },
        1, 122, "device_add: invalid device name");
    ExpectClientError(
        [&] {
          device_add_and_approve(tc_.ctx, &tc_.gctx, second_id_, second_key_, user, AdvertsOf(2),
                                 {name, DeviceType::PHONE}, {}, std::nullopt, std::nullopt);
        },
        1, 122, "device_add_and_approve: invalid device name");
    // The rename works on alice's own valid chain, so the name is the one thing left to refuse.
    ExpectClientError([&] { device_rename(tc_.ctx, &tc_.gctx, user, name, std::nullopt); }, 1, 122,
                      "device_rename: invalid device name");
  }
}

TEST_F(UserLinkMakerTest, OtherUsersChainIsRefused) {
  const User user = RootUser();
  // Must follow RootUser, which makes the chain as alice. From here the context is bob's while the
  // chain stays alice's.
  tc_.gctx.setUID(UserID("bob"));
  const std::string text = ": cannot make sigchain link for other user";
  ExpectClientError([&] { set_lockdown(tc_.ctx, &tc_.gctx, user, true, std::nullopt); }, 1, 122,
                    "set_lockdown" + text);
  ExpectClientError([&] { puk_rotate(tc_.ctx, &tc_.gctx, user, AdvertsOf(3), std::nullopt); }, 1,
                    122, "puk_rotate" + text);
  // The list of devices is empty and there are no advertisements, yet the error expected is the
  // one about ownership.
  ExpectClientError(
      [&] { device_revoke(tc_.ctx, &tc_.gctx, user, {}, std::nullopt, std::nullopt); }, 1, 122,
      "device_revoke" + text);
  ExpectClientError(
      [&] { device_rotate(tc_.ctx, &tc_.gctx, user, second_key_, std::nullopt, std::nullopt); }, 1,
      122, "device_rotate" + text);
  ExpectClientError([&] { device_rename(tc_.ctx, &tc_.gctx, user, "desk", std::nullopt); }, 1, 122,
                    "device_rename" + text);
  ExpectClientError(
      [&] {
        device_add(tc_.ctx, &tc_.gctx, second_id_, second_key_, user, std::nullopt,
                   {"phone", DeviceType::PHONE}, {}, std::nullopt);
      },
      1, 122, "device_add" + text);
  // Without an escrow device naming bob, bob approves nothing on alice's
  // chain.
  ExpectClientError(
      [&] {
        // first_key_ is an active device key on this chain, so holding a valid key does not make
        // up for acting as the wrong user.
        device_approve(tc_.ctx, &tc_.gctx, user, first_key_, {}, std::nullopt, std::nullopt,
                       std::nullopt);
      },
      1, 122, "device_approve" + text);
}

TEST_F(UserLinkMakerTest, EveryMakerExtendsTheTailAndPassesItsVerifier) {
  // The chain stands at seqno 2, and all the makers below start from this same User. Their links
  // are therefore rivals for seqno 3, not a sequence.
  const User user = TwoDeviceUser();
  const DeviceRenameResult rename = device_rename(tc_.ctx, &tc_.gctx, user, "desk", std::nullopt);
  const SetLockdownResult lockdown = set_lockdown(tc_.ctx, &tc_.gctx, user, true, std::nullopt);
  const PUKRotateResult puk = puk_rotate(tc_.ctx, &tc_.gctx, user, AdvertsOf(3), std::nullopt);
  const DeviceKey rotated = testing::ForgeBoxDeviceKey(0x21);
  // The device on the chain still holds first_key_; the key passed in is its replacement.
  const DeviceRotateResult rotate =
      device_rotate(tc_.ctx, &tc_.gctx, user, rotated, AdvertsOf(5), std::nullopt);
  const DeviceRevokeResult revoke =
      device_revoke(tc_.ctx, &tc_.gctx, user, {DevId(second_id_)}, AdvertsOf(4), std::nullopt);

  // Borrowed pointers; the results above own the links and live to the end of the test.
  const std::vector<const v1::OuterLink*> outers = {rename.outer.get(), lockdown.outer.get(),
                                                    puk.outer.get(), rotate.outer.get(),
                                                    revoke.outer.get()};
  for (const v1::OuterLink* outer : outers) {
    EXPECT_EQ(outer->seqno().seqno(), user.GetSeqno() + 1);
    // Compares the serialized messages, so the whole hash message has to agree, not just one
    // field.
    EXPECT_EQ(outer->prev().SerializeAsString(), user.TailLinkHash().SerializeAsString());
    EXPECT_EQ(outer->chain_type().enum_value(), 1);
  }
  // No device on this chain has been called "desk" before, so the count starts at 1.
  EXPECT_EQ(rename.device_name->value().version().version(), 1u);
  EXPECT_TRUE(lockdown.inner->lockdown_enabled());
  // A rotation is issued under the old key and carries the new one in new_key_bag, because the old
  // key is the one the chain already knows.
  EXPECT_EQ(rotate.inner->base().kid().key_bytes(), Bytes(first_key_.PublicSigningKey()));
  EXPECT_EQ(rotate.inner->to_rotate().device_id(), first_id_);
  EXPECT_EQ(rotate.inner->new_key_bag().signing().key_bytes(), Bytes(rotated.PublicSigningKey()));
  ASSERT_EQ(revoke.inner->to_revoke_size(), 1);
  // The advertisements passed to device_revoke end up in the same link as the revocation.
  EXPECT_TRUE(revoke.inner->has_puk());

  ExpectSignedBy(*rename.outer, *rename.sigs,
                 {{2, "Jexobase-2-SharedClient-Sig-DeviceRenameExisting", &first_key_}});
  ExpectSignedBy(*lockdown.outer, *lockdown.sigs,
                 {{2, "Jexobase-2-SharedClient-Sig-SetLockdown", &first_key_}});
  ExpectSignedBy(*puk.outer, *puk.sigs,
                 {{2, "Jexobase-2-SharedClient-Sig-PUKRotate", &first_key_}});
  // The new key signs first and the old one second: one shows that the new key is held, the other
  // that the existing device agrees. Swapping them would fail the check by position.
  ExpectSignedBy(*rotate.outer, *rotate.sigs,
                 {{1, "Jexobase-2-SharedClient-Sig-DeviceRotateNew", &rotated},
                  {2, "Jexobase-2-SharedClient-Sig-DeviceRotateExisting", &first_key_}});
  ExpectSignedBy(*revoke.outer, *revoke.sigs,
                 {{2, "Jexobase-2-SharedClient-Sig-DeviceRevoke", &first_key_}});

  // Each link verifies on a fresh copy of the user's state.
  EXPECT_NO_THROW(user.CloneState()->append_device_rename(*rename.outer, *rename.inner,
                                                          *rename.sigs, rename.device_name.get()));
  // Each append needs its own clone: after one link is appended the state stands at seqno 3, and
  // the next link, also numbered 3, would no longer fit.
  EXPECT_NO_THROW(
      user.CloneState()->append_set_lockdown(*lockdown.outer, *lockdown.inner, *lockdown.sigs));
  EXPECT_NO_THROW(user.CloneState()->append_puk_rotate(*puk.outer, *puk.inner, *puk.sigs));
  EXPECT_NO_THROW(user.CloneState()->append_device_rotate(*rotate.outer, *rotate.inner,
                                                          *rotate.sigs, v1::UTCTime(), {}));
  EXPECT_NO_THROW(user.CloneState()->append_device_revoke(*revoke.outer, *revoke.inner,
                                                          *revoke.sigs, v1::UTCTime(), {}));
}

TEST_F(UserLinkMakerTest, SelfAddThenApprove) {
  const User user = RootUser();
  const DeviceAddResult add =
      device_add(tc_.ctx, &tc_.gctx, second_id_, second_key_, user, AdvertsOf(2),
                 {"phone", DeviceType::PHONE}, {}, std::nullopt);
  // The joining device signs its own add link, so the kid is second_key_ although the context
  // still belongs to the first device.
  EXPECT_EQ(add.inner->base().kid().key_bytes(), Bytes(second_key_.PublicSigningKey()));
  EXPECT_EQ(add.inner->device_id().device_id(), second_id_);
  EXPECT_EQ(add.inner->device_type().enum_value(), static_cast<int64_t>(DeviceType::PHONE));
  // One signature only; the first device has its say in the separate approve link below.
  ExpectSignedBy(*add.outer, *add.sigs,
                 {{1, "Jexobase-2-SharedClient-Sig-DeviceAdd", &second_key_}});
  std::unique_ptr<user_sigchain::State> state = user.CloneState();
  state->append_device_add(*add.outer, *add.inner, *add.sigs, add.device_name.get(), v1::UTCTime(),
                           {});
  // The approval has to be made from a User that already holds the added device, or there would be
  // nothing to approve.
  const User added = UserOf(*state);

  const DeviceApproveResult approve = device_approve(tc_.ctx, &tc_.gctx, added, first_key_, {},
                                                     std::nullopt, std::nullopt, std::nullopt);
  // The root is 1, the add is 2 and the approval is 3.
  EXPECT_EQ(approve.outer->seqno().seqno(), 3u);
  EXPECT_EQ(approve.inner->to_revoke_size(), 0);
  // Type 2, since the approver's key was on the chain before this link.
  ExpectSignedBy(*approve.outer, *approve.sigs,
                 {{2, "Jexobase-2-SharedClient-Sig-DeviceApprove", &first_key_}});
  EXPECT_NO_THROW(added.CloneState()->append_device_approve(*approve.outer, *approve.inner,
                                                            *approve.sigs, v1::UTCTime(), {}));
}

TEST_F(UserLinkMakerTest, TheCurrentDeviceAddsItselfUnderItsOwnIdAndKey) {
  const User user = RootUser();
  // Switched after RootUser, so that the root is still signed by the first device while the add
  // below runs as the second.
  tc_.gctx.setJBDeviceID(second_id_);
  tc_.ctx->SetDeviceKey(second_key_);
  // This overload takes no id or key and reads both from the context, so the checks below would
  // show the first device's values if the switch were left out.
  const DeviceAddResult add = device_add(tc_.ctx, &tc_.gctx, user, AdvertsOf(2),
                                         {"phone", DeviceType::PHONE}, {}, std::nullopt);
  EXPECT_EQ(add.inner->base().kid().key_bytes(), Bytes(second_key_.PublicSigningKey()));
  EXPECT_EQ(add.inner->device_id().device_id(), second_id_);
  EXPECT_EQ(add.inner->key_bag().encryption().key_bytes(),
            Bytes(second_key_.PublicEncryptionKey()));
  ExpectSignedBy(*add.outer, *add.sigs,
                 {{1, "Jexobase-2-SharedClient-Sig-DeviceAdd", &second_key_}});
}

TEST_F(UserLinkMakerTest, AddAndApproveIsSignedByBothDevices) {
  const User user = RootUser();
  const DeviceAddAndApproveResult made =
      device_add_and_approve(tc_.ctx, &tc_.gctx, second_id_, second_key_, user, AdvertsOf(2),
                             {"phone", DeviceType::PHONE}, {}, std::nullopt, std::nullopt);
  // The existing device issues the link, unlike a self-add, whose kid is the new device's key.
  EXPECT_EQ(made.inner->base().kid().key_bytes(), Bytes(first_key_.PublicSigningKey()));
  EXPECT_TRUE(made.inner->has_puk());
  // No escrow admin was named in the call, so the field has to be absent.
  EXPECT_FALSE(made.inner->has_escrow_admin());
  // One link does the work of an add and an approve, so it needs both signatures, the new device's
  // first and the approver's second.
  ExpectSignedBy(*made.outer, *made.sigs,
                 {{1, "Jexobase-2-SharedClient-Sig-DeviceAddAndApproveNew", &second_key_},
                  {2, "Jexobase-2-SharedClient-Sig-DeviceAddAndApproveExisting", &first_key_}});
}

TEST_F(UserLinkMakerTest, RenamingToAnEarlierNameTakesItsNextVersion) {
  // "laptop" and "phone", version 1 each.
  auto user = std::make_unique<User>(&tc_.gctx, TwoDeviceUser().CloneState());
  // Versions count per name over the whole chain, not per device: "phone" version 1 belongs to the
  // second device, so renaming the first gives version 2. The second round gives 3, although the
  // device is already called "phone".
  for (uint32_t expected : {2u, 3u}) {
    const DeviceRenameResult made = device_rename(tc_.ctx, &tc_.gctx, *user, "phone", std::nullopt);
    EXPECT_EQ(made.device_name->value().version().version(), expected);
    // Without appending the link and rebuilding the User, the second round would see the same
    // names as the first and get version 2 again.
    std::unique_ptr<user_sigchain::State> state = user->CloneState();
    state->append_device_rename(*made.outer, *made.inner, *made.sigs, made.device_name.get());
    user = std::make_unique<User>(&tc_.gctx, std::move(state));
  }
}

TEST_F(UserLinkMakerTest, StabilityIsCheckedOnlyWhenAKeyIsIntroduced) {
  // Once a device adds itself, the devices that have not reviewed it are
  // unstable.
  const User user = SelfAddedPhoneUser();
  // The refusals below depend on this; were the chain stable for the first device, they would test
  // nothing.
  ASSERT_FALSE(user.IsStable(first_id_));

  const std::string text = ": cannot rotate PUK when sigchain is unstable";
  // 20001 sets this refusal apart from the bad-argument errors of the other tests, which carry
  // code 1.
  ExpectClientError([&] { puk_rotate(tc_.ctx, &tc_.gctx, user, AdvertsOf(3), std::nullopt); },
                    20001, 0, "puk_rotate" + text);
  ExpectClientError(
      [&] {
        device_revoke(tc_.ctx, &tc_.gctx, user, {DevId(second_id_)}, AdvertsOf(3), std::nullopt);
      },
      20001, 0, "device_revoke" + text);
  // Passing advertisements is what brings the stability check into a device rotation; the call in
  // the try block below differs in having none.
  ExpectClientError(
      [&] { device_rotate(tc_.ctx, &tc_.gctx, user, first_key_, AdvertsOf(3), std::nullopt); },
      20001, 0, "device_rotate" + text);
  // Without advertisements the maker goes on; whatever refuses the link now
  // is its verifier, not the stability check.
  try {
    device_rotate(tc_.ctx, &tc_.gctx, user, testing::ForgeBoxDeviceKey(0x22), std::nullopt,
                  std::nullopt);
  } catch (const ClientException& e) {
    // Either outcome passes, a finished link or a ClientException with another code. An exception
    // of any other type is not caught and fails the test.
    EXPECT_NE(e.get_error_code(), 20001) << e.what();
  }
}

TEST_F(UserLinkMakerTest, KeysTheVerifierWouldRefuseGiveItsRefusal) {
  const User user = TwoDeviceUser();
  // The verifier's refusal of a signing key that is no active device.
  const auto unknown_kid = testing_util::ThrowsInternalError<ClientException>(
      20004, 137, HasSubstr("not in device key list"));

  // An approver that is no device of the chain.
  const DeviceKey stranger = testing::ForgeBoxDeviceKey(0x31);
  // The maker itself throws here, before any append by the test, so the caller never gets a link
  // the chain would reject.
  EXPECT_THAT(
      [&] {
        device_approve(tc_.ctx, &tc_.gctx, user, stranger, {}, std::nullopt, std::nullopt,
                       std::nullopt);
      },
      unknown_kid);

  // A renamer whose device was revoked.
  const DeviceRevokeResult revoke =
      device_revoke(tc_.ctx, &tc_.gctx, user, {DevId(second_id_)}, AdvertsOf(4), std::nullopt);
  // The revocation is applied to a copy: user still lists the second device as active, revoked no
  // longer does.
  std::unique_ptr<user_sigchain::State> state = user.CloneState();
  state->append_device_revoke(*revoke.outer, *revoke.inner, *revoke.sigs, v1::UTCTime(), {});
  const User revoked = UserOf(*state);
  // Must come after the revocation, which the first device has to make.
  tc_.gctx.setJBDeviceID(second_id_);
  tc_.ctx->SetDeviceKey(second_key_);
  // The key is genuine and was once on the chain, but is no longer active, so it gets the same
  // refusal as the stranger's key.
  EXPECT_THAT([&] { device_rename(tc_.ctx, &tc_.gctx, revoked, "stolen", std::nullopt); },
              unknown_kid);
}

TEST_F(UserLinkMakerTest, EscrowAdminApprovesOnAnotherUsersChain) {
  // Alice's chain: her laptop, an escrow device overseen by bob, and a phone
  // that added itself.
  const User root_user = RootUser();
  // A third id, because the first two belong to the laptop and the phone.
  const JBDeviceID escrow_id(std::string(16, '\x03'));
  const DeviceKey escrow_key = testing::ForgeBoxDeviceKey(0x13);
  const DeviceAddAndApproveResult escrow = device_add_and_approve(
      tc_.ctx, &tc_.gctx, escrow_id, escrow_key, root_user, AdvertsOf(2),
      {"escrow", DeviceType::ESCROW_DEVICE}, {}, EscrowAdminInfo{"bob", 1}, std::nullopt);
  EXPECT_EQ(escrow.inner->escrow_admin().id(), "bob");
  EXPECT_EQ(escrow.inner->escrow_admin().type().enum_value(), 1);
  // Comes from the second value of EscrowAdminInfo{"bob", 1}.
  EXPECT_EQ(escrow.inner->escrow_admin_puk_generation().generation(), 1u);
  std::unique_ptr<user_sigchain::State> state = root_user.CloneState();
  state->append_device_add_and_approve(*escrow.outer, *escrow.inner, *escrow.sigs,
                                       escrow.device_name.get(), v1::UTCTime(), {});
  // Made from the state that already includes the escrow device, so the add becomes link 3 after
  // the root and the escrow link.
  const DeviceAddResult phone =
      device_add(tc_.ctx, &tc_.gctx, second_id_, second_key_, UserOf(*state), AdvertsOf(3),
                 {"phone", DeviceType::PHONE}, {}, std::nullopt);
  state->append_device_add(*phone.outer, *phone.inner, *phone.sigs, phone.device_name.get(),
                           v1::UTCTime(), {});
  const User alice = UserOf(*state);
  EXPECT_EQ(alice.GetActiveEscrowAdminUserID(), std::optional<std::string>("bob"));

  // Bob's own key, which appears on no device of alice's chain; it signs beside the escrow
  // device's key, not in its place.
  const DeviceKey admin_key = testing::ForgeBoxDeviceKey(0xEA);
  // Carol presents both the escrow key and an admin key and is still refused, because the chain
  // names bob.
  tc_.gctx.setUID(UserID("carol"));
  ExpectClientError(
      [&] {
        device_approve(tc_.ctx, &tc_.gctx, alice, escrow_key, {}, std::nullopt, std::nullopt,
                       admin_key);
      },
      1, 122, "device_approve: cannot make sigchain link for other user");

  // The keys and the chain stay as they were for carol; the user id alone turns the refusal into a
  // link.
  tc_.gctx.setUID(UserID("bob"));
  const DeviceApproveResult made = device_approve(tc_.ctx, &tc_.gctx, alice, escrow_key, {},
                                                  std::nullopt, std::nullopt, admin_key);
  const v1::EscrowAdminSigInfo& info = made.inner->escrow_admin_sig_info();
  EXPECT_EQ(info.escrow_admin().id(), "bob");
  EXPECT_EQ(info.escrow_admin().type().enum_value(), 1);
  EXPECT_EQ(info.kid().key_bytes(), Bytes(admin_key.PublicSigningKey()));
  // The escrow device signs as the approver and bob's key adds a type 3 signature. The context's
  // own device key, still alice's first, signs nothing, as the approver is passed in explicitly.
  ExpectSignedBy(*made.outer, *made.sigs,
                 {{2, "Jexobase-2-SharedClient-Sig-DeviceApprove", &escrow_key},
                  {3, "Jexobase-2-SharedClient-Sig-DeviceApproveEscrowAdmin", &admin_key}});
}

TEST_F(UserLinkMakerTest, NamesMustBeKnownToAddOrRename) {
  // Edits a stored copy of the state and rebuilds a State from it. The names themselves stay in
  // place, so the flag alone causes the refusals.
  client::UserChainState stored = RootUser().CloneState()->GetState();
  stored.set_missing_device_names(true);
  const User user = UserOf(user_sigchain::State(stored));
  ExpectClientError(
      [&] {
        device_add(tc_.ctx, &tc_.gctx, second_id_, second_key_, user, AdvertsOf(2),
                   {"phone", DeviceType::PHONE}, {}, std::nullopt);
      },
      1, 122, "device_add: cannot add device without knowing all previous device names");
  ExpectClientError(
      [&] {
        device_add_and_approve(tc_.ctx, &tc_.gctx, second_id_, second_key_, user, AdvertsOf(2),
                               {"phone", DeviceType::PHONE}, {}, std::nullopt, std::nullopt);
      },
      1, 122,
      "device_add_and_approve: cannot add device without knowing all previous device names");
  // A name's version depends on its earlier uses in the chain, so a rename cannot choose one while
  // some names are unknown.
  ExpectClientError(
      [&] { device_rename(tc_.ctx, &tc_.gctx, user, "desk", std::nullopt); }, 1, 122,
      "device_rename: cannot rename device without knowing all previous device names");
}

TEST_F(UserLinkMakerTest, AnEscrowSignatureTheVerifierDoesNotAskForIsNotReturned) {
  // Alice's own chain without an escrow device, so the ownership check passes and the extra
  // signature is what gets refused.
  const User user = SelfAddedPhoneUser();
  ExpectClientError(
      [&] {
        // first_key_ is an ordinary device that could approve on its own. Adding an admin key
        // makes the call fail instead of having the key quietly ignored.
        device_approve(tc_.ctx, &tc_.gctx, user, first_key_, {}, std::nullopt, std::nullopt,
                       testing::ForgeBoxDeviceKey(0xEA));
      },
      1, 122,
      "device_approve: escrow admin signature on an approval not made by the escrow device");
}

}  // namespace
}  // namespace jexobase::user_sigchain_maker
