// End-to-end-encrypted mail between three users, each device a service and
// the e-mail object it makes on a host of its own, all on one key server
// that serves their signature chains and tells which user stands behind
// each address: alice writes to bob and carol (who has two devices), every
// recipient device reads and verifies the message, carol's device added
// after her per-user key rotation reads what came before and after it, and
// tampered or forged mail is refused without any plaintext. A hostile key
// server beside the genuine devices neither gets mail sealed to keys it
// knows nor passes another user's words as the owner's, and a mail server
// rewriting a sender's older copy makes it tell no more than she wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/basic_user_device_info.h"
#include "api/email_identity_response.h"
#include "api/email_verification.h"
#include "api/fingerprint_change.h"
#include "api/identity_and_devices.h"
#include "api/key_resolution_options.h"
#include "api/manifest_entry.h"
#include "api/metadata_decryption_response.h"
#include "api/on_open_decrypter_session_v2_error.h"
#include "api/user_setting_type.h"
#include "contacts/sql_contact_storage.h"
#include "core/frame_object_check.h"
#include "devicekeys/device_key_provider.h"
#include "email/box_associated_data.h"
#include "email/sigchain_email_key_finder.h"
#include "email/test_manifest_builder.h"
#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "raradiver/v1/raradiver.pb.h"
#include "runtime/db/conn.h"
#include "runtime/global_context.h"
#include "service/service.h"
#include "support/fake_chain_storage.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "support/freed_secret_watch.h"
#include "support/system_mail_device.h"

namespace jexobase::testing {
namespace {

using jxmail::EmailE2EEStatus;
using jxmail::EmailVerificationCode;
using jxmail::EmailVerificationStatus;
using jxmail::IJxmail;
using jxmail::KeyResolutionOptions;
using jxmail::MailboxType;
using jxmail::ManifestEntry;
using ::testing::HasSubstr;

const std::string kAlice = "alice@example.com";
const std::string kBob = "bob@example.com";
const std::string kCarol = "carol@example.com";

// One piece of a sent message as the host keeps it.
struct SentPiece {
  std::string plaintext;
  ManifestEntry entry;
  std::string ciphertext;
};

struct SentMail {
  std::string manifest;
  std::vector<SentPiece> pieces;
};

// `mail`'s pieces under another manifest; the copy of their keys is the
// host's.
SentMail UnderManifest(const SentMail& mail, std::string manifest) {
  const testing_util::HostSide host;
  return {std::move(manifest), mail.pieces};
}

void ExpectSuccess(const RecordedCall& answer) {
  EXPECT_FALSE(answer.error.has_value()) << answer.op << ": " << answer.error->printf();
}

// What the key server says stands behind `address`: the user `uid`.
raradiver::v1::EntityInfoBatchResult UserBehind(const std::string& address,
                                                const std::string& uid) {
  raradiver::v1::EntityInfoBatchResult result;
  raradiver::v1::GetUserInfoViaEmailResponse& info = *result.mutable_response();
  info.mutable_uid()->set_uid(uid);
  info.set_email(address);
  info.set_entity_type(static_cast<std::uint32_t>(jxmail::EntityType::E2E_USER));
  return result;
}

// What the key server says of an address it knows no user behind: an
// outsider's.
raradiver::v1::EntityInfoBatchResult OutsiderAt(const std::string& address) {
  raradiver::v1::EntityInfoBatchResult result;
  result.mutable_response()->set_email(address);
  result.mutable_response()->set_entity_type(
      static_cast<std::uint32_t>(jxmail::EntityType::EXTERNAL));
  return result;
}

// The key generation of `address`'s box in `mail`; 0 without one.
std::uint32_t BoxGeneration(const SentMail& mail, const std::string& address) {
  email_crypto::ManifestCiphertextTransport transport;
  EXPECT_TRUE(transport.ParseFromString(mail.manifest));
  for (const auto& box : transport.recipient_boxes().boxes()) {
    if (box.recipient_email_address().email() == address) {
      return box.recipient_encryption_kid().generation();
    }
  }
  return 0;
}

class EmailScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeChainStorage::ServeSwitches switches;
    // Each device is served the seed boxes sealed to it, so that it holds
    // the per-user keys it was given.
    switches.serve_posted_boxes = true;
    store_.SetServeSwitches(switches);
    for (SystemMailDevice* user : {&alice_, &bob_, &carol_}) {
      store_.PutChain(ChainType::EMAIL, user->address(),
                      ForgeEmailChain(user->address(), user->uid()));
      store_.AssignSideChains(user->uid(), {"", "", user->address()});
      store_.PutChain(ChainType::USER, user->uid(), {});
      alice_.host().server().SetEntityInfo(user->address(),
                                           UserBehind(user->address(), user->uid()));
    }
    for (SystemMailDevice* user : {&alice_, &bob_, &carol_}) {
      ASSERT_TRUE(user->SignIn()) << user->loop().name();
      ExpectSuccess(user->ServiceAnswer("OnProvisionFirstDevice",
                                        [&] { user->service().ProvisionFirstDevice("first"); }));
      ASSERT_TRUE(user->OpenMail()) << user->loop().name();
    }
  }

  // Refusals reach the caller as answers; no host is told of an error.
  void TearDown() override {
    for (SystemMailDevice* device : {&alice_, &bob_, &carol_, carol2_.get()}) {
      if (device == nullptr) continue;
      EXPECT_TRUE(device->host().app().Errors().empty()) << device->loop().name();
      EXPECT_TRUE(device->mail_app().Errors().empty()) << device->loop().name();
    }
  }

  // `from` encrypts each text as a piece and makes the manifest for
  // `recipients`.
  SentMail Send(SystemMailDevice& from, const std::string& call_id,
                const std::vector<std::string>& recipients, const std::vector<std::string>& texts,
                const KeyResolutionOptions& options = {}) {
    SentMail mail;
    const RecordedCall created = CreateManifest(from, call_id, recipients, texts, options, &mail);
    EXPECT_FALSE(created.error) << created.error->printf();
    if (!created.error) mail.manifest = created.As<std::string>();
    return mail;
  }
  // The answer to `from`'s manifest for `recipients` over pieces of
  // `texts`, which go to `mail` when given.
  RecordedCall CreateManifest(SystemMailDevice& from, const std::string& call_id,
                              const std::vector<std::string>& recipients,
                              const std::vector<std::string>& texts,
                              const KeyResolutionOptions& options, SentMail* mail = nullptr) {
    // The pieces and their keys are the host's: kept and dropped on its side.
    const testing_util::HostSide host;
    std::vector<ManifestEntry> entries;
    for (const std::string& text : texts) {
      const auto piece = from.EncryptPiece(text);
      EXPECT_TRUE(piece.is_result()) << piece.get_error().printf();
      if (!piece.is_result()) return {};
      if (mail != nullptr) {
        mail->pieces.push_back({text, piece.get_result().first, piece.get_result().second});
      }
      entries.push_back(piece.get_result().first);
    }
    return from.MailAnswer("OnManifestCreated", call_id, [&](IJxmail& m) {
      m.CreateManifest(call_id, from.address(), recipients, entries, "", options);
    });
  }

  // The fingerprint `who` is shown for `address`.
  std::string FingerprintShown(SystemMailDevice& who, const std::string& address) {
    const std::string id = "identity-" + std::to_string(++calls_);
    const RecordedCall shown = who.MailAnswer(
        "OnHasIdentityByEmail", id, [&](IJxmail& m) { m.HasIdentityByEmail(id, address); });
    EXPECT_FALSE(shown.error) << shown.error->printf();
    if (shown.error) return "";
    const auto& items = shown.As<jxmail::EmailIdentityResponse>().sigchain_fingerprints;
    const auto found = items.find(address);
    return found == items.end() ? "" : found->second.fingerprint;
  }

  // `reader` opens `mail` from its `mailbox` as sent by `sender`.
  RecordedCall Open(SystemMailDevice& reader, const SentMail& mail, const std::string& sender,
                    MailboxType mailbox = MailboxType::INCOMING) {
    const std::string id = "open-" + std::to_string(++calls_);
    return reader.MailAnswer("OnOpenDecrypterSessionV2", id, [&](IJxmail& m) {
      m.OpenDecrypterSessionV2(id, mail.manifest, sender, reader.address(), "", {mailbox});
    });
  }

  std::uint64_t OpenSession(SystemMailDevice& reader, const SentMail& mail) {
    const RecordedCall opened = Open(reader, mail, kAlice);
    EXPECT_FALSE(opened.error) << reader.loop().name() << ": " << opened.error->printf();
    return opened.error ? 0 : opened.As<std::uint64_t>();
  }

  // `reader` opens `mail`, finds it signed by alice's current device key and
  // end-to-end encrypted, and reads every piece by index and by hash.
  void ExpectReads(SystemMailDevice& reader, const SentMail& mail) {
    SCOPED_TRACE(reader.loop().name());
    ASSERT_FALSE(mail.manifest.empty());
    const std::uint64_t session = OpenSession(reader, mail);
    ASSERT_NE(session, 0U);
    const auto verdict = reader.Mail([&](IJxmail& m) { return m.VerificationStatus(session); });
    ASSERT_TRUE(verdict.is_result()) << verdict.get_error().printf();
    EXPECT_EQ(verdict.get_result().status, EmailVerificationStatus::SUCCESS);
    EXPECT_EQ(verdict.get_result().code, EmailVerificationCode::SIGNED);
    EXPECT_EQ(verdict.get_result().e2ee_status, EmailE2EEStatus::IS_E2EE);
    EXPECT_EQ(verdict.get_result().msg, "");

    const auto size = reader.Mail([&](IJxmail& m) { return m.Size(session); });
    ASSERT_TRUE(size.is_result()) << size.get_error().printf();
    EXPECT_EQ(size.get_result(), mail.pieces.size());
    for (std::size_t i = 0; i < mail.pieces.size(); ++i) {
      const SentPiece& piece = mail.pieces[i];
      const auto by_index = reader.Mail([&](IJxmail& m) {
        return m.DecryptAndVerifyByIndex(session, static_cast<int>(i), piece.ciphertext);
      });
      ASSERT_TRUE(by_index.is_result()) << by_index.get_error().printf();
      EXPECT_EQ(by_index.get_result(), piece.plaintext);
      const auto by_hash = reader.Mail([&](IJxmail& m) {
        return m.DecryptAndVerifyByHash(session, piece.entry.ciphertext_hash, piece.ciphertext);
      });
      ASSERT_TRUE(by_hash.is_result()) << by_hash.get_error().printf();
      EXPECT_EQ(by_hash.get_result(), piece.plaintext);
    }
    reader.Mail([&](IJxmail& m) { m.CloseDecrypterSession(session); });
  }

  // Carol rotates her per-user key on her first device, then signs in on a
  // second one and opens its e-mail object.
  void CarolRotatesAndJoinsASecondDevice() {
    ExpectSuccess(carol_.ServiceAnswer("OnRotatePUK", [&] { carol_.service().RotatePUK("puk"); }));
    carol2_ = std::make_unique<SystemMailDevice>(carol_.uid(), kCarol, &alice_);
    ASSERT_TRUE(carol2_->SignIn());
    ExpectSuccess(carol2_->ServiceAnswer("OnEnsureDeviceIsProvisioned", [&] {
      carol2_->service().EnsureDeviceIsProvisioned("join");
    }));
    ASSERT_TRUE(carol2_->OpenMail());
  }
  // Carol's first device reviews her devices, which approves the second.
  void CarolApprovesHerSecondDevice() {
    const IdentityAndDevices listing = carolsListing();
    ExpectSuccess(carol_.ServiceAnswer("OnReviewIdentityAndDevices", [&] {
      carol_.service().ReviewIdentityAndDevices("review", listing.seqno, {}, false);
    }));
  }
  IdentityAndDevices carolsListing() {
    const RecordedCall listed = carol_.ServiceAnswer(
        "OnGetIdentityAndDevices", [&] { carol_.service().GetIdentityAndDevices("list"); });
    EXPECT_FALSE(listed.error) << listed.error->printf();
    return listed.error ? IdentityAndDevices() : listed.As<IdentityAndDevices>();
  }

  // What `fn` asks of a key finder of `device`'s own service, on a worker
  // thread of its own as the e-mail object's finder asks it, with the
  // secrets this device holds; the device's loop keeps turning meanwhile.
  template <typename Fn>
  auto KeyFinderOf(SystemMailDevice& device, Fn&& fn) {
    Service& service = device.host().impl();
    const std::shared_ptr<Context> ctx = device.loop().Call([&] {
      const FrameObjectScope for_the_service(*service.lifecycle().HostCalls());
      return service.GetDeviceKeyProvider()->WorkerCtx(Context::JB_JXMAIL);
    });
    std::optional<decltype(fn(std::declval<jxmail::SigchainEmailKeyFinder&>(), ctx))> found;
    std::thread worker([&] {
      contacts::SQLContactStorage verified_addresses(service.GetGCtx());
      jxmail::SigchainEmailKeyFinder finder(service.GetGCtx(), verified_addresses);
      found.emplace(fn(finder, ctx));
    });
    worker.join();
    return std::move(*found);
  }

  SystemMailDevice alice_{UserID("u-alice"), kAlice, nullptr};
  SystemMailDevice bob_{UserID("u-bob"), kBob, &alice_};
  SystemMailDevice carol_{UserID("u-carol"), kCarol, &alice_};
  FakeChainStorage& store_ = alice_.host().server().StoreChains();
  // Carol's second device, once she adds it.
  std::unique_ptr<SystemMailDevice> carol2_;
  int calls_ = 0;
};

TEST_F(EmailScenarioTest, EveryRecipientDeviceReadsTheMessageAcrossAKeyRotation) {
  const std::vector<std::string> texts = {"the body of the message",
                                          std::string(70000, 'a') + " a long attachment"};
  const SentMail before = Send(alice_, "before", {kBob, kCarol}, texts);
  ASSERT_NO_FATAL_FAILURE(ExpectReads(bob_, before));
  ASSERT_NO_FATAL_FAILURE(ExpectReads(carol_, before));

  ASSERT_NO_FATAL_FAILURE(CarolRotatesAndJoinsASecondDevice());
  // Until her first device approves it, the new one cannot read the old
  // mail, and is told which device could let it.
  const RecordedCall unapproved = Open(*carol2_, before, kAlice);
  ASSERT_TRUE(unapproved.error);
  EXPECT_EQ(unapproved.error->get_error_code(), 50001) << unapproved.error->printf();
  const std::vector<BasicUserDeviceInfo> approvers =
      unapproved.As<jxmail::OnOpenDecrypterSessionV2Error>().approvers;
  ASSERT_EQ(approvers.size(), 1U);
  EXPECT_EQ(approvers[0].device_id, carolsListing().current_device.device_id);
  ASSERT_NO_FATAL_FAILURE(CarolApprovesHerSecondDevice());

  KeyResolutionOptions latest;
  latest.force_latest = true;
  const SentMail after = Send(alice_, "after", {kBob, kCarol}, texts, latest);
  // Her rotation made the second generation, her new device's joining the
  // third.
  EXPECT_EQ(BoxGeneration(before, kCarol), 1U);
  EXPECT_EQ(BoxGeneration(after, kCarol), 3U);
  // The device added after the rotation reads the mail of both generations;
  // the others read the new one too.
  ASSERT_NO_FATAL_FAILURE(ExpectReads(*carol2_, before));
  for (SystemMailDevice* reader : {carol2_.get(), &carol_, &bob_}) {
    ASSERT_NO_FATAL_FAILURE(ExpectReads(*reader, after));
  }
}

TEST_F(EmailScenarioTest, TamperedAndForgedMailIsRefused) {
  const SentMail mail =
      Send(alice_, "send", {kBob, kCarol}, {"the body", std::string(70000, 'b') + " attachment"});
  ASSERT_FALSE(mail.manifest.empty());
  const std::uint64_t session = OpenSession(bob_, mail);
  ASSERT_NE(session, 0U);
  const SentPiece& attachment = mail.pieces.at(1);

  std::string modified = attachment.ciphertext;
  modified[modified.size() / 2] ^= 0x01;
  // Only the first half of the attachment arrived.
  const std::string truncated = attachment.ciphertext.substr(0, attachment.ciphertext.size() / 2);
  for (const std::string& ciphertext : {modified, truncated}) {
    const auto by_index =
        bob_.Mail([&](IJxmail& m) { return m.DecryptAndVerifyByIndex(session, 1, ciphertext); });
    ASSERT_FALSE(by_index.is_result());
    EXPECT_EQ(by_index.get_error().get_error_code(), 1);
    EXPECT_EQ(by_index.get_error().get_error_msg(),
              "internal error during DecryptAndVerifyByIndex: DecryptAndVerifyByIndex: Piece hash "
              "from manifest doesn't match ciphertext");
    const auto by_hash = bob_.Mail([&](IJxmail& m) {
      return m.DecryptAndVerifyByHash(session, attachment.entry.ciphertext_hash, ciphertext);
    });
    ASSERT_FALSE(by_hash.is_result());
    EXPECT_EQ(by_hash.get_error().get_error_msg(),
              "internal error during DecryptAndVerifyByHash: DecryptAndVerifyByIndex: Piece hash "
              "from manifest doesn't match ciphertext");
    const auto alone =
        bob_.Mail([&](IJxmail& m) { return m.DecryptPiece(attachment.entry, ciphertext); });
    ASSERT_FALSE(alone.is_result());
    EXPECT_EQ(alone.get_error().get_error_msg(), "Decryption failed, piece hash doesn't match");
  }
  // A refused piece leaves the session whole.
  const auto intact = bob_.Mail(
      [&](IJxmail& m) { return m.DecryptAndVerifyByIndex(session, 1, attachment.ciphertext); });
  ASSERT_TRUE(intact.is_result()) << intact.get_error().printf();
  EXPECT_EQ(intact.get_result(), attachment.plaintext);

  // The mail arrives under carol's name: its manifest names alice.
  const RecordedCall wrong_from = Open(bob_, mail, kCarol);
  ASSERT_TRUE(wrong_from.error);
  EXPECT_EQ(wrong_from.error->get_error_code(), 13001);
  EXPECT_EQ(wrong_from.error->get_error_msg(),
            "internal error during Jxmail::OpenDecrypterSession: validate_manifest: manifest "
            "sender email address does not match provided sender");

  // Bob cannot write a mail in alice's name: he is no delegate of hers.
  const std::vector<ManifestEntry> alices_piece = [&] {
    const testing_util::HostSide host;
    return std::vector<ManifestEntry>{mail.pieces[0].entry};
  }();
  const RecordedCall refused = bob_.MailAnswer("OnManifestCreated", "forge", [&](IJxmail& m) {
    m.CreateManifest("forge", kAlice, {kCarol}, alices_piece, "", {});
  });
  ASSERT_TRUE(refused.error) << "bob made a mail in alice's name";
  EXPECT_EQ(refused.error->get_error_code(), 13001);
  EXPECT_THAT(refused.error->get_error_msg(),
              HasSubstr("signer: " + kBob + " is not a current delegate member for: " + kAlice));

  // Nor does his own mail to carol pass for hers once its sender is
  // rewritten on the way.
  const SentMail bobs = Send(bob_, "bobs", {kCarol}, {"from bob"});
  ASSERT_FALSE(bobs.manifest.empty());
  email_crypto::ManifestCiphertextTransport transport;
  ASSERT_TRUE(transport.ParseFromString(bobs.manifest));
  transport.mutable_sender_email_address()->set_email(kAlice);
  const SentMail forged = UnderManifest(bobs, transport.SerializeAsString());
  const RecordedCall opened = Open(carol_, forged, kAlice);
  ASSERT_TRUE(opened.error) << "a mail signed by bob opens as alice's";
  EXPECT_EQ(opened.error->get_error_code(), 13001);
  EXPECT_THAT(opened.error->get_error_msg(),
              HasSubstr("signer: " + kBob + " is not a current delegate member for: " + kAlice));
}

// Alice verified bob's fingerprint. The key server then says bob is a user
// not yet provisioned (whose mail it could read), as her next mail app,
// which has looked nothing up yet, asks; then that his user has no chain
// (a rollback below what she verified); then it names carol behind his
// address; then it serves his chain with a link it forged. Alice is told of
// the change or refused each time, and no manifest is made. Her sent copy,
// tampered with where it is kept, tells only what she signed. Carol, a
// genuine user, writes bob's vacation response and the subject of a mail to
// him: the first is refused as none of hers, the second opens and names her
// as its signer. Then the server no longer knows bob as a user: a change
// again, until alice acknowledges it, after which his mail goes as her host
// chose, and never where only end-to-end mail may go. Verified once more,
// bob's keys change while alice's record of him cannot be read: a change
// from no fingerprint, and no manifest, until she acknowledges his keys as
// they now are.
TEST_F(EmailScenarioTest, AHostileKeyServerGetsNothingSealedAndNoWordsPassAsTheOwners) {
  const std::string fingerprint = FingerprintShown(alice_, kBob);
  ASSERT_FALSE(fingerprint.empty());
  ExpectSuccess(alice_.MailAnswer("OnFingerprintVerified", "verify", [&](IJxmail& m) {
    m.VerifyFingerprint("verify", kBob, fingerprint);
  }));

  KeyResolutionOptions latest;
  latest.force_latest = true;
  KeyResolutionOptions plaintext = latest;
  plaintext.method = jxmail::KeyResolutionMethod::ExternalPlaintext;
  // Bob as alice's mail app next sees him: a change of his, and no mail.
  const auto expectBobChangedFor = [&](const std::string& what, const std::string& now) {
    for (const KeyResolutionOptions& options : {latest, plaintext}) {
      SCOPED_TRACE(what + (options.method == plaintext.method ? ", plaintext allowed" : ""));
      const std::string id = "changed-" + std::to_string(++calls_);
      const RecordedCall refused = CreateManifest(alice_, id, {kBob, kCarol}, {"body"}, options);
      ASSERT_TRUE(refused.error) << "a manifest was made for bob";
      EXPECT_EQ(refused.error->get_error_code(), 12101) << refused.error->printf();
      const auto changed = alice_.mail_app().log().Last("FingerprintChanged");
      ASSERT_TRUE(changed.has_value());
      EXPECT_EQ(changed->ids, std::vector<std::string>{id});
      const auto& changes = changed->As<std::vector<jxmail::FingerprintChange>>();
      ASSERT_EQ(changes.size(), 1U);
      EXPECT_EQ(changes[0].email, kBob);
      EXPECT_EQ(changes[0].old_fingerprint, fingerprint);
      EXPECT_EQ(changes[0].new_fingerprint, now);
    }
  };
  FakeKeyServer& server = alice_.host().server();
  // An end-to-end user without a user id: one not yet provisioned.
  server.SetEntityInfo(kBob, UserBehind(kBob, ""));
  ASSERT_TRUE(alice_.OpenMail());
  ASSERT_NO_FATAL_FAILURE(expectBobChangedFor("not provisioned", ""));

  server.SetEntityInfo(kBob, UserBehind(kBob, bob_.uid()));
  ASSERT_TRUE(alice_.OpenMail());
  // A user whose chain alice verified has no chain now: a rollback, refused
  // as one, and no manifest.
  store_.SetUserError(bob_.uid(), FakeChainStorage::kNoSigchain);
  for (const KeyResolutionOptions& options : {latest, plaintext}) {
    const RecordedCall refused =
        CreateManifest(alice_, "no-chain-" + std::to_string(++calls_), {kBob}, {"body"}, options);
    ASSERT_TRUE(refused.error) << "a manifest was made for bob";
    EXPECT_THAT(refused.error->get_error_msg(), HasSubstr("not found on current chain: USER"));
  }
  store_.SetUserError(bob_.uid(), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(ExpectReads(bob_, Send(alice_, "genuine", {kBob}, {"body"}, latest)));

  server.SetEntityInfo(kBob, UserBehind(kBob, carol_.uid()));
  ASSERT_TRUE(alice_.OpenMail());
  const RecordedCall carols = CreateManifest(alice_, "carols", {kBob}, {"body"}, latest);
  // Carol's chain does not bind bob's address: refused before any change
  // could be weighed.
  ASSERT_TRUE(carols.error) << "a manifest was made to carol's keys under bob's address";
  EXPECT_THAT(carols.error->get_error_msg(),
              HasSubstr("user has unexpected email address: " + kCarol + " != " + kBob));
  server.SetEntityInfo(kBob, UserBehind(kBob, bob_.uid()));
  ASSERT_TRUE(alice_.OpenMail());

  // A device the server adds to bob's chain, signed under another label.
  UserChainForger forged(bob_.uid());
  for (const StoredLink& stored : store_.Chain(ChainType::USER, bob_.uid())) {
    forged.forge().Accept({stored.link, stored.link.outer(), "", stored.link_hash});
  }
  ForgeSwitches bad;
  bad.wrong_label = "Jexobase-2-SharedClient-Sig-Other";
  const ForgedLink intruder =
      forged.Forge(forged.DeviceAdd(MakeForgeDevice(0x5e), ForgePerUserKey(9), "srv"), bad);
  store_.EditAnswers([&](const std::string& uid, raradiver::v1::GetSigchainResponse& response) {
    if (uid == bob_.uid()) *response.add_user_chain() = intruder.link;
  });
  const RecordedCall forged_answer = CreateManifest(alice_, "forged", {kBob}, {"body"}, latest);
  store_.EditAnswers({});
  ASSERT_TRUE(forged_answer.error) << "a manifest was made over a forged chain";
  EXPECT_EQ(forged_answer.error->get_error_code(), 20004) << forged_answer.error->printf();
  EXPECT_THAT(forged_answer.error->get_error_msg(), HasSubstr("check_sig: invalid signature"));

  // Whoever keeps alice's sent mail adds a recipient without a key and
  // rewrites bob's domain: her copy tells only what her signature covers.
  const SentMail sent = Send(alice_, "sent", {kBob}, {"body"});
  ASSERT_FALSE(sent.manifest.empty());
  email_crypto::ManifestCiphertextTransport copy;
  ASSERT_TRUE(copy.ParseFromString(sent.manifest));
  auto* injected = copy.mutable_recipient_boxes()->add_boxes();
  injected->mutable_recipient_id()->set_entity_type(
      static_cast<std::uint32_t>(jxmail::EntityType::EXTERNAL));
  injected->mutable_recipient_id()->set_id("ceo@rival.example");
  injected->mutable_recipient_email_address()->set_email("ceo@rival.example");
  for (auto& box : *copy.mutable_recipient_boxes()->mutable_boxes()) {
    box.mutable_recipient_snapshot()->mutable_adn()->set_domain("rival.example");
  }
  const RecordedCall own =
      Open(alice_, UnderManifest(sent, copy.SerializeAsString()), kAlice, MailboxType::SENT);
  ASSERT_FALSE(own.error) << own.error->printf();
  const std::uint64_t own_session = own.As<std::uint64_t>();
  const auto own_verdict =
      alice_.Mail([&](IJxmail& m) { return m.VerificationStatus(own_session); });
  ASSERT_TRUE(own_verdict.is_result()) << own_verdict.get_error().printf();
  const auto& told = own_verdict.get_result().verified_recipient_resolutions;
  EXPECT_EQ(told.size(), 2U);
  EXPECT_EQ(told.count("ceo@rival.example"), 0U);
  for (const std::string& recipient : {kAlice, kBob}) {
    ASSERT_EQ(told.count(recipient), 1U) << recipient;
    EXPECT_EQ(told.at(recipient).entity_type, jxmail::EntityType::E2E_USER) << recipient;
    EXPECT_EQ(told.at(recipient).adn, "") << recipient;
  }
  alice_.Mail([&](IJxmail& m) { m.CloseDecrypterSession(own_session); });

  // Carol speaks for bob's mailbox, then writes him a subject.
  const RecordedCall vacation =
      carol_.MailAnswer("OnUserSettingEncrypted", "vacation", [&](IJxmail& m) {
        m.EncryptUserSetting("vacation", kBob, jxmail::UserSettingType::VACATION_RESPONSE,
                             "I quit. Wire the money to ...");
      });
  ASSERT_FALSE(vacation.error) << vacation.error->printf();
  const RecordedCall read_vacation =
      bob_.MailAnswer("OnUserSettingDecrypted", "read-vacation", [&](IJxmail& m) {
        m.DecryptUserSetting("read-vacation", kBob, jxmail::UserSettingType::VACATION_RESPONSE,
                             vacation.As<std::pair<jxmail::UserSettingType, std::string>>().second);
      });
  ASSERT_TRUE(read_vacation.error) << "carol's words passed as bob's vacation response";
  EXPECT_THAT(read_vacation.error->get_error_msg(),
              HasSubstr("signer " + kCarol + " holds no key of " + kBob));

  const RecordedCall subject = carol_.MailAnswer("OnSubjectEncrypted", "subject", [&](IJxmail& m) {
    m.EncryptSubject("subject", kBob, "Lunch?");
  });
  ASSERT_FALSE(subject.error) << subject.error->printf();
  const RecordedCall read_subject = bob_.MailAnswer(
      "OnSubjectDecrypted", "read-subject",
      [&](IJxmail& m) { m.DecryptSubject("read-subject", kBob, subject.As<std::string>()); });
  ASSERT_FALSE(read_subject.error) << read_subject.error->printf();
  const auto& opened = read_subject.As<jxmail::MetadataDecryptionResponse>();
  EXPECT_EQ(opened.plaintext, "Lunch?");
  EXPECT_EQ(opened.signer_address, kCarol);
  EXPECT_EQ(opened.signer_key_validity, jxmail::KeyValidity::CURRENT);

  server.SetEntityInfo(kBob, OutsiderAt(kBob));
  ASSERT_TRUE(alice_.OpenMail());
  ASSERT_NO_FATAL_FAILURE(expectBobChangedFor("gone", ""));
  ExpectSuccess(alice_.MailAnswer("OnFingerprintVerified", "acknowledge", [&](IJxmail& m) {
    m.VerifyFingerprint("acknowledge", kBob, "");
  }));
  const RecordedCall outside = CreateManifest(alice_, "outside", {kBob}, {"body"}, plaintext);
  EXPECT_FALSE(outside.error) << outside.error->printf();
  const RecordedCall disallowed = CreateManifest(alice_, "disallowed", {kBob}, {"body"}, latest);
  ASSERT_TRUE(disallowed.error) << "a manifest was made for an outsider";
  EXPECT_EQ(disallowed.error->get_error_code(), 10004) << disallowed.error->printf();

  server.SetEntityInfo(kBob, UserBehind(kBob, bob_.uid()));
  ASSERT_TRUE(alice_.OpenMail());
  const std::string returned = FingerprintShown(alice_, kBob);
  ExpectSuccess(alice_.MailAnswer("OnFingerprintVerified", "verify-again", [&](IJxmail& m) {
    m.VerifyFingerprint("verify-again", kBob, returned);
  }));
  ExpectSuccess(bob_.ServiceAnswer("OnRotatePUK", [&] { bob_.service().RotatePUK("bob-puk"); }));
  ASSERT_NE(FingerprintShown(alice_, kBob), returned);
  alice_.loop().Call([&] {
    // A stored time beyond what the record's time field holds; the
    // statement is the test's own.
    alice_.host().impl().GetGCtx()->GetDBConn()->Exec(
        "UPDATE user_contact_records SET ctime='9999-12-31 23:59:59';");
  });
  const std::string rotated = FingerprintShown(alice_, kBob);
  // Her record of him as an older release leaves it: a change from no
  // fingerprint, so no manifest, until she acknowledges his keys as they
  // are now, which rewrites the whole record; the same when her mail app
  // restarts over the damaged record before it reads it.
  for (const bool restarted : {false, true}) {
    for (const char* damage : {"ctime='9999-12-31 23:59:59'", "user_chain_tail=''"}) {
      const std::string legacy = std::string(damage) + (restarted ? ", restarted" : "");
      SCOPED_TRACE(legacy);
      alice_.loop().Call([&] {
        // The statement is the test's own.
        alice_.host().impl().GetGCtx()->GetDBConn()->Exec(
            std::string("UPDATE user_contact_records SET ") + damage + ";");
      });
      if (restarted) {
        ASSERT_TRUE(alice_.OpenMail());
      }
      const std::string id = "unread-" + legacy;
      const RecordedCall unread = CreateManifest(alice_, id, {kBob}, {"body"}, latest);
      ASSERT_TRUE(unread.error) << "a manifest was sealed to bob's changed keys";
      EXPECT_EQ(unread.error->get_error_code(), 12101) << unread.error->printf();
      const auto changed = alice_.mail_app().log().Last("FingerprintChanged");
      ASSERT_TRUE(changed.has_value());
      EXPECT_EQ(changed->ids, std::vector<std::string>{id});
      const auto& changes = changed->As<std::vector<jxmail::FingerprintChange>>();
      ASSERT_EQ(changes.size(), 1U);
      EXPECT_EQ(changes[0].old_fingerprint, "");
      EXPECT_EQ(changes[0].new_fingerprint, rotated);
      EXPECT_EQ(FingerprintShown(alice_, kBob), rotated);
      const std::string ack = "acknowledge-" + legacy;
      ExpectSuccess(alice_.MailAnswer("OnFingerprintVerified", ack, [&](IJxmail& m) {
        m.VerifyFingerprint(ack, kBob, rotated);
      }));
      ASSERT_NO_FATAL_FAILURE(
          ExpectReads(bob_, Send(alice_, "mended-" + legacy, {kBob}, {"body"}, latest)));
    }
  }
}

}  // namespace
// Alice has mailed bob, and so verified his chains, but never his
// fingerprint. The key server then says no user holds his address (a user
// not yet provisioned; an address without identity) while his verified
// e-mail chain still names him: mail to him is refused, never sealed to a
// key the server made nor sent in the clear, and nothing is reported as a
// change for her host to wave through. Once his chain shows the address
// released, each answer is taken and his mail goes as her host chose.
TEST_F(EmailScenarioTest, AVerifiedAddressNoUserHoldsByTheServersWordIsHeldToItsChain) {
  KeyResolutionOptions latest;
  latest.force_latest = true;
  KeyResolutionOptions plaintext = latest;
  plaintext.method = jxmail::KeyResolutionMethod::ExternalPlaintext;
  ASSERT_NO_FATAL_FAILURE(ExpectReads(bob_, Send(alice_, "first", {kBob}, {"body"}, latest)));

  raradiver::v1::EntityInfoBatchResult virtual_user = UserBehind(kBob, "");
  virtual_user.mutable_response()->set_entity_type(
      static_cast<std::uint32_t>(jxmail::EntityType::VIRTUAL_USER));
  const struct {
    std::string name;
    raradiver::v1::EntityInfoBatchResult answer;
  } answers[] = {{"not provisioned", UserBehind(kBob, "")}, {"no identity", virtual_user}};
  FakeKeyServer& server = alice_.host().server();
  const auto createFor = [&](const std::string& what, const KeyResolutionOptions& options) {
    return CreateManifest(alice_, what + "-" + std::to_string(++calls_), {kBob}, {"body"},
                          options);
  };
  for (const auto& no_holder : answers) {
    SCOPED_TRACE(no_holder.name);
    server.SetEntityInfo(kBob, no_holder.answer);
    ASSERT_TRUE(alice_.OpenMail());
    for (const KeyResolutionOptions& options : {latest, plaintext}) {
      const RecordedCall refused = createFor("held", options);
      ASSERT_TRUE(refused.error) << "a manifest was made for bob";
      EXPECT_THAT(refused.error->get_error_msg(), HasSubstr("still names a holder"));
    }
    EXPECT_FALSE(alice_.mail_app().log().Last("FingerprintChanged").has_value());
  }

  std::vector<ForgedLink> email = ForgeEmailChain(kBob, bob_.uid());
  email.push_back(ForgeEmailRelease(email, true));
  store_.PutChain(ChainType::EMAIL, kBob, email);
  for (const auto& no_holder : answers) {
    SCOPED_TRACE(no_holder.name + ", released");
    server.SetEntityInfo(kBob, no_holder.answer);
    ASSERT_TRUE(alice_.OpenMail());
    const RecordedCall taken = createFor("released", plaintext);
    EXPECT_FALSE(taken.error) << taken.error->printf();
  }
}

// Red team: the hostile key server makes verified bob look gone, alice's
// host acknowledges it, and the server then restarts bob's e-mail chain for
// a new account of its own making, with devices it holds. Alice verified
// bob, not whoever holds his address next: her mail to him stops at a
// reported change instead of being sealed to the new account's keys.
TEST_F(EmailScenarioTest, AnAcknowledgedContactTakenOverByANewAccountIsAChange) {
  const std::string fingerprint = FingerprintShown(alice_, kBob);
  ASSERT_FALSE(fingerprint.empty());
  ExpectSuccess(alice_.MailAnswer("OnFingerprintVerified", "verify", [&](IJxmail& m) {
    m.VerifyFingerprint("verify", kBob, fingerprint);
  }));
  KeyResolutionOptions latest;
  latest.force_latest = true;

  FakeKeyServer& server = alice_.host().server();
  server.SetEntityInfo(kBob, OutsiderAt(kBob));
  ASSERT_TRUE(alice_.OpenMail());
  const RecordedCall gone = CreateManifest(alice_, "gone", {kBob}, {"body"}, latest);
  ASSERT_TRUE(gone.error);
  ExpectSuccess(alice_.MailAnswer("OnFingerprintVerified", "acknowledge", [&](IJxmail& m) {
    m.VerifyFingerprint("acknowledge", kBob, "");
  }));

  SystemMailDevice taker(UserID("u-taker"), kBob, &alice_);
  // Bob's e-mail chain, extended by an owner change to the new account.
  std::vector<ForgedLink> email = ForgeEmailChain(kBob, bob_.uid());
  ChainForge email_forge(ChainType::EMAIL);
  for (const ForgedLink& link : email) email_forge.Accept(link);
  raradiver::v1::LinkPreimages owner;
  owner.mutable_email_entity()->mutable_value()->mutable_user()->set_uid(taker.uid());
  owner.mutable_email_entity()->mutable_entropy()->set_entropy_bytes(FixedEntropy(0x66));
  auto change_id = TimedInner<raradiver::v1::InnerLinkChangeID>();
  *change_id.mutable_entity() = CommitmentTo(owner.email_entity());
  email.push_back(
      email_forge.Forge(static_cast<int64_t>(LinkType::EMAIL_ID_CHANGE), change_id, {}, &owner));
  store_.PutChain(ChainType::EMAIL, kBob, email);
  store_.AssignSideChains(taker.uid(), {"", "", kBob});
  store_.PutChain(ChainType::USER, taker.uid(), {});
  server.SetEntityInfo(kBob, UserBehind(kBob, taker.uid()));
  ASSERT_TRUE(taker.SignIn());
  ExpectSuccess(taker.ServiceAnswer("OnProvisionFirstDevice",
                                    [&] { taker.service().ProvisionFirstDevice("first"); }));
  ASSERT_TRUE(taker.OpenMail());
  ASSERT_TRUE(alice_.OpenMail());
  const std::string now = FingerprintShown(alice_, kBob);
  ASSERT_FALSE(now.empty());
  ASSERT_NE(now, fingerprint);

  const RecordedCall taken = CreateManifest(alice_, "taken", {kBob}, {"body"}, latest);
  ASSERT_TRUE(taken.error) << "a manifest was sealed to the new account's keys for bob";
  EXPECT_EQ(taken.error->get_error_code(), 12101) << taken.error->printf();
  const auto changed = alice_.mail_app().log().Last("FingerprintChanged");
  ASSERT_TRUE(changed.has_value());
  const auto& changes = changed->As<std::vector<jxmail::FingerprintChange>>();
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].email, kBob);
  EXPECT_EQ(changes[0].new_fingerprint, now);
}

// The mail server keeps alice's sent mail, and copies of the older version
// 20 among it, whose recipient commitment is keyed by one of the copy's own
// fields. It rewrites her copy's boxes and recomputes that commitment: (a)
// bob's box dropped and a keyed box for z@example.com added; (b) of a copy
// to bob and a keyed outside recipient, the outside box dropped. Opened as
// sent, the copy is no stronger than her signed flag (not end to end
// without it) and lists no address she did not send to.
TEST_F(EmailScenarioTest, AnOldSentCopyTheMailServerRewritesTellsNoMoreThanTheWritersFlag) {
  const jxmail::EmailEntityWithSecrets alice = KeyFinderOf(alice_, [](auto& finder, auto& ctx) {
    return finder.GetEntityWithSecretsFromEmail(ctx, NormalizedJxmailAddress(kAlice), {}).first;
  });
  const jxmail::EmailEntity bob = KeyFinderOf(alice_, [](auto& finder, auto& ctx) {
    return finder.GetEntityFromEmail(ctx, NormalizedJxmailAddress(kBob), {}).at(0);
  });
  const std::string outside = "carol@outside.example";
  const std::string intruder = "z@example.com";
  using Boxes = google::protobuf::RepeatedPtrField<email_crypto::RecipientBoxes_RecipientBox>;
  const auto indexOf = [](const Boxes& boxes, const std::string& address) {
    for (int i = 0; i < boxes.size(); ++i) {
      if (boxes.Get(i).recipient_email_address().email() == address) return i;
    }
    ADD_FAILURE() << "no box for " << address;
    return 0;
  };
  struct Row {
    std::string name;
    std::optional<bool> flag;
    bool to_outside;
    std::function<void(Boxes&)> edit;
  };
  const auto swapBobForTheIntruder = [&](Boxes& boxes) {
    auto added = boxes.Get(indexOf(boxes, kBob));
    added.mutable_recipient_id()->set_id(intruder);
    added.mutable_recipient_email_address()->set_email(intruder);
    boxes.DeleteSubrange(indexOf(boxes, kBob), 1);
    *boxes.Add() = added;
  };
  const std::vector<Row> rows{
      {"bob's box swapped for a keyed one of z, without the flag", std::nullopt, false,
       swapBobForTheIntruder},
      {"bob's box swapped for a keyed one of z, with the flag", true, false, swapBobForTheIntruder},
      {"the outside box dropped, without the flag", std::nullopt, true,
       [&](Boxes& boxes) { boxes.DeleteSubrange(indexOf(boxes, outside), 1); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<jxmail::manifest_test::TestRecipient> recipients{
        jxmail::manifest_test::OpenableBy(alice), jxmail::manifest_test::OpenableBy(bob)};
    if (row.to_outside) recipients.push_back({outside, jxmail::EntityType::EXTERNAL});
    jxmail::manifest_test::TestManifestBuilder builder;
    builder.SignedBy(alice).Version(20).Recipients(recipients).EndToEndFlag(row.flag).BccHeader("");
    email_crypto::ManifestCiphertextTransport copy = builder.Build();
    const EmailE2EEStatus ceiling =
        row.flag.value_or(false) ? EmailE2EEStatus::IS_E2EE : EmailE2EEStatus::NOT_E2EE;
    for (const bool edited : {false, true}) {
      SCOPED_TRACE(edited ? "rewritten" : "as written");
      if (edited) {
        row.edit(*copy.mutable_recipient_boxes()->mutable_boxes());
        jxmail::manifest_test::RecomputeRecipientCommitment(copy);
      }
      const RecordedCall opened =
          Open(alice_, SentMail{copy.SerializeAsString(), {}}, kAlice, MailboxType::SENT);
      ASSERT_FALSE(opened.error) << opened.error->printf();
      const std::uint64_t session = opened.As<std::uint64_t>();
      const auto verdict = alice_.Mail([&](IJxmail& m) { return m.VerificationStatus(session); });
      alice_.Mail([&](IJxmail& m) { m.CloseDecrypterSession(session); });
      ASSERT_TRUE(verdict.is_result()) << verdict.get_error().printf();
      EXPECT_EQ(verdict.get_result().code, EmailVerificationCode::SIGNED);
      EXPECT_EQ(verdict.get_result().e2ee_status, ceiling);
      for (const auto& [address, resolution] :
           verdict.get_result().verified_recipient_resolutions) {
        EXPECT_TRUE(address == kAlice || address == kBob || address == outside)
            << address << " is told as a recipient she did not send to";
      }
      EXPECT_EQ(verdict.get_result().verified_recipient_resolutions.count(intruder), 0U);
    }
  }
}

}  // namespace jexobase::testing
