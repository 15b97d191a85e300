// Checks of a new per-user-key public half, its entry into the list of
// generations, and the rotation policy for the links being verified.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/client_exception.h"
#include "core/hex.h"
#include "sigchain/user_sigchain_state.h"
#include "sigchain/user_state_fixture.h"
#include "support/forged_puk.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/woof/annex_digest.h"

namespace jexobase::user_sigchain {
namespace {

using jexobase::testing::DeviceSpec;
using jexobase::testing::DevId;
using jexobase::testing::ForgePuk;
using jexobase::testing::ForgePukEntry;
using jexobase::testing::Kid;
using jexobase::testing::SigningKid;
using jexobase::testing::UserChain;
using ::testing::HasSubstr;
using testing_util::ThrowsInternalError;

// Each id is 16 characters long and differs from the others in the letter and the final digits.
// The same string feeds DevId and SigningKid below, so a device in a chain, a revocation list and
// a signer's kid match only if they are built from the same constant.
const std::string kA = "device-a-0000001";
const std::string kB = "device-b-0000002";
const std::string kC = "device-c-0000003";

// A chain of a (seqno 1, class 1) and b (seqno 2, class 1) with generation 1
// introduced at seqno 1.
State TwoDeviceState(uint64_t lockdown = 0, uint64_t b_class = 1) {
  client::UserChainState message = UserChain({{1, kA, 1}, {2, kB, b_class}}, lockdown);
  // The last two arguments are the seqno that introduced the key and the latest seqno with access
  // to it. Adding this entry gives the reuse check something to compare with; a state without it
  // has no earlier generation at all.
  message.add_puks()->CopyFrom(ForgePukEntry(ForgePuk(1).advert, 1, 1));
  return State(message);
}

// Only the signer's kid is filled in, because that is what the state looks the device up by. An id
// that is not in the chain still gives a well-formed base, so the lookup itself has to refuse it.
raradiver::v1::UserInnerLinkBase BaseOf(const std::string& device) {
  raradiver::v1::UserInnerLinkBase base;
  *base.mutable_kid() = Kid(SigningKid(device));
  return base;
}

// An empty list gives an empty result, which the tests use for links that revoke nobody. Order and
// duplicates are kept as passed.
RevokedDevices Revoking(const std::vector<std::string>& ids) {
  RevokedDevices revoked;
  for (const std::string& id : ids) *revoked.Add() = DevId(id);
  return revoked;
}

// Wraps the enum in its message form, in which a link carries its type. check_puk_rotation takes
// this form, while the policy questions below take the plain enum.
raradiver::v1::LinkType TypeOf(LinkType type) {
  raradiver::v1::LinkType message;
  message.set_enum_value(static_cast<int64_t>(type));
  return message;
}

// The chain has no devices and no earlier keys, so the reuse check has nothing to match and only
// the form of the key is tested.
TEST(CheckPuk, AWellFormedFirstGenerationPasses) {
  const State empty(UserChain({}));
  EXPECT_NO_THROW(empty.check_puk(ForgePuk(1).advert));
  raradiver::v1::PerUserKey without_annex = ForgePuk(1).advert;
  // The annex is optional, but it goes together with its digest, which is kept in spare_bytes.
  // Both are cleared here; clearing the digest alone is a hash mismatch, as the first case of the
  // next test shows.
  without_annex.clear_annex_1();
  without_annex.clear_spare_bytes();
  EXPECT_NO_THROW(empty.check_puk(without_annex));
  // Exactly four application keys is enough.
  EXPECT_EQ(ForgePuk(1).advert.annex_1().application_key_size(), 4);
}

// Each case takes a fresh, valid generation 2 key, changes one thing and expects the exact code,
// extended code and text. Key ids must have 34 bytes and commitments 32, so dropping one byte
// reports 33 or 31, and adding one to a key id reports 35.
TEST(CheckPuk, MalformedPublicHalvesAreRefusedInOrder) {
  struct Case {
    const char* name;
    std::function<void(raradiver::v1::PerUserKey&)> spoil;
    int code;
    int ext_code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"annex without digest", [](auto& p) { p.clear_spare_bytes(); }, 20004, 148,
       "check_puk: hash mismatch on PUK annex"},
      {"digest of another annex",
       [](auto& p) {
         // The replacement still has 34 bytes, so its size is fine and the stale digest is the
         // only fault left to report.
         p.mutable_annex_1()->mutable_application_key(0)->set_key_bytes(std::string(34, 'x'));
       },
       20004, 148, "check_puk: hash mismatch on PUK annex"},
      {"short encryption key",
       [](auto& p) { p.mutable_encryption()->mutable_key_bytes()->pop_back(); }, 8004, 0,
       "check_size: puk.encryption size is 33, should be 34"},
      {"long e-mail key",
       [](auto& p) { p.mutable_email_encryption()->mutable_key_bytes()->push_back('x'); }, 8004, 0,
       "check_size: puk.email_encryption size is 35, should be 34"},
      {"short e-mail commitment",
       [](auto& p) {
         p.mutable_email_randomization_commitment()->mutable_commitment_bytes()->pop_back();
       },
       8004, 0, "check_size: puk.email_randomization_commitment size is 31, should be 32"},
      {"short randomization commitment",
       [](auto& p) {
         p.mutable_annex_1()
             ->mutable_randomization_commitment()
             ->mutable_commitment_bytes()
             ->pop_back();
         // The digest is computed again after the annex was changed. With the old digest the case
         // would carry a second fault, the hash mismatch, and would no longer single out the size
         // check.
         storeAnnex1Digest(p);
       },
       8004, 0, "check_size: user randomization commitment size is 31, should be 32"},
      {"three application keys",
       [](auto& p) {
         // The forged key has four application keys, the minimum, so removing the last one leaves
         // the 3 that the message reports.
         p.mutable_annex_1()->mutable_application_key()->RemoveLast();
         storeAnnex1Digest(p);
       },
       20004, 137, "check_puk: expected at least 4 application encryption keys, found: 3"},
      {"short application key",
       [](auto& p) {
         // The index counts from zero: this shortens the third key, and the message must name it
         // as application_key[2].
         p.mutable_annex_1()->mutable_application_key(2)->mutable_key_bytes()->pop_back();
         storeAnnex1Digest(p);
       },
       8004, 0, "check_size: user application_key[2] KID size is 33, should be 34"},
  };
  const State empty(UserChain({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raradiver::v1::PerUserKey puk = ForgePuk(2).advert;
    c.spoil(puk);
    EXPECT_THAT([&] { empty.check_puk(puk); },
                ThrowsInternalError<ClientException>(c.code, c.ext_code, c.text));
  }
}

// The state knows generation 1, introduced at seqno 1. Each case copies one of its values into an
// otherwise fresh generation 2 key, and the error must name the new field, the repeated value in
// hex and the old seqno 1.
TEST(CheckPuk, AnyValueOfAnEarlierGenerationIsAReuse) {
  const raradiver::v1::PerUserKey old = ForgePuk(1).advert;
  const State state = TwoDeviceState();
  struct Case {
    const char* name;
    std::function<void(raradiver::v1::PerUserKey&)> reuse;
    std::string what;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"encryption", [&](auto& p) { *p.mutable_encryption() = old.encryption(); }, "puk.encryption",
       old.encryption().key_bytes()},
      // Across kinds: the new e-mail key is the old encryption key.
      {"e-mail key", [&](auto& p) { *p.mutable_email_encryption() = old.encryption(); },
       "puk.email_encryption", old.encryption().key_bytes()},
      {"e-mail commitment",
       [&](auto& p) {
         *p.mutable_email_randomization_commitment() = old.email_randomization_commitment();
       },
       "puk.email_randomization_commitment",
       old.email_randomization_commitment().commitment_bytes()},
      {"randomization commitment",
       [&](auto& p) {
         *p.mutable_annex_1()->mutable_randomization_commitment() =
             old.annex_1().randomization_commitment();
         // The borrowed commitment changes the annex, so its digest must follow. Otherwise the key
         // would be malformed as well as reused, and the case could fail for the wrong reason.
         storeAnnex1Digest(p);
       },
       "puk.randomization_commitment", old.annex_1().randomization_commitment().commitment_bytes()},
      {"application key",
       [&](auto& p) {
         *p.mutable_annex_1()->mutable_application_key(1) = old.annex_1().application_key(1);
         storeAnnex1Digest(p);
       },
       "puk.application_key[1] puk", old.annex_1().application_key(1).key_bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raradiver::v1::PerUserKey puk = ForgePuk(2).advert;
    c.reuse(puk);
    EXPECT_THAT(
        [&] { state.check_puk(puk); },
        ThrowsInternalError<ClientException>(
            20004, 137,
            "check_puk: reused " + c.what + ": " + hexEncodeUnchecked(c.value) + " (old seqno 1)"));
  }
  // The unchanged generation 2 key passes against the same state, which shows that the refusals
  // above came from the copied value and not from the base key.
  EXPECT_NO_THROW(state.check_puk(ForgePuk(2).advert));
}

// Both devices are in class 1, so a counts as a stable signer although b joined later. The test
// follows one successful rotation from the call to the stored entry.
TEST(UpdatePuks, AppendsTheNextGenerationFromAStableSigner) {
  State state = TwoDeviceState();
  client::UserChainState before = state.GetState();
  // The flag is raised first so that its being false at the end proves that update_puks cleared
  // it, and not that it was never set.
  before.set_puk_rotation_needed(true);
  state = State(before);
  raradiver::v1::Seqno seqno;
  seqno.set_seqno(3);
  state.update_puks(BaseOf(kA), ForgePuk(2).advert, seqno, ShouldAllowRevoked::kRefuse);

  ASSERT_EQ(state.GetNumPUKs(), 2);
  const client::PerUserKeyEntry& entry = state.GetState().puks(1);
  EXPECT_EQ(entry.seqno().seqno(), 3u);
  // The new key arrives at seqno 3, but the newest device in the chain is b at seqno 2, so access
  // is recorded up to 2. The two numbers must not be merged into one.
  EXPECT_EQ(entry.latest_seqno_with_access().seqno(), 2u);
  // Comparing the serialized bytes also covers the fields not checked above: anything extra
  // written to the entry would make the strings differ.
  EXPECT_EQ(entry.SerializeAsString(), ForgePukEntry(ForgePuk(2).advert, 3, 2).SerializeAsString());
  EXPECT_FALSE(state.GetState().puk_rotation_needed());
}

TEST(UpdatePuks, RefusalsWriteNothing) {
  raradiver::v1::Seqno seqno;
  seqno.set_seqno(3);
  // b, the latest device, is in its own class 2: a (class 1) is not stable.
  State state = TwoDeviceState(0, 2);
  // A snapshot of the whole state, compared after the three refusals. It would show a partial
  // write, such as an entry appended before a later check throws.
  const std::string before = state.Serialize();
  // The key without an encryption part is offered with b as signer, who is stable here. That
  // leaves the empty key as the only fault, reported with code 1 as a caller's error and not as a
  // bad chain.
  raradiver::v1::PerUserKey empty_key = ForgePuk(2).advert;
  empty_key.clear_encryption();
  EXPECT_THAT(
      [&] { state.update_puks(BaseOf(kB), empty_key, seqno, ShouldAllowRevoked::kRefuse); },
      ThrowsInternalError<ClientException>(1, 137, "update_puks: programming error, empty puk"));
  EXPECT_THAT(
      [&] {
        state.update_puks(BaseOf(kA), ForgePuk(2).advert, seqno, ShouldAllowRevoked::kRefuse);
      },
      ThrowsInternalError<ClientException>(
          20004, 137, "update_puks: cannot rotate PUK when sigchain is unstable"));
  // c is not in the chain, so the lookup by kid fails with its own code, 20011, before any
  // rotation can take place.
  EXPECT_THAT(
      [&] {
        state.update_puks(BaseOf(kC), ForgePuk(2).advert, seqno, ShouldAllowRevoked::kRefuse);
      },
      ThrowsInternalError<ClientException>(20011, 0, HasSubstr("device not found with kid")));
  EXPECT_EQ(state.Serialize(), before);
  // The same state, seqno and key succeed once the signer is b, so the refusals above neither used
  // up the key nor blocked the state.
  EXPECT_NO_THROW(
      state.update_puks(BaseOf(kB), ForgePuk(2).advert, seqno, ShouldAllowRevoked::kRefuse));
  EXPECT_EQ(state.GetNumPUKs(), 2);
}

// Open means no lockdown. Locked means lockdown class 1 with b in class 2, so a is the only holder
// of the latest key there. The answer depends on the link type first, then on the lockdown and the
// originator.
TEST(RotationPolicy, TriggersByLinkType) {
  const State open = TwoDeviceState();
  const State locked = TwoDeviceState(1, 2);
  const RevokedDevices none;
  EXPECT_TRUE(open.ShouldTriggerPUKRotate(std::nullopt, LinkType::USER_ROOT, none));
  EXPECT_TRUE(open.ShouldTriggerPUKRotate(std::nullopt, LinkType::USER_PER_USER_KEY_ROTATE, none));
  EXPECT_TRUE(open.ShouldTriggerPUKRotate(std::nullopt, LinkType::USER_DEVICE_ADD, none));
  EXPECT_FALSE(locked.ShouldTriggerPUKRotate(std::nullopt, LinkType::USER_DEVICE_ADD, none));
  EXPECT_FALSE(open.ShouldTriggerPUKRotate(DevId(kA), LinkType::USER_DEVICE_APPROVE, none));
  // A rotating holder of the latest key must rotate it; b, outside the
  // lockdown class, need not.
  EXPECT_TRUE(locked.ShouldTriggerPUKRotate(DevId(kA), LinkType::USER_DEVICE_ROTATE, none));
  EXPECT_FALSE(locked.ShouldTriggerPUKRotate(DevId(kB), LinkType::USER_DEVICE_ROTATE, none));
  // For a device rotation the answer depends on whether the originator is a holder, so leaving the
  // id out cannot be answered with true or false and throws. The other types called without an
  // originator above do not need it.
  EXPECT_THAT(
      [&] { open.ShouldTriggerPUKRotate(std::nullopt, LinkType::USER_DEVICE_ROTATE, none); },
      ThrowsInternalError<ClientException>(1, 137,
                                           "ShouldTriggerPUKRotate: Programming error, originator "
                                           "ID must be specified for USER_DEVICE_ROTATE"));
}

// This chain gets no key entry, so who counts as a holder follows from the devices and the
// lockdown class alone. With no lockdown, a, b and c all count.
TEST(RotationPolicy, TriggersByRevokedHolders) {
  const State open(UserChain({{1, kA, 1}, {2, kB, 1}, {3, kC, 1}}));
  // A revoked holder while others remain.
  EXPECT_TRUE(open.ShouldTriggerPUKRotate(DevId(kA), LinkType::USER_DEVICE_REVOKE, Revoking({kB})));
  // Every holder revoked: only a self-revoking approver must rotate.
  EXPECT_FALSE(open.ShouldTriggerPUKRotate(std::nullopt, LinkType::USER_DEVICE_REVOKE,
                                           Revoking({kA, kB, kC})));
  // The revocation list is the same as in the checks before and after. With a as originator, only
  // the change from revoke to approve turns the answer from false to true.
  EXPECT_TRUE(open.ShouldTriggerPUKRotate(DevId(kA), LinkType::USER_DEVICE_APPROVE,
                                          Revoking({kA, kB, kC})));
  EXPECT_FALSE(
      open.ShouldTriggerPUKRotate(DevId(kA), LinkType::USER_DEVICE_REVOKE, Revoking({kA, kB, kC})));
  // Under lockdown class 1, c (class 2) revoking every holder triggers
  // nothing: it is not among the revoked.
  client::UserChainState message = UserChain({{1, kA, 1}, {2, kB, 1}, {3, kC, 2}}, 1);
  const State locked(message);
  // Here a and b are all the holders, so nobody who could use a new key remains. c signs but
  // stands outside class 1 and is not in the list.
  EXPECT_FALSE(
      locked.ShouldTriggerPUKRotate(DevId(kC), LinkType::USER_DEVICE_REVOKE, Revoking({kA, kB})));
  // Revoking a non-holder triggers nothing.
  EXPECT_FALSE(
      locked.ShouldTriggerPUKRotate(DevId(kA), LinkType::USER_DEVICE_REVOKE, Revoking({kC})));
}

// The last argument selects who is asking: false for the device making a link, true for the
// verifier of a finished one. CanIntroduceNewPuk answers who may bring a key, and
// PUKRotateMustBeDeferred whether the rotation has to be left for later.
TEST(RotationPolicy, WhoMayIntroduceAndWhenARotationWaits) {
  const State open = TwoDeviceState();
  const State locked = TwoDeviceState(1, 2);
  const RevokedDevices none;
  EXPECT_TRUE(open.CanIntroduceNewPuk(std::nullopt, LinkType::USER_DEVICE_ADD, none, false));
  EXPECT_FALSE(locked.CanIntroduceNewPuk(std::nullopt, LinkType::USER_DEVICE_ADD, none, false));
  EXPECT_FALSE(open.CanIntroduceNewPuk(std::nullopt, LinkType::USER_DEVICE_APPROVE, none, true));
  EXPECT_TRUE(locked.CanIntroduceNewPuk(DevId(kA), LinkType::USER_DEVICE_APPROVE, none, true));
  EXPECT_FALSE(locked.CanIntroduceNewPuk(DevId(kB), LinkType::USER_DEVICE_APPROVE, none, true));
  // The link maker's question: a device revoking itself may not introduce a
  // key; the verifier does not ask that of revoke links.
  EXPECT_FALSE(
      open.CanIntroduceNewPuk(DevId(kA), LinkType::USER_DEVICE_REVOKE, Revoking({kA}), false));
  EXPECT_TRUE(
      open.CanIntroduceNewPuk(DevId(kA), LinkType::USER_DEVICE_REVOKE, Revoking({kA}), true));
  // The relaxation for the verifier covers revoke links only. An approval by a device that revokes
  // itself is refused in this mode too.
  EXPECT_FALSE(
      open.CanIntroduceNewPuk(DevId(kA), LinkType::USER_DEVICE_APPROVE, Revoking({kA}), true));
  EXPECT_THAT(
      [&] { open.CanIntroduceNewPuk(DevId(kC), LinkType::USER_DEVICE_APPROVE, none, true); },
      ThrowsInternalError<ClientException>(20011, 0, HasSubstr("not found with id")));

  // These are copies of the device entries, looked up by seqno: a from the open chain, b from the
  // locked one, where its class 2 keeps it out. The null pointers below stand for a link with no
  // signing device.
  const auto a = open.GetDevices().at(1);
  const auto b = locked.GetDevices().at(2);
  EXPECT_FALSE(open.PUKRotateMustBeDeferred(nullptr, none, LinkType::USER_ROOT));
  EXPECT_FALSE(open.PUKRotateMustBeDeferred(nullptr, none, LinkType::USER_DEVICE_ADD));
  EXPECT_TRUE(locked.PUKRotateMustBeDeferred(nullptr, none, LinkType::USER_DEVICE_ADD));
  EXPECT_TRUE(open.PUKRotateMustBeDeferred(nullptr, none, LinkType::USER_DEVICE_REVOKE));
  EXPECT_TRUE(locked.PUKRotateMustBeDeferred(&b, none, LinkType::USER_DEVICE_APPROVE));
  EXPECT_FALSE(open.PUKRotateMustBeDeferred(&a, none, LinkType::USER_DEVICE_APPROVE));
  EXPECT_FALSE(open.PUKRotateMustBeDeferred(&a, Revoking({kB}), LinkType::USER_DEVICE_APPROVE));
  // What counts is whether the signer is among the revoked. Revoking b leaves a able to rotate at
  // once; revoking a itself means that the rotation has to wait.
  EXPECT_TRUE(open.PUKRotateMustBeDeferred(&a, Revoking({kA}), LinkType::USER_DEVICE_APPROVE));
  auto revoked_a = a;
  // An inactive signer forces a deferral even with an empty revocation list. The change is made on
  // a copy, so the device held by the state stays active.
  revoked_a.set_active(false);
  EXPECT_TRUE(open.PUKRotateMustBeDeferred(&revoked_a, none, LinkType::USER_DEVICE_APPROVE));
}

// check_puk_rotation joins the rules above: it throws if the link breaks them, returns true if a
// due rotation was left out and must follow later, and returns false if nothing is left to do. A
// null key pointer means that the link carries none.
TEST(RotationPolicy, CheckOfALinkBeingVerified) {
  const State open = TwoDeviceState();
  const State locked = TwoDeviceState(1, 2);
  const raradiver::v1::PerUserKey puk = ForgePuk(2).advert;
  const raradiver::v1::UserInnerLinkBase unsigned_base;

  // A revoke that leaves the rotation out is accepted and deferred, signed
  // or not.
  EXPECT_TRUE(open.check_puk_rotation(BaseOf(kA), nullptr, TypeOf(LinkType::USER_DEVICE_REVOKE),
                                      Revoking({kB})));
  EXPECT_TRUE(open.check_puk_rotation(unsigned_base, nullptr, TypeOf(LinkType::USER_DEVICE_REVOKE),
                                      Revoking({kB})));
  // The same revoke with a key attached satisfies the rotation on the spot, so nothing is deferred
  // and the result is false.
  EXPECT_FALSE(open.check_puk_rotation(BaseOf(kA), &puk, TypeOf(LinkType::USER_DEVICE_REVOKE),
                                       Revoking({kB})));
  // An approval in the same situation must carry the key.
  EXPECT_THAT(
      [&] {
        open.check_puk_rotation(BaseOf(kA), nullptr, TypeOf(LinkType::USER_DEVICE_APPROVE),
                                Revoking({kB}));
      },
      ThrowsInternalError<ClientException>(
          20004, 137,
          "check_puk_rotation: This link of type USER_DEVICE_APPROVE should rotate the "
          "PUK, but no PUK was provided"));
  // Device adds: outside lockdown they must carry a key, inside they may not.
  EXPECT_FALSE(open.check_puk_rotation(BaseOf(kC), &puk, TypeOf(LinkType::USER_DEVICE_ADD), {}));
  EXPECT_THAT(
      [&] { open.check_puk_rotation(BaseOf(kC), nullptr, TypeOf(LinkType::USER_DEVICE_ADD), {}); },
      ThrowsInternalError<ClientException>(
          20004, 137,
          "check_puk_rotation: This link of type USER_DEVICE_ADD should rotate the PUK, "
          "but no PUK was provided"));
  EXPECT_THAT(
      [&] { locked.check_puk_rotation(BaseOf(kC), &puk, TypeOf(LinkType::USER_DEVICE_ADD), {}); },
      ThrowsInternalError<ClientException>(
          20004, 137,
          "check_puk_rotation: USER_DEVICE_ADD rotates PUK on link from device which "
          "should not have the latest PUK"));
  // Under lockdown an add without a key is complete: the result is false, so no rotation is left
  // pending either.
  EXPECT_FALSE(
      locked.check_puk_rotation(BaseOf(kC), nullptr, TypeOf(LinkType::USER_DEVICE_ADD), {}));
  // Rotations: a holder must carry a key, a device outside the lockdown
  // class need not.
  EXPECT_THAT(
      [&] {
        locked.check_puk_rotation(BaseOf(kA), nullptr, TypeOf(LinkType::USER_DEVICE_ROTATE), {});
      },
      ThrowsInternalError<ClientException>(20004, 137,
                                           HasSubstr("USER_DEVICE_ROTATE should rotate")));
  EXPECT_FALSE(
      locked.check_puk_rotation(BaseOf(kB), nullptr, TypeOf(LinkType::USER_DEVICE_ROTATE), {}));
  // A key on an unsigned link, and a key that is malformed, are refused.
  EXPECT_THAT(
      [&] {
        open.check_puk_rotation(unsigned_base, &puk, TypeOf(LinkType::USER_DEVICE_REVOKE),
                                Revoking({kB}));
      },
      ThrowsInternalError<ClientException>(
          20004, 137, "check_puk_rotation: cannot rotate puk on unsigned USER_DEVICE_REVOKE"));
  // A rotation link signed by a may carry a key, so this one fails only because its values are
  // those of generation 1. It shows that check_puk runs as part of this check.
  const raradiver::v1::PerUserKey reused = ForgePuk(1).advert;
  EXPECT_THAT(
      [&] {
        open.check_puk_rotation(BaseOf(kA), &reused, TypeOf(LinkType::USER_PER_USER_KEY_ROTATE),
                                {});
      },
      ThrowsInternalError<ClientException>(20004, 137,
                                           HasSubstr("check_puk: reused puk.encryption")));
  // The signer must be an active device of the chain.
  EXPECT_THAT(
      [&] {
        open.check_puk_rotation(BaseOf(kC), nullptr, TypeOf(LinkType::USER_DEVICE_APPROVE), {});
      },
      ThrowsInternalError<ClientException>(20011, 0, HasSubstr("device not found with kid")));
}

}  // namespace
}  // namespace jexobase::user_sigchain
