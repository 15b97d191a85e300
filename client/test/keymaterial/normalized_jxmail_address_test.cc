/*
 * Checks the strict address type, which trims, lower-cases and drops a plus tag, or throws a
 * ClientException naming the rule that was broken. Two tables cover accepted and refused input.
 * The remaining tests cover equality, hashing and ordering, on which use as a container key
 * depends.
 */
#include "keymaterial/email/normalized_jxmail_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/client_exception.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using testing_util::ThrowsInternalError;

// The tag runs from the first plus to the @, so "a+b+c@host" becomes "a@host". A plus in the
// domain is kept. The empty string is accepted and stays empty.
TEST(NormalizedJxmailAddressTest, Normalises) {
  const struct {
    std::string input;
    std::string normalised;
  } cases[] = {
      {"", ""},
      {" Alice+Promo@Host ", "alice@host"},
      {"a+b+c@host", "a@host"},
      {"A+@Host", "a@host"},
      {"a@b+c", "a@b+c"},
      {"\t\r\nBob@Example.COM\v\f", "bob@example.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizedJxmailAddress(c.input).ToString(), c.normalised) << "'" << c.input << "'";
  }
}

TEST(NormalizedJxmailAddressTest, RefusesMalformedAddresses) {
  // The messages show how far the input had got. The start and end check quotes "Alice@" trimmed
  // but with its capital, while the domain check quotes "b@c" already in lower case.
  const std::string kCharacter = "', only printable ascii characters can be used";
  // Three spaces are refused although the empty string is accepted, so the empty case is decided
  // before trimming. The entry with a zero byte gives its length of 7, because a plain literal
  // would end at that byte.
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"   ", "email:  must contain exactly one @"},
      {"alice", "email: alice must contain exactly one @"},
      {"+alice@host",
       "cannot normalize wrongly formatted email'+alice@host', invalid start or end char"},
      {"@host", "cannot normalize wrongly formatted email'@host', invalid start or end char"},
      {"alice@", "cannot normalize wrongly formatted email'alice@', invalid start or end char"},
      {" Alice@ ", "cannot normalize wrongly formatted email'Alice@', invalid start or end char"},
      {"a@b@c", "domain: b@c must must not contain @"},
      {"A@B@C", "domain: b@c must must not contain @"},
      {"a b@host", "invalid character in email 'a b@host" + kCharacter},
      {"a\tb@host", "invalid character in email 'a\tb@host" + kCharacter},
      {std::string("a\x01@host"), "invalid character in email 'a\x01@host" + kCharacter},
      {"a\x7f@host", "invalid character in email 'a\x7f@host" + kCharacter},
      {"\xc3\xa9@host", "invalid character in email '\xc3\xa9@host" + kCharacter},
      {std::string("a\0@host", 7),
       "invalid character in email '" + std::string("a\0@host", 7) + kCharacter},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { NormalizedJxmailAddress{c.input}; },
                ThrowsInternalError<ClientException>(12001, 0, c.message))
        << "'" << c.input << "'";
  }
}

// Equal addresses must hash alike, or a lookup in an unordered container would miss another
// spelling of the same mailbox.
TEST(NormalizedJxmailAddressTest, SpellingsOfOneMailboxAreEqualAndHashAlike) {
  const NormalizedJxmailAddress plain("alice@host");
  const std::hash<NormalizedJxmailAddress> hash;
  for (const char* spelling :
       {"Alice@HOST", " alice@host\t", "alice+promo@host", " ALICE+x+y@Host "}) {
    const NormalizedJxmailAddress address(spelling);
    EXPECT_EQ(address, plain) << spelling;
    // Inequality is an operator of its own to the caller, so it is checked apart from equality.
    EXPECT_FALSE(address != plain) << spelling;
    EXPECT_EQ(hash(address), hash(plain)) << spelling;
  }
}

// Ordered containers need a strict order: if a sorts before b then b must not sort before a, and
// nothing sorts before itself.
TEST(NormalizedJxmailAddressTest, OrdersByteWise) {
  const NormalizedJxmailAddress a("alice@host");
  const NormalizedJxmailAddress b("alice@hosts");
  const NormalizedJxmailAddress c("bob@a");
  EXPECT_NE(a, b);
  // A proper prefix sorts first.
  EXPECT_LT(a, b);
  EXPECT_FALSE(b < a);
  EXPECT_LT(b, c);
  EXPECT_FALSE(a < a);
}

}  // namespace
}  // namespace jexobase
