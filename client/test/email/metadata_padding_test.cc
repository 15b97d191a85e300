// Metadata padding: the block padding of RFC 5652 section 6.3 with k = 16,
// and the refusals of the unpadding in the order it checks.

#include "email/metadata_padding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/client_exception.h"
#include "support/internal_error_matchers.h"

namespace jexobase::jxmail {
namespace {

using testing_util::ThrowsInternalError;

// RFC 5652 section 6.3: "the input shall be padded at the trailing end with
// k-(lth mod k) octets all having value k-(lth mod k), where lth is the
// length of the input", written here from that sentence alone.
std::string Rfc5652Pad(const std::string& input) {
  constexpr size_t k = 16;
  const size_t count = k - input.size() % k;
  return input + std::string(count, static_cast<char>(count));
}

TEST(MetadataPaddingTest, PadsAsTheRfcAndUnpadsBack) {
  EXPECT_EQ(pad_metadata(""), std::string(16, '\x10'));
  EXPECT_EQ(pad_metadata(std::string(15, 'a')), std::string(15, 'a') + '\x01');
  for (size_t length = 0; length <= 48; ++length) {
    std::string input(length, 'x');
    for (size_t i = 0; i < length; ++i) input[i] = static_cast<char>(i * 37);
    const std::string padded = pad_metadata(input);
    EXPECT_EQ(padded, Rfc5652Pad(input)) << length;
    EXPECT_EQ(unpad_metadata(padded), input) << length;
  }
}

TEST(MetadataPaddingTest, UnpadRefusesWhatPaddingCannotMake) {
  const std::string block(15, 'a');
  struct Case {
    std::string padded;
    std::string text;
  };
  const Case cases[] = {
      {"", "Cannot unpad empty payload"},
      // Also a wrong pad byte: the length is checked first.
      {std::string(17, '\x01'), "Payload wasn't padded to multiple of block size"},
      {block + '\x00', "Claimed pad amount is not allowed"},
      {block + '\x11', "Claimed pad amount is not allowed"},
      {std::string(16, '\x11'), "Claimed pad amount is not allowed"},
      {std::string(14, 'a') + "\x03\x02", "Incorrect padding"},
      {std::string(16, 'a') + std::string(12, 'b') + "\x04\x05\x04\x04", "Incorrect padding"},
      {std::string(1, '\x0f') + std::string(15, '\x10'), "Incorrect padding"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { unpad_metadata(c.padded); },
                ThrowsInternalError<ClientException>(1, 72, "unpad_metadata: " + c.text))
        << c.padded.size();
  }
}

}  // namespace
}  // namespace jexobase::jxmail
