/*
 * Checks an email details record that trims and lower-cases its address whenever one comes in, by
 * constructor, by setter or inside a copied record. The other fields pass through unchanged, and
 * no address is refused.
 */
#include "keymaterial/email/normal_email_details.h"

#include <gtest/gtest.h>

namespace jexobase {
namespace {

// A plus tag stays in place: " Bob+X@Host " loses its outer spaces and capitals but keeps "+x".
TEST(NormalEmailDetailsTest, NormalisesTheAddressOnly) {
  const NormalEmailDetails details(" Bob+X@Host ", 7);
  EXPECT_EQ(details.GetEmail(), "bob+x@host");
  EXPECT_EQ(details.GetSeqno(), 7u);
  EXPECT_EQ(details.GetEmailDetails().email(), "bob+x@host");
  EXPECT_EQ(details.GetEmailDetails().email_sigchain_seqno().seqno(), 7u);

  const NormalEmailDetails empty;
  EXPECT_EQ(empty.GetEmail(), "");
  EXPECT_EQ(empty.GetSeqno(), 0u);
}

// The lighter rule never refuses: what the full address rules reject is
// only trimmed and lower-cased.
TEST(NormalEmailDetailsTest, NeverRefusesAnAddress) {
  // Only outer whitespace goes, so " a B@host\n" keeps its inner space. Bytes outside ASCII are
  // left alone: c3 89 is not lower-cased to c3 a9.
  const struct {
    std::string input;
    std::string stored;
  } cases[] = {
      {"   ", ""},        {"Alice", "alice"},          {"+Alice@Host", "+alice@host"},
      {"A@B@C", "a@b@c"}, {" a B@host\n", "a b@host"}, {"\xc3\x89@Host", "\xc3\x89@host"},
  };
  for (const auto& c : cases) {
    NormalEmailDetails details;
    details.SetEmail(c.input);
    EXPECT_EQ(details.GetEmail(), c.stored) << "'" << c.input << "'";
  }
}

TEST(NormalEmailDetailsTest, CopyOfARecordIsRenormalised) {
  raradiver::v1::EmailDetails record;
  record.set_email("\tAlice@Example.COM ");
  // This field has no part in normalising and shows that the rest of the record is copied along.
  record.mutable_email_assignment_type()->set_enum_value(2);
  NormalEmailDetails details(record);
  EXPECT_EQ(details.GetEmail(), "alice@example.com");
  EXPECT_EQ(details.GetSeqno(), 0u);
  EXPECT_EQ(details.GetEmailDetails().email_assignment_type().enum_value(), 2);
  // Normalising works on the copy; the caller's record keeps its spelling.
  EXPECT_EQ(record.email(), "\tAlice@Example.COM ");

  // The sequence number is set first so that a SetEmail which reset the record would be noticed.
  details.SetSeqno(9);
  details.SetEmail("X@Y");
  EXPECT_EQ(details.GetEmailDetails().email(), "x@y");
  EXPECT_EQ(details.GetSeqno(), 9u);
}

}  // namespace
}  // namespace jexobase
