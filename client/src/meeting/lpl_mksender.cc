/*
 * Queues one host task for each pair of key message and session, and keeps the messages for
 * sessions still to come. The three public methods do their whole work under mutex_, so a message
 * sent while a session registers reaches it either by replay or directly, not both.
 */
#include "meeting/lpl_mksender.h"

#include <utility>

#include "core/trace_logger.h"
#include "meeting/meeting_tasks.h"
#include "runtime/manager.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::lpl {

MeetingKeyMessageSender::MeetingKeyMessageSender(GlobalContext* gctx, IJexoMeetingApp* app,
                                                 MeetingDesc meeting_desc, MeetingParticipant me)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "lpl::MeetingKeyMessageSender"),
      app_(app),
      meeting_desc_(std::move(meeting_desc)),
      me_(std::move(me)) {}

// Takes no lock, so no other thread may still be inside a method.
MeetingKeyMessageSender::~MeetingKeyMessageSender() {
  for (auto& message : messages_) {
    jexobox::util::WipeString(&message);
  }
}

void MeetingKeyMessageSender::SendMeetingKeyMessage(std::shared_ptr<Context> const& ctx,
                                                    std::string const& message) {
  TraceLogger const trace(ctx, "SendMeetingKeyMessage", this, "SendMeetingKeyMessage", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::uint64_t const session : sessions_) {
    pushLocked(ctx, message, session);
  }
  // Kept even when no session is registered yet; the first one gets it by replay.
  messages_.push_back(message);
}

void MeetingKeyMessageSender::SessionInitiated(std::shared_ptr<Context> const& ctx,
                                               std::uint64_t session) {
  TraceLogger const trace(ctx, "session: " + std::to_string(session), this, "SessionInitiated",
                          __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto const& message : messages_) {
    pushLocked(ctx, message, session);
  }
  // Example: after messages A and B, session 9 gets both from the loop above, and C then reaches
  // it through SendMeetingKeyMessage.
  sessions_.insert(session);
}

void MeetingKeyMessageSender::SessionDestructed(std::shared_ptr<Context> const& ctx,
                                                std::uint64_t session) {
  TraceLogger const trace(ctx, "session: " + std::to_string(session), this, "SessionDestructed",
                          __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  // The history stays, so a session initiated again under this number gets all of it.
  sessions_.erase(session);
}

void MeetingKeyMessageSender::pushLocked(std::shared_ptr<Context> const& ctx,
                                         std::string const& message, std::uint64_t session) {
  // Pushed with mutex_ held, so tasks are queued in the order of the messages.
  GetManager()->PushTask(ctx, std::make_unique<SendMCMCryptoSessionMessageTask>(
                                  app_, meeting_desc_, me_, message, session));
}

}  // namespace jexobase::lpl
