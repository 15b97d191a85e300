// Red team: whoever stores the sender's copy rewrites its recipient boxes
// and recomputes every commitment the copy's own fields let it recompute.
// The copy then either refuses to open or tells no more than the genuine
// copy: never a stronger status, never an address the writer did not send
// to.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/email_verification.h"
#include "email/box_associated_data.h"
#include "email/piece_decrypter.h"
#include "email/test_manifest_builder.h"
#include "email/test_manifest_opening.h"

namespace jexobase::jxmail::manifest_test {
namespace {

using Transport = email_crypto::ManifestCiphertextTransport;
using Box = email_crypto::RecipientBoxes_RecipientBox;
using Boxes = google::protobuf::RepeatedPtrField<Box>;

constexpr const char* kOutside = "carol@outside.example";
constexpr const char* kIntruder = "z@example.com";

int IndexOf(const Boxes& boxes, const std::string& address) {
  for (int i = 0; i < boxes.size(); ++i) {
    if (boxes.Get(i).recipient_email_address().email() == address) return i;
  }
  throw std::logic_error("no box for " + address);
}

void Retype(Box& box, EntityType type) {
  box.mutable_recipient_id()->set_entity_type(static_cast<uint32_t>(type));
}

struct Tamper {
  std::string name;
  std::function<void(Boxes&)> edit;
};

const std::vector<Tamper>& Tampers() {
  static const std::vector<Tamper> tampers{
      {"the outside box dropped",
       [](Boxes& boxes) { boxes.DeleteSubrange(IndexOf(boxes, kOutside), 1); }},
      {"bob's box dropped", [](Boxes& boxes) { boxes.DeleteSubrange(IndexOf(boxes, kReader), 1); }},
      {"bob's box dropped and a keyed box added",
       [](Boxes& boxes) {
         Box added = boxes.Get(IndexOf(boxes, kReader));
         added.mutable_recipient_id()->set_id(kIntruder);
         added.mutable_recipient_email_address()->set_email(kIntruder);
         boxes.DeleteSubrange(IndexOf(boxes, kReader), 1);
         *boxes.Add() = added;
       }},
      {"the outside box retyped end to end",
       [](Boxes& boxes) {
         Retype(*boxes.Mutable(IndexOf(boxes, kOutside)), EntityType::E2E_USER);
       }},
      {"the outside box made keyless",
       [](Boxes& boxes) {
         Box& box = *boxes.Mutable(IndexOf(boxes, kOutside));
         box.clear_recipient_public_encryption_key();
         box.clear_sealed_key_box();
       }},
      {"the boxes reversed",
       [](Boxes& boxes) {
         for (int i = 0, j = boxes.size() - 1; i < j; ++i, --j) boxes.SwapElements(i, j);
       }},
      {"an end-to-end twin of the outside box first",
       [](Boxes& boxes) {
         Box twin = boxes.Get(IndexOf(boxes, kOutside));
         Retype(twin, EntityType::E2E_USER);
         *boxes.Add() = twin;
         for (int i = boxes.size() - 1; i > 0; --i) boxes.SwapElements(i, i - 1);
       }},
      {"bob's box repeated",
       [](Boxes& boxes) { *boxes.Add() = boxes.Get(IndexOf(boxes, kReader)); }},
  };
  return tampers;
}

int Strength(EmailE2EEStatus status) { return status == EmailE2EEStatus::IS_E2EE ? 1 : 0; }

std::string FlagText(const std::optional<bool>& flag) {
  return flag ? (*flag ? "flag true" : "flag false") : "flag absent";
}

class SentCopyTamperTest : public ::testing::Test {
 protected:
  SentCopyTamperTest()
      : readers_(Readers()),
        alice_(builder_.Users().WithSecrets(kSigner)),
        bob_public_(readers_.Public(kReader)) {}

  std::vector<TestRecipient> Recipients(bool with_outside) const {
    std::vector<TestRecipient> recipients{OpenableBy(builder_.Users().Public(kSigner)),
                                          OpenableBy(bob_public_)};
    if (with_outside) recipients.push_back({kOutside, EntityType::EXTERNAL});
    return recipients;
  }

  EmailVerification Verdict(const Transport& transport) {
    return Open(builder_, transport, alice_, {MailboxType::SENT})->VerificationStatus();
  }

  // What alice's reading of `transport` tells; nothing when it is refused.
  std::optional<EmailVerification> Told(const Transport& transport,
                                        const Reading& reading = {MailboxType::SENT}) {
    try {
      return Open(builder_, transport, alice_, reading)->VerificationStatus();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  testing::SimulatedEmailUsers readers_;
  TestManifestBuilder builder_;
  EmailEntityWithSecrets alice_;
  EmailEntity bob_public_;
};

// Below version 21 the copy's recipient commitment is keyed by one of its
// own fields: the boxes prove nothing, so nothing is told of them and only
// the writer's signed flag can make the copy end to end.
TEST_F(SentCopyTamperTest, AnUnboundCopyTakesItsStatusFromTheWritersFlagAlone) {
  struct Row {
    uint64_t version;
    std::optional<bool> flag;
    bool with_outside;
    EmailE2EEStatus expected;
    bool lists_recipients;
  };
  const std::vector<Row> rows{
      {20, true, false, EmailE2EEStatus::IS_E2EE, false},
      {20, std::nullopt, false, EmailE2EEStatus::NOT_E2EE, false},
      {20, false, false, EmailE2EEStatus::NOT_E2EE, false},
      {20, std::nullopt, true, EmailE2EEStatus::NOT_E2EE, false},
      {21, std::nullopt, false, EmailE2EEStatus::IS_E2EE, true},
      {21, std::nullopt, true, EmailE2EEStatus::NOT_E2EE, true},
      {22, std::nullopt, false, EmailE2EEStatus::IS_E2EE, true},
      {22, std::nullopt, true, EmailE2EEStatus::NOT_E2EE, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("version " + std::to_string(row.version) + ", " + FlagText(row.flag) +
                 (row.with_outside ? ", with the outside recipient" : ""));
    builder_.Version(row.version).Recipients(Recipients(row.with_outside)).EndToEndFlag(row.flag);
    const EmailVerification verdict = Verdict(builder_.Build());
    EXPECT_EQ(verdict.e2ee_status, row.expected);
    EXPECT_EQ(verdict.verified_recipient_resolutions.empty(), !row.lists_recipients);
  }
}

TEST_F(SentCopyTamperTest, NoRewriteOfTheBoxesTellsMoreThanTheGenuineCopy) {
  for (uint64_t version : {20u, 21u, 22u}) {
    for (const std::optional<bool>& flag : {std::optional<bool>(true), std::optional<bool>()}) {
      builder_.Version(version).Recipients(Recipients(true)).EndToEndFlag(flag);
      const Transport genuine = builder_.Build();
      const EmailVerification genuine_verdict = Verdict(genuine);
      for (const Tamper& tamper : Tampers()) {
        SCOPED_TRACE("version " + std::to_string(version) + ", " + FlagText(flag) + ", " +
                     tamper.name);
        Transport tampered = genuine;
        tamper.edit(*tampered.mutable_recipient_boxes()->mutable_boxes());
        if (version < 21) RecomputeRecipientCommitment(tampered);
        const std::optional<EmailVerification> verdict = Told(tampered);
        if (!verdict) continue;  // refused: nothing told
        EXPECT_LE(Strength(verdict->e2ee_status), Strength(genuine_verdict.e2ee_status));
        const auto& genuinely_told = genuine_verdict.verified_recipient_resolutions;
        for (const auto& [address, resolution] : verdict->verified_recipient_resolutions) {
          const auto told = genuinely_told.find(address);
          EXPECT_TRUE(told != genuinely_told.end() &&
                      told->second.entity_type == resolution.entity_type)
              << address << " is told as the genuine copy does not tell it";
        }
      }
    }
  }
}

// The mailbox a copy is opened as is the folder the mail server filed it
// in. Filed in the inbox, the sender's own copy without the writer's flag
// skips the commitment check; below version 21 it then read as end to end
// though it went to an outside recipient, and so did a signed version with
// a box dropped (nothing checked the boxes there) or its commitment key
// stripped as well. Opened by its own sender, such a copy is no stronger
// than the same copy as sent, and names no recipient that copy does not.
TEST_F(SentCopyTamperTest, ASendersCopyFiledInTheInboxIsNoStrongerThanAsSent) {
  struct Row {
    std::string name;
    std::function<void(Transport&)> edit;
  };
  const std::vector<Row> rows{
      {"as stored", [](Transport&) {}},
      {"the outside box dropped",
       [](Transport& copy) {
         Boxes& boxes = *copy.mutable_recipient_boxes()->mutable_boxes();
         boxes.DeleteSubrange(IndexOf(boxes, kOutside), 1);
         if (copy.manifest_version() < 21) RecomputeRecipientCommitment(copy);
       }},
      {"the outside box retyped end to end",
       [](Transport& copy) {
         Boxes& boxes = *copy.mutable_recipient_boxes()->mutable_boxes();
         Retype(*boxes.Mutable(IndexOf(boxes, kOutside)), EntityType::E2E_USER);
       }},
      {"its commitment key stripped",
       [](Transport& copy) { copy.clear_recipient_commitment_key(); }},
  };
  for (uint64_t version : {20u, 21u, 22u}) {
    builder_.Version(version).Recipients(Recipients(true)).EndToEndFlag(std::nullopt);
    const Transport genuine = builder_.Build();
    const EmailVerification as_sent = Verdict(genuine);
    ASSERT_EQ(as_sent.e2ee_status, EmailE2EEStatus::NOT_E2EE);
    for (const Row& row : rows) {
      for (MailboxType mailbox : {MailboxType::INCOMING, MailboxType::NONE}) {
        SCOPED_TRACE("version " + std::to_string(version) + ", " + row.name + ", mailbox " +
                     std::to_string(static_cast<int>(mailbox)));
        Transport copy = genuine;
        row.edit(copy);
        const std::optional<EmailVerification> verdict = Told(copy, {mailbox});
        if (!verdict) continue;  // refused: nothing told
        EXPECT_EQ(verdict->e2ee_status, EmailE2EEStatus::NOT_E2EE);
        for (const auto& [address, resolution] : verdict->verified_recipient_resolutions) {
          EXPECT_TRUE(as_sent.verified_recipient_resolutions.contains(address)) << address;
        }
      }
    }
  }
}

// The recomputation is what the storer can do: unedited, the copy still
// opens, so the table above shows the check, not a broken fixture.
TEST_F(SentCopyTamperTest, ARecomputedCommitmentOfAnUneditedCopyStillOpens) {
  builder_.Version(20).Recipients(Recipients(true));
  Transport copy = builder_.Build();
  const std::string original = copy.recipient_commitment().hash();
  RecomputeRecipientCommitment(copy);
  EXPECT_EQ(copy.recipient_commitment().hash(), original);
  EXPECT_NO_THROW(Verdict(copy));
}

// Red team: the mail server files the writer's own version-20 copy (to bob
// and an outside recipient, without the flag) in her inbox, or strips the
// field that keys its recipient commitment, as a recipient's copy has it.
// Whatever mailbox it is opened from, the writer's own copy tells no more
// than it does as sent.
TEST_F(SentCopyTamperTest, TheWritersOwnUnboundCopyTellsNoMoreFromAnotherMailbox) {
  builder_.Version(20).Recipients(Recipients(true)).EndToEndFlag(std::nullopt);
  const Transport sent = builder_.Build();
  const EmailVerification as_sent = Verdict(sent);
  ASSERT_EQ(as_sent.e2ee_status, EmailE2EEStatus::NOT_E2EE);
  Transport stripped = sent;
  stripped.clear_recipient_commitment_key();
  for (const MailboxType mailbox :
       {MailboxType::INCOMING, MailboxType::OUTGOING, MailboxType::NONE}) {
    for (const Transport* copy : {&sent, static_cast<const Transport*>(&stripped)}) {
      SCOPED_TRACE("mailbox " + std::to_string(static_cast<uint32_t>(mailbox)) +
                   (copy == &stripped ? ", commitment key stripped" : ""));
      const std::optional<EmailVerification> verdict = Told(*copy, {mailbox});
      if (!verdict) continue;  // refused: nothing told
      EXPECT_LE(Strength(verdict->e2ee_status), Strength(as_sent.e2ee_status));
    }
  }
}

// Red team: the storer rewrites the blind-copy header of the writer's copy
// and recomputes the BCC commitment under the key the copy carries (and,
// below version 21, the recipient commitment over it). No version tells
// more than the genuine copy.
TEST_F(SentCopyTamperTest, ARewrittenBccHeaderTellsNoMoreThanTheGenuineCopy) {
  for (uint64_t version : {20u, 21u, 22u}) {
    for (const std::optional<bool>& flag : {std::optional<bool>(true), std::optional<bool>()}) {
      for (const char* header : {"", "z@example.com"}) {
        SCOPED_TRACE("version " + std::to_string(version) + ", " + FlagText(flag) + ", header '" +
                     header + "'");
        builder_.Version(version)
            .Recipients(Recipients(true))
            .EndToEndFlag(flag)
            .BccHeader(kOutside);
        const Transport genuine = builder_.Build();
        const EmailVerification genuine_verdict = Verdict(genuine);
        Transport tampered = genuine;
        const std::string& key = tampered.bcc_commitment_key();
        unsigned char mac[SHA256_DIGEST_LENGTH];
        unsigned int mac_size = sizeof(mac);
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(header), std::strlen(header), mac, &mac_size);
        tampered.mutable_bcc_commitment()->set_hash(
            std::string(reinterpret_cast<const char*>(mac), mac_size));
        if (version < 21) RecomputeRecipientCommitment(tampered);
        builder_.BccHeader(header);
        const std::optional<EmailVerification> verdict = Told(tampered);
        if (!verdict) continue;  // refused: nothing told
        EXPECT_LE(Strength(verdict->e2ee_status), Strength(genuine_verdict.e2ee_status));
        for (const auto& [address, resolution] : verdict->verified_recipient_resolutions) {
          EXPECT_TRUE(genuine_verdict.verified_recipient_resolutions.contains(address)) << address;
        }
      }
    }
  }
}

// Red team: with the mail server, the key server answers the From address
// of the writer's own version-20 copy with nothing, or with an entity that
// is not her, so that the copy no longer reads as hers. Opened as sent, it
// tells no more than it does when her address resolves to her.
TEST_F(SentCopyTamperTest, TheWritersUnboundCopyTellsNoMoreWhenHerAddressResolvesElsewhere) {
  builder_.Version(20).Recipients(Recipients(true)).EndToEndFlag(std::nullopt);
  const Transport sent = builder_.Build();
  const EmailVerification as_sent = Verdict(sent);
  ASSERT_EQ(as_sent.e2ee_status, EmailE2EEStatus::NOT_E2EE);
  const std::vector<std::vector<EmailEntity>> resolutions{
      {}, {TestEntity(kSigner, EntityType::EXTERNAL)}, {TestEntity(kSigner)}};
  for (size_t i = 0; i < resolutions.size(); ++i) {
    SCOPED_TRACE("resolution " + std::to_string(i));
    const std::optional<EmailVerification> verdict =
        Told(sent, {MailboxType::SENT, resolutions[i]});
    if (!verdict) continue;  // refused: nothing told
    EXPECT_LE(Strength(verdict->e2ee_status), Strength(as_sent.e2ee_status));
  }
}

}  // namespace
}  // namespace jexobase::jxmail::manifest_test
