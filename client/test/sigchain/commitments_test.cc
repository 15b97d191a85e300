// Commitments to preimages, the e-mail records of user links, and the time
// of inner links.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/client_exception.h"
#include "core/hex.h"
#include "link_fixtures.h"
#include "raradiver/v1/adn_links.pb.h"
#include "raradiver/v1/chain_preimages.pb.h"
#include "raradiver/v1/device_email_details.pb.h"
#include "raradiver/v1/email_links.pb.h"
#include "raradiver/v1/membership_links.pb.h"
#include "sigchain/commitment.h"
#include "sigchain/email_details_checks.h"
#include "sigchain/inner_link_time.h"
#include "support/internal_error_matchers.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using sigchain_utils::assert_inner_link_time;
using sigchain_utils::check_commitment;
using sigchain_utils::check_email_details;
using sigchain_utils::check_email_details_commitments;
using sigchain_utils::make_commitment;
using sigchain_utils::make_commitment_from_filled;
using testing_util::ThrowsInternalError;

v1::Seqno SeqnoOf(uint64_t n) {
  v1::Seqno s;
  s.set_seqno(n);
  return s;
}

v1::DeviceNamePreimage DeviceName(const std::string& name) {
  v1::DeviceNamePreimage preimage;
  preimage.mutable_value()->set_name(name);
  preimage.mutable_value()->mutable_version()->set_version(1);
  return preimage;
}

TEST(CommitmentTest, MatchesTheForgedCommitments) {
  v1::DeviceNamePreimage device = DeviceName("laptop");
  const v1::Commitment forged = ForgeCommitment(device, FixedEntropy(0x11));
  v1::Commitment made;
  make_commitment_from_filled(device, made);
  EXPECT_EQ(made.commitment_bytes(), forged.commitment_bytes());
  EXPECT_NO_THROW(check_commitment(forged, &device, SeqnoOf(1), "device_name"));

  v1::EntityForEmailChainPreimage entity;
  entity.mutable_value()->mutable_user()->set_uid("u1");
  const v1::Commitment entity_commitment = ForgeCommitment(entity, FixedEntropy(0x22));
  EXPECT_NO_THROW(check_commitment(entity_commitment, &entity, SeqnoOf(2), "entity"));

  // Empty entropy is an HMAC key like any other; an absent value commits to
  // its default instance.
  v1::MemberForMembershipChainPreimage member;
  const v1::Commitment empty_key = ForgeCommitment(member, "");
  make_commitment_from_filled(member, made);
  EXPECT_EQ(made.commitment_bytes(), empty_key.commitment_bytes());
  EXPECT_NO_THROW(check_commitment(empty_key, &member, SeqnoOf(3), "member"));
}

TEST(CommitmentTest, OnlyTheExactThirtyTwoBytesMatch) {
  v1::DeviceNamePreimage device = DeviceName("phone");
  const v1::Commitment good = ForgeCommitment(device, FixedEntropy(0x33));
  const std::string& bytes = good.commitment_bytes();
  const std::string value_digest = AsString(WoofDigest(device.value()));
  for (const std::string& wrong : {bytes.substr(0, 31), bytes + "x", std::string(),
                                   bytes.substr(0, 31) + static_cast<char>(bytes[31] ^ 1)}) {
    v1::Commitment commitment;
    commitment.set_commitment_bytes(wrong);
    EXPECT_THAT(
        [&] { check_commitment(commitment, &device, SeqnoOf(4), "device_name"); },
        ThrowsInternalError<ClientException>(
            20004, 0,
            "check_commitment: invalid commitment for device_name at seqno 4: " +
                hexEncodeUnchecked(wrong) + " != commit(" + hexEncodeUnchecked(FixedEntropy(0x33)) +
                ", " + hexEncodeUnchecked(value_digest) + ")"));
  }
  // Other entropy, other value.
  v1::DeviceNamePreimage other = device;
  other.mutable_entropy()->set_entropy_bytes(FixedEntropy(0x34));
  EXPECT_THROW(check_commitment(good, &other, SeqnoOf(4), "device_name"), ClientException);
  other = device;
  other.mutable_value()->set_name("Phone");
  EXPECT_THROW(check_commitment(good, &other, SeqnoOf(4), "device_name"), ClientException);
}

TEST(CommitmentTest, FreshEntropyEachTime) {
  v1::AccountMemberDetailsPreimage details;
  details.mutable_value()->mutable_account_id()->set_id("acct");
  v1::Commitment first;
  make_commitment(details, first);
  const v1::AccountMemberDetailsPreimage first_preimage = details;
  v1::Commitment second;
  make_commitment(details, second);
  EXPECT_EQ(details.entropy().entropy_bytes().size(), 32u);
  EXPECT_NE(first.commitment_bytes(), second.commitment_bytes());
  EXPECT_NO_THROW(check_commitment(first, &first_preimage, SeqnoOf(1), "amd"));
  EXPECT_NO_THROW(check_commitment(second, &details, SeqnoOf(1), "amd"));
  EXPECT_EQ(second.commitment_bytes(),
            ForgeCommitment(details, details.entropy().entropy_bytes()).commitment_bytes());
}

struct EmailRecords {
  google::protobuf::RepeatedPtrField<v1::Commitment> commitments;
  google::protobuf::RepeatedPtrField<v1::EmailDetailsPreimage> preimages;

  // Commits to the record with its address as given; the preimage carries
  // `sent_address` (what the server sends may differ in case and blanks).
  void Add(const std::string& address, uint64_t seqno, const std::string& sent_address,
           uint8_t entropy) {
    v1::EmailDetailsPreimage preimage;
    preimage.mutable_value()->set_email(address);
    preimage.mutable_value()->mutable_email_sigchain_seqno()->set_seqno(seqno);
    *commitments.Add() = ForgeCommitment(preimage, FixedEntropy(entropy));
    preimage.mutable_value()->set_email(sent_address);
    *preimages.Add() = preimage;
  }

  void Check() const {
    check_email_details_commitments(SeqnoOf(5), "user_root", commitments, preimages);
  }
};

TEST(EmailDetailsCommitmentsTest, NormalisedRecordsVerify) {
  EmailRecords records;
  records.Add("alice@example.com", 3, " Alice@Example.com", 1);
  records.Add("bob@example.com", 4, "bob@example.com", 2);
  EXPECT_NO_THROW(records.Check());

  // The commitment is over the normalised address.
  EmailRecords raw;
  raw.Add(" Alice@Example.com", 3, " Alice@Example.com", 1);
  EXPECT_THROW(raw.Check(), ClientException);
}

TEST(EmailDetailsCommitmentsTest, CountsAndMissingPreimages) {
  EmailRecords records;
  records.Add("a@x", 1, "a@x", 1);
  records.Add("b@x", 1, "b@x", 2);
  records.Add("c@x", 1, "c@x", 3);
  // Without preimages nothing is checked, whatever the commitments.
  EmailRecords hidden;
  hidden.commitments = records.commitments;
  hidden.commitments.Mutable(1)->set_commitment_bytes("junk");
  EXPECT_NO_THROW(hidden.Check());

  EmailRecords two_of_three = records;
  two_of_three.preimages.RemoveLast();
  EXPECT_THAT([&] { two_of_three.Check(); },
              ThrowsInternalError<ClientException>(
                  20004, 0,
                  "check_email_details_commitments: unexpected commitment count: expected 2 "
                  "email_details commitments in user_root link, found 3"));

  // A preimage without value is neither verified nor compared.
  EmailRecords partial;
  partial.Add("a@x", 1, "a@x", 1);
  partial.Add("b@x", 1, "b@x", 2);
  partial.preimages.Mutable(0)->clear_value();
  partial.commitments.Mutable(0)->set_commitment_bytes("not checked");
  EXPECT_NO_THROW(partial.Check());
  partial.commitments.Mutable(1)->set_commitment_bytes("checked");
  EXPECT_THROW(partial.Check(), ClientException);

  EmailRecords empty_commitment = records;
  empty_commitment.commitments.Mutable(2)->clear_commitment_bytes();
  EXPECT_THAT([&] { empty_commitment.Check(); },
              ThrowsInternalError<ClientException>(
                  20004, 0,
                  "check_email_details_commitments: expected email_details commitment at index 2 "
                  "in user_root link (got empty commitment)"));
}

TEST(EmailDetailsCommitmentsTest, NormalisedDuplicatesAreRefused) {
  EmailRecords records;
  records.Add("carol@example.com", 1, "carol@example.com", 1);
  records.Add("carol@example.com", 2, "  CAROL@example.com\t", 2);
  EXPECT_THAT([&] { records.Check(); },
              ThrowsInternalError<ClientException>(20004, 0,
                                                   "check_email_details_commitments: duplicated "
                                                   "email preimage at index1 in user_root link "));
}

TEST(EmailDetailsCommitmentsTest, RecordChecksRunAfterTheCommitment) {
  EmailRecords zero_seqno;
  zero_seqno.Add("dan@example.com", 0, "dan@example.com", 1);
  EXPECT_THAT(
      [&] { zero_seqno.Check(); },
      ThrowsInternalError<ClientException>(
          20004, 0,
          "check_email_details: unexpected email_details[0].email_sigchain_seqno value: 0"));
}

TEST(EmailDetailsTest, AddressAndSeqno) {
  const std::string local(256 - 2, 'a');
  const struct {
    std::string address;
    uint64_t seqno;
    std::string error;
  } kCases[] = {
      {local + "@x", 1, ""},
      {local + "@xy", 1, "check_email_details: email at index 3 is too long"},
      {"", 1, "check_email_details: unexpected email_details[3].email empty value"},
      {"   ", 1, "check_email_details: unexpected email_details[3].email empty value"},
      {"e@x", 0, "check_email_details: unexpected email_details[3].email_sigchain_seqno value: 0"},
      {"", 0, "check_email_details: unexpected email_details[3].email empty value"},
  };
  for (const auto& c : kCases) {
    const NormalEmailDetails details(c.address, c.seqno);
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_email_details(3, details));
    } else {
      EXPECT_THAT([&] { check_email_details(3, details); },
                  ThrowsInternalError<ClientException>(20004, 0, c.error))
          << c.address.size();
    }
  }
}

TEST(InnerLinkTimeTest, TimeMustBeNonZero) {
  v1::AccountInnerLinkBase base;
  const std::string message =
      "assert_inner_link_time: time cannot be empty in link ACCOUNT_SETTINGS @ seqno 6";
  EXPECT_THAT([&] { assert_inner_link_time(base, SeqnoOf(6), LinkType::ACCOUNT_SETTINGS); },
              ThrowsInternalError<ClientException>(20004, 0, message));
  base.mutable_time();
  EXPECT_THAT([&] { assert_inner_link_time(base, SeqnoOf(6), LinkType::ACCOUNT_SETTINGS); },
              ThrowsInternalError<ClientException>(20004, 0, message));
  base.mutable_time()->set_time(0);
  EXPECT_THROW(assert_inner_link_time(base, SeqnoOf(6), LinkType::ACCOUNT_SETTINGS),
               ClientException);
  base.mutable_time()->set_time(-1);
  EXPECT_NO_THROW(assert_inner_link_time(base, SeqnoOf(6), LinkType::ACCOUNT_SETTINGS));

  v1::MembershipInnerLinkBase membership;
  membership.mutable_time()->set_time(1);
  EXPECT_NO_THROW(assert_inner_link_time(membership, SeqnoOf(1), LinkType::MEMBERSHIP_ROOT));
  EXPECT_THROW(assert_inner_link_time(v1::EmailInnerLinkBase(), SeqnoOf(1), LinkType::EMAIL_ROOT),
               ClientException);
  EXPECT_THROW(assert_inner_link_time(v1::ADNInnerLinkBase(), SeqnoOf(1), LinkType::ADN_ROOT),
               ClientException);
}

}  // namespace
}  // namespace jexobase::testing
