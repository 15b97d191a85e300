/*
 * Searches the joined log text for pieces of a secret in several encodings, and takes a device key
 * apart into the pieces to search for.
 */
#include "support/logged_secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "client/device_key.pb.h"
#include "core/base64.h"
#include "core/hex.h"

namespace jexobase::testing {

namespace {
// A multiple of 3, so a full run encodes to 20 base64 characters without padding and can match
// inside the encoding of a longer text.
constexpr std::size_t kRun = 15;
constexpr std::size_t kPublicKeyTail = 32;
}  // namespace

std::string JoinedLines(const std::vector<const RecordingLogger*>& loggers) {
  std::string all;
  for (const RecordingLogger* logger : loggers) {
    for (const auto& entry : logger->entries()) all += entry.line + "\n";
  }
  return all;
}

void ExpectNotLogged(const std::string& logs, const std::string& secret) {
  // An empty secret would be found in any log and prove nothing.
  EXPECT_FALSE(secret.empty());
  const std::size_t length = std::min(kRun, secret.size());
  // Every offset is tried: a 32-byte secret gives 18 runs, at 0 to 17. Base64 works in groups of 3
  // bytes, so some of these runs line up with the groups however the secret was placed.
  for (std::size_t at = 0; at + length <= secret.size(); ++at) {
    const std::string run = secret.substr(at, length);
    for (const std::string& form :
         {run, hexEncodeUnchecked(run), base64::encode_standard(run), base64::encode_url(run)}) {
      EXPECT_THAT(logs, ::testing::Not(::testing::HasSubstr(form))) << "run at " << at;
    }
  }
}

std::vector<std::string> DeviceKeySecrets(const DeviceKey& key) {
  const std::vector<uint8_t> serialized = key.Serialize();
  client::DeviceKey record;
  EXPECT_TRUE(record.ParseFromArray(serialized.data(), static_cast<int>(serialized.size())));
  const std::string& signing = record.signing_private_key();
  return {signing.substr(0, signing.size() - kPublicKeyTail), record.encryption_private_key()};
}

}  // namespace jexobase::testing
