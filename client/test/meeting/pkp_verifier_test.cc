// Verification of participant key packs in both modes, seen through the
// cache's intake of a key pack (IncomingPKPData) and its reads by hash:
// which check refuses which pack, with which error, what is logged and
// what is queued as telemetry.

#include "meeting/pkp_verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/proto_bytes.h"
#include "meeting/pkp_test_env.h"
#include "meeting/pkps.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/woof/annex_digest.h"

namespace jexobase {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::PkpTestEnv;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

using Mutation = std::function<void(client::ParticipantKeyPackP2&)>;

// Each test gets its own environment, and its packs are handed straight to the cache instead of
// being written to the fake host. A read that has to go to the host therefore finds nothing, which
// is what Stored relies on.
class PkpVerifierTest : public ::testing::Test {
 protected:
  PKP::Hash HashOf(const client::ParticipantKeyPackP2& key_pack) {
    return ParticipantKeyPacks::MakeHash(key_pack);
  }
  void Incoming(const client::ParticipantKeyPackP2& key_pack, PKPVerifyMode mode) {
    env_.pkps->IncomingPKPData(env_.main_ctx, key_pack, mode);
  }
  // Whether the pack was stored: a read by its hash is answered without
  // asking the host.
  bool Stored(const client::ParticipantKeyPackP2& key_pack) {
    // A stored pack leaves this count unchanged. For any other pack the read goes to the host,
    // gets no pack with this hash and throws, which counts as not stored.
    const int reads = env_.MeetingValueReads();
    try {
      // Signatures are skipped so that a pack taken in under that mode is served as it is. A full
      // read would run the remaining checks first, and their exception would look like a pack that
      // was not stored.
      env_.pkps->GetWithPKPHash(env_.main_ctx, HashOf(key_pack), PKPVerifyMode::kSkipSignatures);
    } catch (const std::exception&) {
      return false;
    }
    return env_.MeetingValueReads() == reads;
  }
  std::vector<std::string> Logged(const std::string& function) const {
    return testing::LoggedMessages(env_.user.logger, "PKPS", function);
  }

  PkpTestEnv env_;
};

TEST_F(PkpVerifierTest, AFullyVerifiedPackWithoutAnnexGivesItsRecord) {
  const auto key_pack = env_.PackOfA().Build();
  Incoming(key_pack, PKPVerifyMode::kFull);

  const PKP record =
      env_.pkps->GetWithPKPHash(env_.main_ctx, HashOf(key_pack), PKPVerifyMode::kFull);
  EXPECT_EQ(record.hash, HashOf(key_pack));
  EXPECT_EQ(record.encryption_key, env_.device_a.PublicEncryptionKey());
  EXPECT_EQ(record.device_signing_key.PublicKey(), env_.device_a.PublicSigningKey());
  // PackOf derives the user id from the hardware id: "hw-a" gives "user-of-hw-a".
  EXPECT_EQ(record.uid, UserID("user-of-hw-a"));
  EXPECT_EQ(record.hardware_id, "hw-a");
  EXPECT_EQ(record.meeting_user_id, env_.a.meeting_user_id);
  EXPECT_EQ(record.unique_id, 7u);
  EXPECT_TRUE(record.device_id.empty());
  EXPECT_EQ(record.identity_info, IdentityInfo{});
  EXPECT_EQ(record.identity_visibility, IdentityVisibility{});
  EXPECT_TRUE(record.ToMapKey() == env_.a.ToMapKey());
  // Zero reads show that the record came from the intake and not from the host.
  EXPECT_EQ(env_.MeetingValueReads(), 0);
  EXPECT_THAT(env_.DrainEvents(), IsEmpty());
}

TEST_F(PkpVerifierTest, TheAnnexNamesTheIdentityAndLeavesTheHashAlone) {
  const auto plain = env_.PackOfA().Build();
  const auto with_identity = env_.PackOfA().Identity(4242).Build();
  // The hash comes out the same with and without an identity, so it cannot tell these two packs
  // apart. The annex is tied to its pack by a separate digest, which the refusal rows below
  // exercise.
  EXPECT_EQ(HashOf(plain), HashOf(with_identity));

  Incoming(with_identity, PKPVerifyMode::kFull);
  const PKP record =
      env_.pkps->GetWithPKPHash(env_.main_ctx, HashOf(with_identity), PKPVerifyMode::kFull);
  EXPECT_EQ(record.identity_info.cloud_id, 4242);
  EXPECT_EQ(record.identity_visibility.raw, 1);
}

TEST_F(PkpVerifierTest, ToParticipantInfoUserCarriesTheKeys) {
  const auto key_pack = env_.PackOfA().Build();
  Incoming(key_pack, PKPVerifyMode::kFull);
  const PKP record =
      env_.pkps->GetWithPKPHash(env_.main_ctx, HashOf(key_pack), PKPVerifyMode::kFull);
  const ParticipantInfoUser user = record.ToParticipantInfoUser(ParticipantProfile{"Ann", 3});
  EXPECT_EQ(user.get_uid(), UserID("user-of-hw-a"));
  // env_.a holds a default profile while this participant is called Ann, so equality of
  // participants leaves the profile out. The name therefore gets its own check.
  EXPECT_EQ(user.get_participant(), env_.a);
  EXPECT_EQ(user.get_participant().profile.user_name, "Ann");
  EXPECT_EQ(user.get_pkp_hash(), hashToProtoBytes(HashOf(key_pack)));
  EXPECT_EQ(user.get_device_public_key_hex(), env_.device_a.PublicSigningKeyHex());
}

// One row of the parameter table. The mutation is applied to a finished pack, after the builder
// has signed it. The name becomes the suffix of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct Refusal {
  std::string name;
  Mutation mutate;
  // Whether mode 1 still refuses it.
  bool refused_in_mode_1;
};

// Stores the digest of the annex as it now stands and renews no signature. Without it, a changed
// annex would be refused for its digest in both modes, and the identity signature check would not
// be the one under test.
void Resign(client::ParticipantKeyPackP2& key_pack) { storeAnnex1Digest(key_pack); }

// Each mutation breaks one check; mode 1 skips the announcements' signature
// and lifespan checks only, never the meeting binding's.
const std::vector<Refusal>& Refusals() {
  // Other tests pick rows by position: 0 to 3 for the signature failures and 6 for the short
  // device key. Add new rows at the end, or those tests will exercise a different check.
  static const std::vector<Refusal> refusals = {
      {"SelfSignature",
       [](auto& kp) { kp.mutable_device_key_announcement()->set_binding_request_signature("x"); },
       true},
      {"ServerSignature",
       [](auto& kp) {
         kp.mutable_device_key_announcement()->set_server_signature(std::string(64, '\0'));
       },
       true},
      {"EncryptionKeySignature",
       [](auto& kp) {
         kp.mutable_encryption_key_announcement()->set_signature(std::string(64, '\1'));
       },
       false},
      {"IdentitySignature",
       [](auto& kp) {
         // The tests that use this row build the pack with identity 5, so changing the id to 99
         // leaves the signature covering another value.
         kp.mutable_annex_1()
             ->mutable_identity_announcement()
             ->mutable_sig_material()
             ->mutable_cloud_id()
             ->set_id(99);
         Resign(kp);
       },
       false},
      {"AnnexWithoutDigest", [](auto& kp) { kp.clear_spare_bytes(); }, true},
      {"DigestWithoutAnnex", [](auto& kp) { kp.clear_annex_1(); }, true},
      {"ShortDeviceKey",
       [](auto& kp) { kp.mutable_device_key_announcement()->set_signing_public_key("short"); },
       true},
      {"ShortEncryptionKey",
       [](auto& kp) { kp.mutable_encryption_key_announcement()->set_encryption_public_key(""); },
       true},
  };
  return refusals;
}

// Runs each row once per verification mode, with a new environment each time, so no row sees what
// an earlier one stored.
class PkpRefusalTest : public PkpVerifierTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PkpRefusalTest, FullVerificationRefusesAndStoresNothing) {
  // The identity gives each row an annex and a digest. The rows that clear one of the two need
  // both to be there at first.
  auto key_pack = env_.PackOfA().Identity(5).Build();
  GetParam().mutate(key_pack);
  EXPECT_ANY_THROW(Incoming(key_pack, PKPVerifyMode::kFull));
  // The hash is taken from the pack after its mutation, so this looks for the very pack that was
  // refused.
  EXPECT_FALSE(Stored(key_pack));
}

TEST_P(PkpRefusalTest, SkippingSignaturesRefusesWhatTheKeyPackAndItsBindingShow) {
  auto key_pack = env_.PackOfA().Identity(5).Build();
  GetParam().mutate(key_pack);
  // The flag picks the expected outcome: SelfSignature is true, so the intake must throw and store
  // nothing, while EncryptionKeySignature is false, so the same call must succeed and the pack
  // must be found.
  if (GetParam().refused_in_mode_1) {
    EXPECT_ANY_THROW(Incoming(key_pack, PKPVerifyMode::kSkipSignatures));
    EXPECT_FALSE(Stored(key_pack));
  } else {
    Incoming(key_pack, PKPVerifyMode::kSkipSignatures);
    EXPECT_TRUE(Stored(key_pack));
  }
}

// The name generator makes failures readable, as in
// EachCheck/PkpRefusalTest.FullVerificationRefusesAndStoresNothing/SelfSignature.
INSTANTIATE_TEST_SUITE_P(EachCheck, PkpRefusalTest, ::testing::ValuesIn(Refusals()),
                         [](const auto& info) { return info.param.name; });

TEST_F(PkpVerifierTest, SignatureFailuresNameTheirCheck) {
  struct Case {
    Mutation mutate;
    std::string function;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Refusals()[0].mutate, "verifyAndGetDeviceKey", "failed to verify self sig: "},
      {Refusals()[1].mutate, "verifyAndGetDeviceKey", "verifying server signature error: "},
      {Refusals()[2].mutate, "verifyEncryptionKeySignature",
       "failed to verify encryption key announcement: "},
      {Refusals()[3].mutate, "verifyIdentitySignature", "failed to verify identity announcement: "},
  };
  for (const Case& c : cases) {
    auto key_pack = env_.PackOfA().Identity(5).Build();
    c.mutate(key_pack);
    EXPECT_ANY_THROW(Incoming(key_pack, PKPVerifyMode::kFull));
    // The log keeps the lines of earlier rounds, so the whole of it is searched. The first two
    // cases log under the same function, but their texts differ, so an earlier failure cannot
    // satisfy a later case.
    EXPECT_THAT(Logged(c.function), Contains(StartsWith(c.line))) << c.line;
  }
}

TEST_F(PkpVerifierTest, BadSignaturesAndKeysThrowTheToolkitsError) {
  auto self_sig = env_.PackOfA().Build();
  Refusals()[0].mutate(self_sig);
  EXPECT_THROW(Incoming(self_sig, PKPVerifyMode::kFull), jexobox::CryptoException);

  auto short_key = env_.PackOfA().Build();
  // Row 6 sets the signing key to "short", five bytes long, which is the size named in the
  // expected message.
  Refusals()[6].mutate(short_key);
  EXPECT_THAT([&] { Incoming(short_key, PKPVerifyMode::kFull); },
              ::testing::ThrowsMessage<jexobox::CryptoException>(
                  HasSubstr("from_string: PublicKey k size is 5, should be equal to 34")));
}

TEST_F(PkpVerifierTest, AServerSignatureOfAnUnknownKeyIsRefused) {
  // The environment's store holds only the key made from 0x11, so a signature by this one matches
  // no known key. The user, meeting, participant and lifespan are the same as PackOfA gives, which
  // leaves the signer as the only difference.
  const testing::TestServerKey stranger(0x77);
  const int64_t now = env_.user.clock.UTCnow();
  const auto key_pack = testing::TestKeyPackBuilder(env_.device_a, stranger, UserID("user-of-hw-a"),
                                                    env_.meeting, env_.a)
                            .Lifespan(now - PkpTestEnv::kHour, now + PkpTestEnv::kHour)
                            .Build();
  EXPECT_THAT([&] { Incoming(key_pack, PKPVerifyMode::kFull); },
              ::testing::Throws<ClientException>(::testing::Property(
                  &InternalError::get_error_msg,
                  HasSubstr("none of the server keys were able to verify the server sig"))));
  // Nor does a follower take it: no trusted key server tied its device key
  // to the participant.
  EXPECT_THAT([&] { Incoming(key_pack, PKPVerifyMode::kSkipSignatures); },
              ::testing::Throws<ClientException>(::testing::Property(
                  &InternalError::get_error_msg,
                  HasSubstr("none of the server keys were able to verify the server sig"))));
  EXPECT_FALSE(Stored(key_pack));
}

TEST_F(PkpVerifierTest, AnExpiredLifespanIsRefusedOnlyInFullVerification) {
  const int64_t now = env_.user.clock.UTCnow();
  // The key server signed it while its key was valid; it has ended since.
  const auto key_pack = env_.PackOfA().Lifespan(now - PkpTestEnv::kHour / 2, now - 1).Build();
  EXPECT_THAT([&] { Incoming(key_pack, PKPVerifyMode::kFull); },
              ThrowsInternalError<ClientException>(
                  3006, 0, "verifyAndGetDeviceKey: signature is not valid at this time point"));
  Incoming(key_pack, PKPVerifyMode::kSkipSignatures);
  EXPECT_TRUE(Stored(key_pack));
}

TEST_F(PkpVerifierTest, TheLifespanTimesAreNanosecondsAndTheSignatureIsCheckedAtTheStart) {
  const int64_t now = env_.user.clock.UTCnow();
  // Valid now, but the server key was not yet valid at the start.
  const auto key_pack =
      env_.PackOfA().Lifespan(now - 2 * PkpTestEnv::kHour, now + PkpTestEnv::kHour).Build();
  EXPECT_THROW(Incoming(key_pack, PKPVerifyMode::kFull), ClientException);
  EXPECT_FALSE(Stored(key_pack));
}

TEST_F(PkpVerifierTest, AnAnnexMismatchNamesBothDigests) {
  auto key_pack = env_.PackOfA().Identity(5).Build();
  // The digest is present but wrong, unlike in the refusal rows, where either the digest or the
  // annex is absent.
  key_pack.set_spare_bytes(std::string(32, '\x0f'));
  const MeetingParticipant mp(env_.a.meeting_user_id, env_.a.unique_id, env_.a.hardware_id, {});
  // The mode that skips signatures is used to show that the digest is compared there too. The
  // message carries the stored digest first and then the one computed from the annex.
  EXPECT_THAT([&] { Incoming(key_pack, PKPVerifyMode::kSkipSignatures); },
              ThrowsInternalError<ClientException>(
                  1, 44,
                  "verifyParticipantKeyPackInner: hash mismatch on PKP annex for mp=" +
                      mp.printf() + " annex='" + hexEncodeUnchecked(std::string(32, '\x0f')) +
                      "' has_annex_1=true woof=" + hexEncodeUnchecked(annex1Digest(key_pack))));
}

TEST_F(PkpVerifierTest, APackCopiedFromAnotherMeetingFailsItsSelfSignature) {
  std::size_t failures = 0;
  // Each round changes just one field, first the id and then the uuid, so both must be covered by
  // the self signature.
  for (const MeetingDesc& other : {MeetingDesc{"other-id", "meeting-uuid", MeetingType::MASTER},
                                   MeetingDesc{"meeting-id", "other-uuid", MeetingType::MASTER}}) {
    const int64_t now = env_.user.clock.UTCnow();
    const auto key_pack = testing::TestKeyPackBuilder(env_.device_a, env_.server_key,
                                                      UserID("user-of-hw-a"), other, env_.a)
                              .Lifespan(now - PkpTestEnv::kHour, now + PkpTestEnv::kHour)
                              .Build();
    EXPECT_THROW(Incoming(key_pack, PKPVerifyMode::kFull), jexobox::CryptoException);
    EXPECT_FALSE(Stored(key_pack));
    // The log is not cleared between rounds, so it must hold one line after the first and two
    // after the second.
    EXPECT_THAT(Logged("verifyAndGetDeviceKey"),
                AllOf(SizeIs(++failures), Contains(StartsWith("failed to verify self sig: "))));
  }
}

TEST_F(PkpVerifierTest, AFailureIsQueuedAsTelemetryOnceServerKeysAreKnown) {
  auto key_pack = env_.PackOfA().Build();
  Refusals()[0].mutate(key_pack);
  EXPECT_ANY_THROW(Incoming(key_pack, PKPVerifyMode::kFull));
  EXPECT_THAT(Logged("reportFailure"), ElementsAre("failed to verify PKP (posting to telemetry)"));
  const auto events = env_.DrainEvents();
  ASSERT_THAT(events, SizeIs(1));
  const auto& event = events[0].unexpected_error_event();
  EXPECT_EQ(event.type(), raradiver::v1::UE_PKPVERIFY);
  // The event names the user and meeting user taken from the refused pack, A's, although B is the
  // one who posts it.
  EXPECT_EQ(event.associated_uid().id(), "user-of-hw-a");
  EXPECT_EQ(event.associated_meeting_userid().id(), env_.a.meeting_user_id.toString());
}

TEST(PkpVerifierWithoutServerKeysTest, AFailureIsNotQueuedBeforeServerKeysAreKnown) {
  // Built here and not through the fixture, because the fixture's environment stores a server key.
  // The pack itself is intact; it fails because no key is there to verify the server signature.
  PkpTestEnv env(/*server_keys_known=*/false);
  const auto key_pack = env.PackOfA().Build();
  EXPECT_THROW(env.pkps->IncomingPKPData(env.main_ctx, key_pack, PKPVerifyMode::kFull),
               ClientException);
  EXPECT_THAT(testing::LoggedMessages(env.user.logger, "PKPS", "reportFailure"),
              ElementsAre("PKP verify failed, but server keys is blank, skipping telemetry"));
  // Draining first makes sure that a post still under way would be seen.
  EXPECT_THAT(env.DrainEvents(), IsEmpty());
}

}  // namespace
}  // namespace jexobase
