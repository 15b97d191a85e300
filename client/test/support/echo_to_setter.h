#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/i_bulletin_board_listener.h"
#include "api/meeting_desc.h"
#include "meeting/i_meeting_value_setter.h"
#include "runtime/message_version.h"

namespace jexobase::testing {

// Plays the meeting's part between a host and its meeting-value setter: every
// change the host reports reaches the setter without its version byte, as
// the meeting hands it on.
class EchoToSetter : public IBulletinBoardListener {
 public:
  EchoToSetter(IMeetingValueSetter& setter, std::shared_ptr<Context> ctx, MeetingDesc desc)
      : setter_(setter), ctx_(std::move(ctx)), desc_(std::move(desc)) {}

  void OnMeetingValueChanged(std::string const& key,
                             std::vector<std::uint8_t> const& value) override {
    setter_.OnMeetingValueChanged(ctx_, desc_, key, checkAndStripVersion(value));
  }

 private:
  IMeetingValueSetter& setter_;
  std::shared_ptr<Context> ctx_;
  MeetingDesc desc_;
};

}  // namespace jexobase::testing
