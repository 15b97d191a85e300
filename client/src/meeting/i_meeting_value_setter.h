#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "meeting/outbound_meeting_value.h"

namespace jexobase {

class Context;

// How every meeting component writes meeting values. The plain forms may
// wait for the host to report the write back; the Async forms never wait.
// The participant is passed on to the host and takes no part in matching.
class IMeetingValueSetter {
 public:
  virtual ~IMeetingValueSetter();

  virtual void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                               const MeetingParticipant& me, const std::string& key,
                               const std::vector<std::uint8_t>& value) = 0;
  virtual void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                               const MeetingParticipant& me, const std::string& key,
                               const std::vector<std::uint8_t>& value,
                               const std::vector<std::uint8_t>& old_value,
                               std::int64_t timeout_seconds) = 0;
  virtual void SetMeetingValues(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                const MeetingParticipant& me,
                                const std::vector<OutboundMeetingValue>& values) = 0;
  virtual void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                    const MeetingParticipant& me, const std::string& key,
                                    const std::vector<std::uint8_t>& value,
                                    const std::vector<std::uint8_t>& old_value) = 0;
  virtual void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                    const MeetingParticipant& me, const std::string& key,
                                    const std::vector<std::uint8_t>& value) = 0;
  virtual void SetMeetingValuesAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                     const MeetingParticipant& me,
                                     const std::vector<OutboundMeetingValue>& values) = 0;
  // Every change the host reports for the meeting, value without the
  // version byte.
  virtual void OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                     const std::string& key,
                                     const std::vector<std::uint8_t>& value) = 0;
  virtual void Shutdown() = 0;
  virtual bool IsShutdown() = 0;
};

}  // namespace jexobase
