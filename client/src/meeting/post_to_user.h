#pragma once

#include <memory>
#include <string>

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace jexobase {

class Context;
class IJexoMeetingApp;
class Manager;
struct MeetingDesc;
class MeetingParticipant;

// Queues `message` as one bulletin-board item of `category` from `author` to
// `recipient` alone; the host receives it at its next Heartbeat, with the
// version byte in front.
void PostMessageToUser(const std::shared_ptr<Context>& ctx, Manager& manager, IJexoMeetingApp* app,
                       const MeetingDesc& desc, const MeetingParticipant& author,
                       const std::string& category, const google::protobuf::MessageLite& message,
                       const MeetingParticipant& recipient);

}  // namespace jexobase
