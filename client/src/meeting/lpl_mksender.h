#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/labeling_logger.h"
#include "runtime/contextified.h"

namespace jexobase {

class Context;
class IJexoMeetingApp;

namespace lpl {

// Hands every meeting-key message to every media session of the host: a
// session registered late first gets the whole history, in sending order.
// Messages are queued as host tasks and reach the host at its next
// Heartbeat. Safe from any thread.
class MeetingKeyMessageSender : public Contextified, public LabelingLogger {
 public:
  // The app is not owned and outlives the sender.
  MeetingKeyMessageSender(GlobalContext* gctx, IJexoMeetingApp* app, MeetingDesc meeting_desc,
                          MeetingParticipant me);
  // Wipes the history: its messages carry meeting keys.
  ~MeetingKeyMessageSender() override;
  MeetingKeyMessageSender(MeetingKeyMessageSender const&) = delete;
  MeetingKeyMessageSender& operator=(MeetingKeyMessageSender const&) = delete;

  // To every registered session, then into the history.
  void SendMeetingKeyMessage(std::shared_ptr<Context> const& ctx, std::string const& message);
  // Replays the history to the session, then registers it.
  void SessionInitiated(std::shared_ptr<Context> const& ctx, std::uint64_t session);
  // An unknown session changes nothing.
  void SessionDestructed(std::shared_ptr<Context> const& ctx, std::uint64_t session);

 private:
  void pushLocked(std::shared_ptr<Context> const& ctx, std::string const& message,
                  std::uint64_t session);

  // Guards messages_ and sessions_.
  std::mutex mutex_;
  IJexoMeetingApp* app_;
  MeetingDesc meeting_desc_;
  MeetingParticipant me_;
  // Every message sent, in order; only grows.
  std::vector<std::string> messages_;
  std::unordered_set<std::uint64_t> sessions_;
};

}  // namespace lpl
}  // namespace jexobase
