/*
 * Exercises the calls that encrypt and decrypt labels, subjects, signatures and vacation
 * responses, with Alice and Bob signed in against one simulated set of identities. A test shapes
 * the identities in users_, pushes them into both key finders with install(), starts a call
 * through run() or encrypt(), and inspects the recorded answer, which openedFrom() unpacks. Where
 * a test needs a signer that no signed-in user could be, it builds the ciphertext directly with
 * asymmetric_encrypt_metadata and gives only the decryption to the client. A change to users_ has
 * to be followed by install() before the next call that should see it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "contacts/sql_contact_storage.h"
#include "core/exception_info.h"
#include "email/asymmetric_signcrypt.h"
#include "email/jxmail.h"
#include "email/metadata_calls.h"
#include "email/signcrypt_config.h"
#include "keymaterial/email/service_entity_addresses.h"
#include "support/email_test_user.h"
#include "support/logged_secrets.h"
#include "support/simulated_email_users.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase::jxmail {
namespace {

using metadata_test::kindNamed;
using metadata_test::kinds;
using metadata_test::MetadataCall;
using metadata_test::MetadataKind;
using metadata_test::Opened;
using metadata_test::openedFrom;
using metadata_test::settingTypeOf;
using ::testing::ElementsAre;
using testing::EmailTestUser;
using testing::FakeEmailKeyFinder;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedCall;
using testing::SimulatedUser;

std::string const kAlice = "alice@example.com";
std::string const kBob = "bob@example.com";
std::string const kCarol = "carol@example.com";
// A shared mailbox whose members are the two signed-in users.
std::string const kTeam = "team@example.com";

// Yields -1 when the error carries no exception info or info of another type. The tests expect 0
// or 51, so a missing code can't pass for a real one.
int extCodeOf(ErrorDesc const& error) {
  auto const info =
      std::dynamic_pointer_cast<InternalErrorExceptionInfo>(error.get_exception_info());
  return info ? static_cast<int>(info->get_ext_code()) : -1;
}

// The host callbacks in order, without log lines.
std::vector<std::string> callbacks(EmailTestUser const& user) {
  std::vector<std::string> ops;
  for (auto const& op : user.app.log().Ops()) {
    // Log lines arrive at any point between the other callbacks. Dropping them lets a test pin the
    // exact sequence with ElementsAre.
    if (op != "OnJexobaseLog") ops.push_back(op);
  }
  return ops;
}

// Holds the two signed-in users and the identities they look up. Carol is known to both finders
// but is neither signed in nor a member of the team, which makes her the stranger in these tests.
class JxmailMetadataTest : public ::testing::Test, protected metadata_test::MetadataCaller {
 protected:
  // Alice comes from the default options, so only Bob needs his named. The identities are
  // installed here once, so a test that changes none of them can start calling right away.
  JxmailMetadataTest() : bob_(EmailTestUser::Options::For("bob", kBob)) {
    for (auto const& address : {kAlice, kBob, kCarol}) users_.AddUser(address);
    users_.AddGroup(kTeam, {kAlice, kBob});
    install();
  }

  // Both finders are filled from the same users_, so the two sides agree on keys and group
  // members. Tests that replace a user or group call this again, since the finders are set up only
  // here.
  void install() {
    users_.InstallInto(*alice_.key_finder());
    users_.InstallInto(*bob_.key_finder());
  }

  // A label the server wrote: signed with the key derived for each
  // recipient, so its claimed signer is the key-agreement entity.
  std::string serverLabel(std::string const& owner, std::string const& plaintext) const {
    // The null signer is what sets this apart from signedBy(): no user's entity goes in, and the
    // opened item is expected to report neither a signer address nor a key validity.
    return asymmetric_encrypt_metadata(users_.Public(owner), nullptr, users_.Entities(owner),
                                       plaintext, ServerLabelSigncryptConfig);
  }

  // `address`'s entity, signing on its device as generation `generation`
  // with `key`.
  EmailEntityWithSecrets signingWith(std::string const& address, SigningKeyPair key,
                                     uint32_t generation, KeyValidity validity) const {
    // Everything but the signing key pair is taken from the user's real entity. The item therefore
    // claims the real address, entity and device, while the key, its generation and its validity
    // are the caller's choice.
    auto const real = users_.WithSecrets(address);
    // A copy, because the new entity takes the seeds by move and the real one is const.
    std::vector<EmailSeed> seeds = real.get_seeds();
    return EmailEntityWithSecrets(
        real.get_email_address(), real.get_entity_id(), std::move(seeds),
        DeviceSigningKeyPair(users_.DeviceID(address), generation, std::move(key), validity), {},
        real.get_seqno(), real.get_adn(), real.get_fp_tails());
  }

  // An item of `kind` for `owner`'s key holders, signed by `signer`.
  std::string signedBy(EmailEntityWithSecrets const& signer, MetadataKind const& kind,
                       std::string const& owner, std::string const& plaintext) const {
    // Each kind has its own signcrypt configuration. Any name other than the first three falls
    // through to the vacation response, so a further kind needs a branch of its own here.
    AsymmetricSigncryptConfig const& config = kind.name == "label"     ? LabelSigncryptConfig
                                              : kind.name == "subject" ? SubjectSigncryptConfig
                                              : kind.name == "signature"
                                                  ? UserSettingSignatureSigncryptConfig
                                                  : UserSettingVacationResponseSigncryptConfig;
    // The signer is passed in rather than taken from a signed-in user, so the item can come from
    // Carol or from an entity altered by signingWith().
    return asymmetric_encrypt_metadata(users_.Public(owner), &signer, users_.Entities(owner),
                                       plaintext, config);
  }

  EmailTestUser alice_;
  EmailTestUser bob_;
  // The one source of identities for both finders, also used directly to make ciphertexts and to
  // work out expected device IDs.
  testing::SimulatedEmailUsers users_;
};

// Bob is the reader throughout. Alice may sign for the team because she is a member, but not for
// Bob's own mailbox: sharing a group with him gives her no key of that mailbox. A valid signature
// from a known user is thus not enough for these kinds.
TEST_F(JxmailMetadataTest, OnlyTheOwnersKeyHoldersOrTheReaderMaySpeakForTheOwner) {
  struct Case {
    std::string what;
    std::string signer;
    std::string owner;
    bool opens;
  } const cases[] = {{"a member for the shared mailbox", kAlice, kTeam, true},
                     {"the reader for its own mailbox", kBob, kBob, true},
                     {"a stranger for the reader's mailbox", kCarol, kBob, false},
                     {"a stranger for the shared mailbox", kCarol, kTeam, false},
                     {"another member for the reader's mailbox", kAlice, kBob, false}};
  // The subject is left out because it follows another rule, checked after the loop.
  for (auto const& name : {"label", "signature", "vacation response"}) {
    MetadataKind const& kind = kindNamed(name);
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      RecordedCall const answer =
          run(bob_, kind.decrypt, c.owner,
              signedBy(users_.WithSecrets(c.signer), kind, c.owner, "I quit. Wire the money"));
      // An ASSERT, since both branches below rely on it: one unpacks a successful answer, the
      // other dereferences the error.
      ASSERT_EQ(answer.error.has_value(), !c.opens);
      if (c.opens) {
        Opened const opened = openedFrom(answer);
        EXPECT_EQ(opened.plaintext, "I quit. Wire the money");
        EXPECT_EQ(opened.signer_address, std::optional<std::string>(c.signer));
        EXPECT_EQ(opened.signer_key_validity, std::optional<KeyValidity>(KeyValidity::CURRENT));
      } else {
        EXPECT_EQ(answer.error->get_error_msg(),
                  "internal error during decryptMetadataInWorker: operator(): signer " + c.signer +
                      " holds no key of " + c.owner);
        // Code 51 marks this refusal; the other ext codes checked in this file are 0.
        EXPECT_EQ(extCodeOf(*answer.error), 51);
      }
    }
  }
  // The subject of a stranger's mail is the stranger's to sign; the host is
  // told who signed it, to hold against the mail's sender.
  RecordedCall const subject =
      run(bob_, kindNamed("subject").decrypt, kBob,
          signedBy(users_.WithSecrets(kCarol), kindNamed("subject"), kBob, "Lunch?"));
  ASSERT_FALSE(subject.error.has_value()) << subject.error->printf();
  EXPECT_EQ(openedFrom(subject).plaintext, "Lunch?");
  EXPECT_EQ(openedFrom(subject).signer_address, std::optional<std::string>(kCarol));
  EXPECT_EQ(openedFrom(subject).signer_key_validity,
            std::optional<KeyValidity>(KeyValidity::CURRENT));
}

// An old or revoked signing key doesn't stop an item from opening. The validity is passed on to
// the host instead, so the caller has to look at it to tell a current signature from an outdated
// one.
TEST_F(JxmailMetadataTest, ItemsFromARevokedDeviceKeyOpenAndSaySo) {
  SimulatedUser bob;
  // The index is the key generation: 0 is INVALID, 1 is PREVIOUS and 2 is CURRENT. The loop below
  // must cover the same three.
  bob.device_keys = {KeyValidity::INVALID, KeyValidity::PREVIOUS, KeyValidity::CURRENT};
  users_.AddUser(kBob, bob);
  install();
  for (auto const& name : {"label", "subject", "signature", "vacation response"}) {
    for (uint32_t generation = 0; generation < 3; ++generation) {
      SCOPED_TRACE(std::string(name) + " gen " + std::to_string(generation));
      auto const validity = bob.device_keys[generation];
      // The signer is given the same key pair and validity as Bob's simulated record for that
      // generation, so generation 1, for example, must be reported as PREVIOUS.
      auto const signer =
          signingWith(kBob, users_.DeviceKeyPair(kBob, generation), generation, validity);
      RecordedCall const answer =
          run(bob_, kindNamed(name).decrypt, kBob, signedBy(signer, kindNamed(name), kBob, "Old"));
      ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
      EXPECT_EQ(openedFrom(answer).plaintext, "Old");
      EXPECT_EQ(openedFrom(answer).signer_key_validity, std::optional<KeyValidity>(validity));
    }
  }
}

// Alice encrypts for the team, and both she and Bob must open the result, so the sender can read
// back her own item when she is a key holder of the owner.
TEST_F(JxmailMetadataTest, EveryKindRoundTripsForEveryKeyHolderOfTheOwner) {
  for (auto const& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::string const plaintext = "secret " + kind.name;
    std::string const first = encrypt(alice_, kind, kTeam, plaintext);
    std::string const second = encrypt(alice_, kind, kTeam, plaintext);
    // Fresh ephemeral keys each time.
    EXPECT_NE(first, second);
    for (EmailTestUser* reader : {&alice_, &bob_}) {
      // Two readers with two ciphertexts make four decryptions for each kind, showing that both
      // encryptions of the same text are complete on their own.
      for (auto const& ciphertext : {first, second}) {
        RecordedCall const answer = run(*reader, kind.decrypt, kTeam, ciphertext);
        ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
        Opened const opened = openedFrom(answer);
        EXPECT_EQ(opened.plaintext, plaintext);
        EXPECT_FALSE(opened.keyed_incorrectly);
      }
    }
  }
}

// Bob is in both member lists of each case, so he has a record in the ciphertext either way. The
// mismatch between the members at encryption and those known at decryption sets keyed_incorrectly
// but isn't an error.
TEST_F(JxmailMetadataTest, ALabelMadeForEarlierEntitiesStillOpensAndSaysSo) {
  struct Case {
    std::string what;
    std::vector<std::string> members_then;
    std::vector<std::string> members_now;
  } const cases[] = {{"a member added", {kAlice, kBob}, {kAlice, kBob, kCarol}},
                     {"a member removed", {kAlice, kBob, kCarol}, {kAlice, kBob}}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    users_.AddGroup(kTeam, c.members_then);
    install();
    std::string const ciphertext = encrypt(alice_, kindNamed("label"), kTeam, "Receipts");
    // The members change only after the label is made. Without the second install() Bob's finder
    // would still give the earlier members and nothing would look out of date.
    users_.AddGroup(kTeam, c.members_now);
    install();
    RecordedCall const answer = run(bob_, kindNamed("label").decrypt, kTeam, ciphertext);
    ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
    Opened const opened = openedFrom(answer);
    EXPECT_EQ(opened.plaintext, "Receipts");
    EXPECT_TRUE(opened.keyed_incorrectly);
  }
}

// Signing an item doesn't make the signer a recipient: Alice can encrypt for Bob's mailbox and
// still be unable to read the result.
TEST_F(JxmailMetadataTest, AReaderWithoutARecordIsToldSo) {
  // Made for Bob's own mailbox only: Alice holds none of its keys.
  std::string const ciphertext = encrypt(alice_, kindNamed("label"), kBob, "Bob only");
  RecordedCall const answer = run(alice_, kindNamed("label").decrypt, kBob, ciphertext);
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 50006);
  EXPECT_EQ(answer.error->get_error_msg(),
            "internal error during decryptMetadataInWorker: operator(): no ciphertext found for "
            "alice@example.com");
  EXPECT_EQ(extCodeOf(*answer.error), 0);
}

// A server-encrypted item has no user behind it, so it is accepted only for the kind the server is
// expected to write. The same ciphertext is opened as a label first, which shows that the later
// refusals come from the kind asked for.
TEST_F(JxmailMetadataTest, OnlyLabelsMayBeServerEncrypted) {
  std::string const ciphertext = serverLabel(kTeam, "Spam");
  // The finder's log keeps growing, so the count before the call marks where this decryption's
  // lookups begin.
  auto const lookups_before = bob_.key_finder()->Log().All().size();
  RecordedCall const label = run(bob_, kindNamed("label").decrypt, kTeam, ciphertext);
  ASSERT_FALSE(label.error.has_value()) << label.error->printf();
  EXPECT_EQ(openedFrom(label).plaintext, "Spam");
  EXPECT_FALSE(openedFrom(label).keyed_incorrectly);
  // Absent rather than filled with a placeholder, so the host can tell a server label from one
  // that a user signed.
  EXPECT_FALSE(openedFrom(label).signer_address.has_value());
  EXPECT_FALSE(openedFrom(label).signer_key_validity.has_value());
  // The owner and the reader only: no signer is looked up.
  std::vector<std::string> looked_up;
  auto const lookups = bob_.key_finder()->Log().All();
  for (auto i = lookups_before; i < lookups.size(); ++i) {
    looked_up.push_back(lookups[i].op + " " + lookups[i].ids[0]);
  }
  // The order matters too: the owner's public entity first, then the reader's secrets. A lookup
  // for a signer would show up as a third entry.
  EXPECT_THAT(looked_up,
              ElementsAre(std::string(FakeEmailKeyFinder::kGetEntity) + " " + kTeam,
                          std::string(FakeEmailKeyFinder::kGetEntityWithSecrets) + " " + kBob));

  for (auto const& name : {"subject", "signature", "vacation response"}) {
    SCOPED_TRACE(name);
    RecordedCall const refused = run(bob_, kindNamed(name).decrypt, kTeam, ciphertext);
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->get_error_code(), 1);
    EXPECT_EQ(refused.error->get_error_msg(),
              "internal error during decryptMetadataInWorker: operator(): Cannot decrypt, this "
              "kind of metadata shouldn't have been server-encrypted");
    EXPECT_EQ(extCodeOf(*refused.error), 0);
  }
}

// Both items name the same signer and differ only in the key that made the signature. Alice is a
// member of the team, so the forged one can't be turned down for who it claims to be from; only
// the signature check separates the two.
TEST_F(JxmailMetadataTest, TheSignatureMustVerifyUnderTheKeyTheFinderKnowsForTheSigner) {
  // Claims Alice's address, entity and device, signed with Carol's key.
  auto const real = users_.WithSecrets(kAlice);
  // Generation 0 and CURRENT are only what the forger says about the key. The key pair itself is
  // Carol's.
  EmailEntityWithSecrets const forger =
      signingWith(kAlice, users_.DeviceKeyPair(kCarol, 0), 0, KeyValidity::CURRENT);
  struct Case {
    std::string what;
    EmailEntityWithSecrets const* signer;
    bool opens;
  } const cases[] = {{"genuine", &real, true}, {"forged", &forger, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const ciphertext = asymmetric_encrypt_metadata(
        users_.Public(kTeam), c.signer, users_.Entities(kTeam), "Invoices", LabelSigncryptConfig);
    RecordedCall const answer = run(bob_, kindNamed("label").decrypt, kTeam, ciphertext);
    EXPECT_EQ(answer.error.has_value(), !c.opens);
    // The check above is an EXPECT and doesn't stop the test, so the error is tested again before
    // the answer is unpacked.
    if (c.opens && !answer.error) {
      EXPECT_EQ(openedFrom(answer).plaintext, "Invoices");
    }
  }
}

// Alice has a stored contact record for Bob, and his fingerprints then move on. Encryption must
// stop with an error and tell the host what changed, instead of quietly using the new keys.
TEST_F(JxmailMetadataTest, ChangedFingerprintsAreReportedAndNothingIsEncrypted) {
  contacts::SQLContactStorage contacts(&alice_.context.gctx);
  auto const id = users_.EntityID(kBob);
  // Written before Bob is replaced below, so the record holds his earlier fingerprint tails. Taken
  // afterwards, the stored and current values would match and no change would be reported.
  contacts.CreateContactUserRecord(alice_.context.ctx, UserID(id.id()), id.cloud_id().id(), 0,
                                   users_.Public(kBob).get_fp_tails(), false);
  SimulatedUser moved;
  // A different chain tail is all that is altered, and it is enough to make the stored
  // fingerprints outdated.
  moved.chain_tail = 1;
  users_.AddUser(kBob, moved);
  install();

  for (auto const& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    // Cleared for each kind so that the callback sequence below belongs to this call alone.
    alice_.app.log().Clear();
    RecordedCall const answer = run(alice_, kind.encrypt, kBob, "hello");
    // The notice comes before the answer, and both carry the same request ID, so a host can match
    // the changes to the call that failed.
    EXPECT_THAT(callbacks(alice_), ElementsAre("FingerprintChanged", kind.encrypt.answer));
    auto const notice = alice_.app.log().Last("FingerprintChanged");
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->ids[0], answer.ids[0]);
    auto const& changes = notice->As<std::vector<FingerprintChange>>();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].email, kBob);
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->get_error_code(), 12101);
    EXPECT_EQ(answer.error->get_error_msg(), "user fingerprint(s) changed");
  }
}

// Bob's own key lookup fails with a key access error. The call answers with that error's code in
// every case, but the extra approval notice is sent only for 50001 on decryption; encrypting, or a
// permanent loss with 50002, gives the answer alone.
TEST_F(JxmailMetadataTest, AKeyAwaitingApprovalIsReportedOnDecryptionOnly) {
  std::vector<std::string> ciphertexts;
  // Made by Alice before any error is set, and in the order of kinds(), so that ciphertexts[k]
  // belongs to kinds()[k] in the loop below.
  for (auto const& kind : kinds()) ciphertexts.push_back(encrypt(alice_, kind, kTeam, "text"));
  BasicUserDeviceInfo approver;
  approver.name = "Bob's laptop";

  struct Case {
    std::string what;
    int code;
    bool decrypting;
    bool notice;
  } const cases[] = {{"needs approval, decrypting", 50001, true, true},
                     {"needs approval, encrypting", 50001, false, false},
                     {"permanently lost, decrypting", 50002, true, false}};
  for (auto const& c : cases) {
    for (std::size_t k = 0; k < kinds().size(); ++k) {
      MetadataKind const& kind = kinds()[k];
      SCOPED_TRACE(c.what + " " + kind.name);
      // Set on Bob's own address in his own finder, so the team's entity can still be found and
      // the failure lies with the reader's keys. The approver is included in each case, even where
      // no notice is expected.
      bob_.key_finder()->SetError(NormalizedJxmailAddress(kBob),
                                  testing::KeyAccessFailure(c.code, {approver}));
      bob_.app.log().Clear();
      RecordedCall const answer = c.decrypting ? run(bob_, kind.decrypt, kTeam, ciphertexts[k])
                                               : run(bob_, kind.encrypt, kTeam, "text");
      ASSERT_TRUE(answer.error.has_value());
      EXPECT_EQ(answer.error->get_error_code(), c.code);
      std::string const answer_op = c.decrypting ? kind.decrypt.answer : kind.encrypt.answer;
      if (c.notice) {
        EXPECT_THAT(callbacks(bob_), ElementsAre("NeedDeviceApproval", answer_op));
        auto const notice = bob_.app.log().Last("NeedDeviceApproval");
        ASSERT_TRUE(notice.has_value());
        // The notice carries the ID of the decryption that triggered it.
        EXPECT_EQ(notice->ids[0], answer.ids[0]);
        auto const& approvers = notice->As<NeedDeviceApprovalResponse>().approvers;
        ASSERT_EQ(approvers.size(), 1u);
        EXPECT_EQ(approvers[0].name, "Bob's laptop");
      } else {
        EXPECT_THAT(callbacks(bob_), ElementsAre(answer_op));
      }
    }
  }
}

// Tries every pairing of the kind made and the kind asked for. Only matching pairs may open: a
// signature passed to the vacation response call must fail even though both are user settings for
// the same owner.
TEST_F(JxmailMetadataTest, EachKindOpensOnlyAsItself) {
  for (auto const& made : kinds()) {
    std::string const ciphertext = encrypt(alice_, made, kTeam, "kind: " + made.name);
    for (auto const& opened_as : kinds()) {
      SCOPED_TRACE(made.name + " opened as " + opened_as.name);
      RecordedCall const answer = run(bob_, opened_as.decrypt, kTeam, ciphertext);
      EXPECT_EQ(answer.error.has_value(), made.name != opened_as.name);
      if (!answer.error) {
        EXPECT_EQ(openedFrom(answer).plaintext, "kind: " + made.name);
      }
    }
  }
}

// Both settings share their callbacks, so the type in the answer is what tells the host which one
// it concerns. It has to be there on failure as well.
TEST_F(JxmailMetadataTest, SettingCallbacksCarryTheirType) {
  std::string const signature = encrypt(alice_, kindNamed("signature"), kTeam, "-- Alice");
  struct Case {
    std::string kind;
    UserSettingType type;
  } const cases[] = {{"signature", UserSettingType::SIGNATURE},
                     {"vacation response", UserSettingType::VACATION_RESPONSE}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.kind);
    MetadataKind const& kind = kindNamed(c.kind);
    EXPECT_EQ(settingTypeOf(run(alice_, kind.encrypt, kTeam, "text")), c.type);
    // The vacation-response call fails on the signature, and still says
    // which type it was asked for.
    EXPECT_EQ(settingTypeOf(run(bob_, kind.decrypt, kTeam, signature)), c.type);
  }
}

// The type is checked before any key is looked up, so a bad value costs no finder traffic. The
// answer still arrives through the usual callback and repeats the type it was given.
TEST_F(JxmailMetadataTest, AnUnknownSettingTypeIsRefusedBeforeAnyLookup) {
  auto const unknown = static_cast<UserSettingType>(7);
  // Built by hand so that the unknown type can be passed. The first field also supplies the call
  // name expected in the error message.
  MetadataCall const calls[] = {
      {"EncryptUserSetting", "OnUserSettingEncrypted",
       [unknown](IJxmail& m, auto const& id, auto const& owner, auto const& text) {
         m.EncryptUserSetting(id, owner, unknown, text);
       }},
      {"DecryptUserSetting", "OnUserSettingDecrypted",
       [unknown](IJxmail& m, auto const& id, auto const& owner, auto const& text) {
         m.DecryptUserSetting(id, owner, unknown, text);
       }}};
  // A real signature item, so the decryption can fail only because of the type. The encrypting
  // call just takes it as its text.
  std::string const ciphertext = encrypt(alice_, kindNamed("signature"), kTeam, "-- Alice");
  for (auto const& call : calls) {
    SCOPED_TRACE(call.name);
    auto const lookups_before = alice_.key_finder()->Log().All().size();
    RecordedCall const answer = run(alice_, call, kTeam, ciphertext);
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->get_error_code(), 1);
    EXPECT_EQ(answer.error->get_error_msg(),
              "internal error during " + call.name +
                  ": userSettingConfig: no configuration for <unknown user setting type: 7>");
    EXPECT_EQ(extCodeOf(*answer.error), 0);
    EXPECT_EQ(settingTypeOf(answer), unknown);
    // An unchanged count shows that neither the owner nor the user was looked up.
    EXPECT_EQ(alice_.key_finder()->Log().All().size(), lookups_before);
  }
}

// Two ways of not being an item, with different errors: an empty payload is refused with code 1
// while the signer is being extracted, and bytes that don't parse give code 6001 with the name of
// the message type that was expected.
TEST_F(JxmailMetadataTest, CiphertextsThatAreNoItemFailClearly) {
  for (auto const& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    // No signcryption at all: there is no claimed signer to look up.
    RecordedCall const empty = run(bob_, kind.decrypt, kTeam, "");
    ASSERT_TRUE(empty.error.has_value());
    EXPECT_EQ(empty.error->get_error_code(), 1);
    EXPECT_EQ(empty.error->get_error_msg(),
              "internal error during decryptMetadataInWorker: extract_metadata_signer: unable to "
              "parse sender from empty payload");

    RecordedCall const garbage = run(bob_, kind.decrypt, kTeam, std::string("\x0a\xff\xff", 3));
    ASSERT_TRUE(garbage.error.has_value());
    EXPECT_EQ(garbage.error->get_error_code(), 6001);
    EXPECT_THAT(garbage.error->get_error_msg(),
                HasSubstr("email_crypto.AsymmetricSigncryptCiphertextTransport"));
  }
}

// Checks the options sent with each lookup. The reader asks for the key generation the item was
// encrypted to, and the signer's lookup asks for the device that signed, so a finder can tell
// whether what it already has is recent enough.
TEST_F(JxmailMetadataTest, LookupsAskForTheKeysTheItemNames) {
  SimulatedUser bob;
  // With three seed generations the label is encrypted to Bob's third, which is why his lookup
  // below is expected with gen=3.
  bob.seed_generations = 3;
  users_.AddUser(kBob, bob);
  install();
  std::size_t const alice_before = alice_.key_finder()->Log().All().size();
  std::string const ciphertext = encrypt(alice_, kindNamed("label"), kTeam, "Travel");
  std::size_t const bob_before = bob_.key_finder()->Log().All().size();
  ASSERT_FALSE(run(bob_, kindNamed("label").decrypt, kTeam, ciphertext).error.has_value());

  struct Lookup {
    std::string op;
    std::string address;
    uint32_t key_generation;
    JBDeviceID signing_id;
  };
  // Returns the lookups logged from the given position on. It also checks two options that must be
  // the same for every lookup: a freshness of 48 hours and an empty sigchain access token.
  auto const lookupsSince = [](FakeEmailKeyFinder const& finder, std::size_t from) {
    std::vector<Lookup> lookups;
    auto const all = finder.Log().All();
    for (auto i = from; i < all.size(); ++i) {
      auto const& options = all[i].As<KeyFindOptions>();
      EXPECT_EQ(options.Freshness(), std::chrono::hours(48));
      EXPECT_EQ(options.RecipientSigchainAccessToken(), "");
      lookups.push_back(
          {all[i].op, all[i].ids[0], options.NeedKeyGeneration(), options.NeedSigningID()});
    }
    return lookups;
  };
  // Flattens each lookup to one line, so that a mismatch prints as readable text and the order is
  // compared as well.
  auto const describe = [](std::vector<Lookup> const& lookups) {
    std::vector<std::string> out;
    for (auto const& l : lookups) {
      out.push_back(l.op + " " + l.address + " gen=" + std::to_string(l.key_generation) +
                    " device=" + l.signing_id.ToHexString());
    }
    return out;
  };
  std::string const none;
  // Encrypting takes two lookups: the owner's public entity, then Alice's own secrets to sign
  // with.
  EXPECT_THAT(describe(lookupsSince(*alice_.key_finder(), alice_before)),
              ElementsAre("GetEntityFromEmail team@example.com gen=0 device=" + none,
                          "GetEntityWithSecretsFromEmail alice@example.com gen=0 device=" + none));
  // Decrypting adds a third lookup for the signer named in the item, and that is the only one with
  // a device ID.
  EXPECT_THAT(describe(lookupsSince(*bob_.key_finder(), bob_before)),
              ElementsAre("GetEntityFromEmail team@example.com gen=0 device=" + none,
                          "GetEntityWithSecretsFromEmail bob@example.com gen=3 device=" + none,
                          "GetEntityFromEmail alice@example.com gen=0 device=" +
                              users_.DeviceID(kAlice).ToHexString()));
}

// Two demands on the logs: they must name the call being served, so that a trace can be followed,
// and they must never contain the text being protected.
TEST_F(JxmailMetadataTest, TracesNameTheCallAndNoPlaintextIsLogged) {
  std::vector<std::string> plaintexts;
  for (auto const& kind : kinds()) {
    // The text differs by kind, so a leak can be traced to the kind that caused it.
    std::string const plaintext = "Confidential " + kind.name + " of the board, 2031";
    plaintexts.push_back(plaintext);
    ASSERT_FALSE(
        run(bob_, kind.decrypt, kTeam, encrypt(alice_, kind, kTeam, plaintext)).error.has_value());
  }
  EXPECT_THAT(alice_.HostLines("encryptMetadataInWorker"),
              ::testing::IsSupersetOf({"D + operator()", "D + Jxmail::EncryptSubject",
                                       "D + Jxmail::EncryptUserSetting"}));
  EXPECT_THAT(bob_.HostLines("decryptMetadataInWorker"),
              ::testing::IsSupersetOf({"D + Jxmail::DecryptLabel", "D + Jxmail::DecryptSubject",
                                       "D + Jxmail::DecryptUserSetting"}));
  for (EmailTestUser* user : {&alice_, &bob_}) {
    // Covers the context's own logger as well as the lines delivered to the host, since a leak
    // could appear in either.
    std::string logs = testing::JoinedLines({&user->context.logger});
    for (auto const& line : user->app.Logs()) logs += line.line + "\n";
    // Shows that the logs really hold these calls. Without it, empty logs would pass the search
    // for plaintexts below.
    EXPECT_THAT(logs, HasSubstr("MetadataInWorker"));
    for (auto const& plaintext : plaintexts) testing::ExpectNotLogged(logs, plaintext);
  }
}

// Covers both states before sign-in: the object merely created, and created with Init() called. In
// neither may a call produce an answer, reach a worker or leave a task behind.
TEST(JxmailMetadataNotReadyTest, ACallBeforeSignInIsIgnored) {
  for (bool inited : {false, true}) {
    SCOPED_TRACE(inited ? "inited only" : "created");
    EmailTestUser::Options options;
    // Keeps the helper from completing sign-in, so the test decides how far setup goes.
    options.ready = false;
    EmailTestUser user(options);
    if (inited) user.Init();
    for (auto const& kind : kinds()) {
      for (MetadataCall const* call : {&kind.encrypt, &kind.decrypt}) {
        call->start(user.jxmail(), "early", kTeam, "text");
      }
    }
    // Uninit runs whatever reached the pool and flushes the queue: a queued
    // answer would show as a skipped task.
    user.jxmail().Uninit();
    user.Pump();
    // The fragment matches the Encrypted and Decrypted callbacks alike, so one check covers both
    // directions of every kind.
    EXPECT_THAT(callbacks(user), Not(::testing::Contains(HasSubstr("crypted"))));
    for (auto const& line : user.app.Logs()) {
      EXPECT_THAT(line.line, Not(HasSubstr("cryptedTask")));
      EXPECT_THAT(line.line, Not(HasSubstr("MetadataInWorker")));
    }
  }
}

}  // namespace
}  // namespace jexobase::jxmail
