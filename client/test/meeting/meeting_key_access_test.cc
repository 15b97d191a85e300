/*
 * Checks how a Meeting that has not joined hands out keys and reads them from messages. The
 * fixture wires a Meeting to a test user context and a fake app. One test expects the key getters
 * to throw; the others pass serialized MeetingCryptoMessage bytes to
 * ExtractMeetingKeyFromMCMMessage, which reports failure through its returned result and fills its
 * reference arguments only on success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "client/meeting_crypto.pb.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "facade/jexo_app_adapter.h"
#include "meeting/meeting.h"
#include "support/fake_meeting_app.h"
#include "support/held_meeting_object.h"
#include "support/internal_error_matchers.h"
#include "support/test_user_context.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAreArray;
using testing_util::ThrowsInternalError;

// A meeting that is made but not joined: what key access does before any
// component exists.
class MeetingKeyAccessTest : public ::testing::Test {
 protected:
  MeetingKeyAccessTest() {
    user_.gctx.setJa(&adapter_);
    meeting_ = std::make_unique<Meeting>(&user_.gctx, &app_, nullptr,
                                         MeetingDesc{"meeting-1", "uuid-1", MeetingType::MASTER});
  }

  // Order matters here: adapter_ and held_app_ are built from user_ and app_, and meeting_ comes
  // last so that it is destroyed before the objects it was given pointers to.
  TestUserContext user_;
  JexoAppAdapter adapter_{nullptr, nullptr, &user_.manager};
  FakeMeetingApp app_;
  HeldMeetingObject held_app_{user_.manager, app_};
  std::shared_ptr<Context> ctx_ = Context::NewMainThreadContext(Context::JB_MEETING);
  std::unique_ptr<Meeting> meeting_;
};

TEST_F(MeetingKeyAccessTest, KeyGettersBeforeJoinAreRetryableNotJoinedErrors) {
  // One matcher serves all three getters, so they have to agree on both numbers and the text.
  const auto not_joined = ThrowsInternalError<InternalError>(2, 186, "not joined");
  EXPECT_THAT([&] { meeting_->GetMeetingKey(ctx_, 256); }, not_joined);
  EXPECT_THAT([&] { meeting_->GetLatestMeetingKeyGeneration(); }, not_joined);
  EXPECT_THAT([&] { meeting_->GetPairwiseMeetingKey(ctx_, MeetingParticipant()); }, not_joined);
}

TEST_F(MeetingKeyAccessTest, ExtractsTheKeyOfAMeetingKeyCommand) {
  client::MeetingCryptoMessage message;
  auto* command = message.mutable_e2ee_mk();
  command->set_key(std::string(32, '\x5a'));
  // 257 and 2000 do not fit in a byte: cut to eight bits they would come out as 1 and 208.
  command->set_generation(257);
  command->set_delay_ms(2000);
  MeetingKey key;
  uint32_t generation = 0;
  uint64_t delay_ms = 0;
  const auto result = meeting_->ExtractMeetingKeyFromMCMMessage(ctx_, key, generation, delay_ms,
                                                                message.SerializeAsString());
  ASSERT_TRUE(result.is_result());
  EXPECT_EQ(key.key, std::vector<uint8_t>(32, 0x5a));
  EXPECT_EQ(generation, 257u);
  EXPECT_EQ(delay_ms, 2000u);
}

TEST_F(MeetingKeyAccessTest, OtherMessagesAreErrorsThatLeaveTheOutputsAlone) {
  client::MeetingCryptoMessage leave;
  // The mutable accessor alone marks the command as present, so these bytes parse but hold no
  // e2ee_mk.
  leave.mutable_leave_meeting();
  struct Case {
    const char* name;
    std::string message;
    int code;
    ::testing::Matcher<const std::string&> text;
  };
  // Three 0xff bytes fail to parse because each has the varint continuation bit set and the input
  // ends before the tag does.
  const Case cases[] = {
      {"another command", leave.SerializeAsString(), 1, "not a meeting key message"},
      {"not a message", std::string("\xff\xff\xff", 3), 6001,
       "internal error during ExtractMeetingKeyFromMCMMessage: parsing message error: "
       "client.MeetingCryptoMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nonzero starting values, so that clearing an output on failure would show up as well as
    // overwriting it.
    MeetingKey key{{1, 2, 3}};
    uint32_t generation = 7;
    uint64_t delay_ms = 9;
    const auto result =
        meeting_->ExtractMeetingKeyFromMCMMessage(ctx_, key, generation, delay_ms, c.message);
    ASSERT_FALSE(result.is_result());
    EXPECT_EQ(result.get_error().get_error_code(), c.code);
    EXPECT_THAT(result.get_error().get_error_msg(), c.text);
    EXPECT_THAT(key.key, ElementsAreArray({1, 2, 3}));
    EXPECT_EQ(generation, 7u);
    EXPECT_EQ(delay_ms, 9u);
  }
}

}  // namespace
}  // namespace jexobase::testing
