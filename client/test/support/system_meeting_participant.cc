#include "support/system_meeting_participant.h"

#include <gtest/gtest.h>

#include <utility>

#include "api/meeting_option_type.h"

namespace jexobase::testing {
namespace {

// Each device's media channel is its own: 7000 + its index at the hub.
constexpr std::uint64_t kFirstMediaSession = 7000;

}  // namespace

SystemMeetingParticipant::SystemMeetingParticipant(MeetingHub& hub, std::size_t index, UserID uid)
    : participant_(std::make_unique<FacadeHubParticipant>(hub, index, std::move(uid))),
      media_session_(kFirstMediaSession + index),
      loop_(MeetingHub::ParticipantAt(index).hardware_id, [this] {
        if (started_) participant_->Heartbeat();
      }) {
  loop_.Call([this] { participant_->host.AnswerOnMainLoop(); });
}

SystemMeetingParticipant::~SystemMeetingParticipant() {
  // The facade's Uninit runs on the host's thread, as a host's shut-down
  // does; the turn sees started_ cleared first.
  loop_.Call([this] {
    started_ = false;
    participant_->host.jexobase().Uninit();
  });
  loop_.Stop();
}

void SystemMeetingParticipant::Enter(MeetingParticipant const& leader) {
  loop_.Call([&] {
    participant_->Start();
    if (::testing::Test::HasFatalFailure()) return;
    started_ = true;
    IMeeting& meeting = participant_->meeting();
    media_ = meeting.GetE2EEMeetingCrypto();
    meeting.Join(participant_->app.me);
    meeting.SetOption(MeetingOptionType_RATCHET, true);
    meeting.InitiateMCMCryptoSession(media_session_);
    meeting.SetLeader(leader);
  });
  ASSERT_TRUE(started_) << participant_->app.me.printf() << " did not start";
}

std::vector<std::uint32_t> SystemMeetingParticipant::rotations() const {
  std::vector<std::uint32_t> told;
  for (auto const& call : participant_->app.log().Calls("OnKeyRotation")) {
    told.push_back(call.As<std::pair<std::uint32_t, std::uint64_t>>().first);
  }
  return told;
}

std::string SystemMeetingParticipant::leaderCode() {
  auto const code = Call([](IMeeting& m) { return m.GetMeetingLeaderSecurityCode(); });
  return code.is_result() ? code.get_result() : "error: " + code.get_error().printf();
}

std::size_t SystemMeetingParticipant::logged(std::string const& text) const {
  std::size_t count = 0;
  for (auto const& entry : participant_->host.lines().entries()) {
    if (entry.line.find(text) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace jexobase::testing
