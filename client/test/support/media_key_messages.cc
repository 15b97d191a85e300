/*
 * Gathers two lists of generations from the app's call log, those told and those sent, and
 * compares them whole, so a missing, repeated or reordered message fails.
 */
#include "support/media_key_messages.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "client/meeting_crypto.pb.h"
#include "support/freed_secret_watch.h"

namespace jexobase::testing {

void ExpectMediaKeysFollowRotations(FakeMeetingApp const& app, std::uint64_t session,
                                    std::string const& meeting_id) {
  std::vector<std::uint32_t> told;
  for (auto const& call : app.log().Calls("OnKeyRotation")) {
    told.push_back(call.As<std::pair<std::uint32_t, std::uint64_t>>().first);
  }
  // The messages carry the meeting's keys: the host's copies.
  const testing_util::HostSide host;
  std::vector<std::uint32_t> sent;
  for (auto const& call : app.log().Calls("SendMCMCryptoSessionMessage")) {
    auto const& [channel, bytes] = call.As<std::pair<std::uint64_t, std::string>>();
    EXPECT_EQ(channel, session);
    client::MeetingCryptoMessage message;
    // A message that does not parse ends the check here, before the lists are compared.
    ASSERT_TRUE(message.ParseFromString(bytes));
    EXPECT_EQ(message.e2ee_mk().meeting_id(), meeting_id);
    sent.push_back(message.e2ee_mk().generation());
  }
  // Two empty lists would be equal, so without this a meeting with no rotation would pass.
  EXPECT_FALSE(told.empty());
  EXPECT_EQ(sent, told);
}

}  // namespace jexobase::testing
