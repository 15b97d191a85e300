#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/meeting_user_id.h"
#include "api/user_id.h"
#include "core/heartbeat_failure_server_reason.h"
#include "core/labeling_logger.h"
#include "raradiver/v1/events.pb.h"
#include "raradiver/v1/raradiver.pb.h"
#include "runtime/contextified.h"
#include "runtime/worker_thread_pool.h"

namespace jexobase {

class Context;
class GlobalContext;

// Reports incidents of the library to the key server from a one-thread pool
// of its own ("Telemetry"). One per user context, which owns it, starts it
// when it is installed and stops it in its Shutdown. A started object must
// be stopped before it is destroyed: its pool's thread is still running.
//
// Every Queue* operation copies its arguments into a task and returns at
// once; the task posts one PostEventRequest through the user's key-server
// client. A failed post is logged and the event is lost: nothing retries.
// Events are posted one after another in the order they were queued; those
// queued after Stop are dropped. Stop posts what is queued unless the owner
// has closed its request layer first: then every post still waiting, and
// every one behind it, is abandoned with a log line, so Stop returns
// whatever the host does.
class Telemetry : public Contextified,
                  public LabelingLogger,
                  public std::enable_shared_from_this<Telemetry> {
 public:
  // The context's logger and manager must be set. Does not start the pool.
  explicit Telemetry(GlobalContext* gctx);
  ~Telemetry() override;

  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Starts the pool's thread; a started object stays as it is, and a
  // stopped one never starts again. Does not call back into the context.
  void Start(const std::shared_ptr<Context>& ctx);
  // Posts the events already queued and joins the thread, outside the
  // object's mutex; does nothing more when not started, but the object
  // stays stopped for good.
  void Stop(const std::shared_ptr<Context>& ctx);

  void QueueHeartbeatFailure(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                             const std::string& meeting_uuid,
                             const std::vector<HeartbeatFailureServerReason>& reasons);
  void QueueLeaderChange(const std::shared_ptr<Context>& ctx, const MeetingUserID& new_leader,
                         const MeetingUserID& poster, const std::string& meeting_uuid);
  void QueueLockMeeting(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                        const std::string& meeting_uuid, const bool& locked);
  void QueueRejectParticipant(const std::shared_ptr<Context>& ctx, const MeetingUserID& poster,
                              const MeetingUserID& rejected, const std::string& meeting_uuid);
  void QueueUnexpectedError(const std::shared_ptr<Context>& ctx, const MeetingUserID& poster,
                            const UserID& associated_uid,
                            const MeetingUserID& associated_participant,
                            const std::string& meeting_uuid,
                            const raradiver::v1::UnexpectedErrorTyp& type,
                            const std::exception_ptr& exception);
  // The argument names the context's own user and is not sent.
  void QueueGuestRetrySuccess(const std::shared_ptr<Context>& ctx, const UserID& uid);
  void QueueMKChallengeFailure(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                               const std::string& meeting_uuid);

  // The kind and codes of an exception, without its text. An exception that
  // is no std::exception leaves unchanged.
  static raradiver::v1::Exception serializeException(const std::exception_ptr& exception);

 private:
  using FillEvent = std::function<void(raradiver::v1::PostEventRequest& request)>;

  // Queues the posting task of one event: `operation` and `posting_line`
  // name it in the log, `error_prefix` starts the line of a failed post.
  // Every event passes here; one made inside a read's run waits for the
  // run's outcome (HeldReports).
  void queue(const std::shared_ptr<Context>& ctx, const char* operation, std::string posting_line,
             std::string error_prefix, FillEvent fill);
  void post(std::shared_ptr<Context> event_ctx, const char* operation, std::string posting_line,
            std::string error_prefix, FillEvent fill);

  std::mutex mutex_;
  WorkerThreadPool pool_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace jexobase
