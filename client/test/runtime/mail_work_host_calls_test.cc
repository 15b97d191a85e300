#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "api/device_approved_info.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/lifecycle.h"
#include "core/recording_logger.h"
#include "runtime/common_tasks.h"
#include "runtime/mail_app_slots.h"
#include "runtime/mail_slot_holder.h"
#include "runtime/manager.h"
#include "runtime/thread.h"
#include "runtime/worker_thread_pool.h"
#include "support/fake_web_service.h"
#include "support/in_memory_secret_store.h"
#include "support/recording_jexo_app_service.h"
#include "support/wait_for_cancel.h"
#include "transport/curly.h"
#include "transport/curly_dns_txt_lookup_request.h"
#include "transport/curly_http_request.h"

namespace jexobase::testing {
namespace {

// An e-mail or voicemail object over the service's queue, with its pool.
struct MailObject : SlotHolder {
  std::unique_ptr<WorkerThreadPool> pool;

  void Init(Manager& queue, ILogger& logger, Context::SourceApplication src_app) {
    Claim(queue, src_app);
    StartPool(queue, logger, src_app);
  }
  void StartPool(Manager& queue, ILogger& logger, Context::SourceApplication src_app) {
    pool = std::make_unique<WorkerThreadPool>(&logger, &queue, src_app, 1);
    pool->Start("mail");
  }
  // How many results and failures its app was told of.
  std::size_t Told() const { return Approvals() + Heard().size(); }
  // A context made in one of its calls.
  std::shared_ptr<Context> CallContext(Context::SourceApplication src_app) {
    const EntryCall call(life);
    return Context::NewWorkerThreadContext(src_app);
  }
};

// The host call that the work makes after its object went.
enum class Second {
  kWebRequest,
  kDNSLookup,
  kResult,   // a result queued for the object's app
  kFailure,  // the work fails: the pool reports it to the object's app
};

// Whether the call reaches the host at once, as the object's work goes on.
bool IsHostCall(Second call) { return call == Second::kWebRequest || call == Second::kDNSLookup; }
// Where the object's work runs.
enum class RunsOn {
  kPoolTask,
  kHelperThread,
  kTaskItQueuesLate,  // the second call runs in a pool task the work queues after A went
  kThreadItStarts,    // the second call runs on a library thread the work starts itself
  kThreadItLeaves,    // the same, the thread left running past the end of the work's task
};

// Who claims the slot after A let go, before the second call.
enum class Next {
  kNobody,
  kAnother,
  kItsNextLife,  // A itself, for its next life (an Uninit, then an Init)
};

struct LateCallRow {
  const char* name;
  Context::SourceApplication src_app;
  Second second;
  RunsOn runs_on;
  Next next;
};

std::ostream& operator<<(std::ostream& out, const LateCallRow& row) { return out << row.name; }

// The service's web layer, shared by every object over its queue, and the
// queue's results.
struct SharedHost {
  Manager& queue;
  Lifecycle service{[] {}, [] {}, [] {}};
  FakeWebService web;
  Curly layer{nullptr};

  explicit SharedHost(Manager& queue_in) : queue(queue_in) {
    web.PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer));
    web.Bind(layer.Init(&web, service.HostCalls(), queue.MailSlots()));
  }
  ~SharedHost() { web.Stop(); }
  SharedHost(const SharedHost&) = delete;
  SharedHost& operator=(const SharedHost&) = delete;

  void Make(Second call, std::shared_ptr<Context> const& ctx) {
    switch (call) {
      case Second::kWebRequest:
        layer.Do(CurlyHTTPRequest::Get(ctx, "https://mail.example/v1/next", {}));
        break;
      case Second::kDNSLookup:
        layer.Do(CurlyDNSTXTLookupRequest::Make(ctx, "mail.example"));
        break;
      case Second::kResult:
        queue.EmplaceTask<NotifyDeviceApprovedTask>(ctx, DeviceApprovedInfo{true});
        break;
      case Second::kFailure:
        throw std::runtime_error("the operation failed");
    }
  }
  // What reached the host, every queued result told first.
  std::size_t Reached(Context::SourceApplication src_app, MailObject const& a,
                      MailObject const& b) {
    queue.ExecuteQueue(Context::NewMainThreadContext(src_app), false);
    return web.HTTPRequests().size() + web.DNSRequests().size() + a.Told() + b.Told();
  }
};

// Two mail objects, neither set up yet, on one queue and its host.
struct MailObjectsOnOneQueue {
  RecordingJexoAppService service;
  InMemorySecretStore store;
  RecordingLogger logger;
  Manager queue{&service, &store};
  SharedHost host{queue};
  MailObject a;
  MailObject b;
};

class MailWorkHostCallTest : public ::testing::TestWithParam<LateCallRow> {};

// Object A's operation makes a web request, A goes while it runs, and the
// operation makes its next host call: that call is A's, so it is refused as
// every call past A's gate is, never carried under the gate of B, the next
// holder of the slot (B's host would carry A's request, and A's answer
// could reach B), nor under A's own in its next life; a result it queues
// reaches none of them. The next holder's own work goes through.
TEST_P(MailWorkHostCallTest, WorkOfAGoneHolderNeverPassesTheNextHoldersGate) {
  const LateCallRow& row = GetParam();
  MailObjectsOnOneQueue objects;
  auto& [service, store, logger, queue, host, a, b] = objects;
  a.Init(queue, logger, row.src_app);

  std::promise<void> first_sent;
  std::promise<void> a_gone;
  std::future<void> go_on = a_gone.get_future();
  std::promise<bool> second_refused;
  const auto second_call = [&](std::shared_ptr<Context> const& ctx) {
    try {
      host.Make(row.second, ctx);
      second_refused.set_value(false);
    } catch (ClientException const&) {
      second_refused.set_value(true);
    } catch (...) {
      second_refused.set_value(false);
      throw;
    }
  };
  std::unique_ptr<Thread> left_running;
  const auto operation = [&](std::shared_ptr<Context> const& ctx) {
    host.Make(Second::kWebRequest, ctx);
    if (row.runs_on == RunsOn::kThreadItLeaves) {
      left_running = std::make_unique<Thread>("mail work", [&go_on, &second_call, ctx] {
        ASSERT_EQ(go_on.wait_for(testing_util::kHangLimit), std::future_status::ready);
        second_call(ctx);
      });
      first_sent.set_value();
      return;
    }
    first_sent.set_value();
    ASSERT_EQ(go_on.wait_for(testing_util::kHangLimit), std::future_status::ready);
    if (row.runs_on == RunsOn::kTaskItQueuesLate) {
      a.pool->PushTask(ctx, second_call);
    } else if (row.runs_on == RunsOn::kThreadItStarts) {
      Thread started("mail work", [&second_call, ctx] { second_call(ctx); });
      started.join();
    } else {
      second_call(ctx);
    }
  };
  const std::shared_ptr<Context> ctx = a.CallContext(row.src_app);
  if (row.runs_on == RunsOn::kHelperThread) {
    a.pool->PushThread(ctx, operation);
  } else {
    a.pool->PushTask(ctx, operation);
  }
  std::future<bool> refused = second_refused.get_future();

  ASSERT_EQ(first_sent.get_future().wait_for(testing_util::kHangLimit), std::future_status::ready);
  // A's Uninit, past a pool whose wait for this work ran out.
  a.Go(queue, row.src_app);
  if (row.next == Next::kAnother) b.Init(queue, logger, row.src_app);
  if (row.next == Next::kItsNextLife) {
    a.gate->Open();
    a.Claim(queue, row.src_app);
  }
  a_gone.set_value();
  ASSERT_EQ(refused.wait_for(testing_util::kHangLimit), std::future_status::ready);
  if (left_running) left_running->join();
  // A's Uninit ends its pool, the failure reported by then; a result or a
  // failure is queued all the same, and dropped unrun.
  a.pool->Stop();
  EXPECT_EQ(refused.get(), IsHostCall(row.second))
      << "A's work made a host call after A let go of the host";
  EXPECT_EQ(host.Reached(row.src_app, a, b), 1u)
      << "A's call reached the host under another's gate";

  if (row.next != Next::kNobody) {
    MailObject& next = row.next == Next::kAnother ? b : a;
    if (row.next == Next::kItsNextLife) a.StartPool(queue, logger, row.src_app);
    next.pool->PushTask(next.CallContext(row.src_app),
                        [&](std::shared_ptr<Context> const& own) { host.Make(row.second, own); });
    next.pool->Stop();
    EXPECT_EQ(host.Reached(row.src_app, a, b), 2u) << "the next holder's own work was refused";
  }
}

constexpr Context::SourceApplication kMail = Context::JB_JXMAIL;
constexpr Context::SourceApplication kVoicemail = Context::JB_VOICEMAIL;

INSTANTIATE_TEST_SUITE_P(
    EveryHostCall, MailWorkHostCallTest,
    ::testing::Values(LateCallRow{"WebRequest_NextHolderClaimed", kMail, Second::kWebRequest,
                                  RunsOn::kPoolTask, Next::kAnother},
                      LateCallRow{"DNSLookup_NextHolderClaimed", kMail, Second::kDNSLookup,
                                  RunsOn::kPoolTask, Next::kAnother},
                      LateCallRow{"VoicemailWebRequest_NextHolderClaimed", kVoicemail,
                                  Second::kWebRequest, RunsOn::kPoolTask, Next::kAnother},
                      LateCallRow{"HelperThreadWebRequest_NextHolderClaimed", kMail,
                                  Second::kWebRequest, RunsOn::kHelperThread, Next::kAnother},
                      LateCallRow{"QueuedLateWebRequest_NextHolderClaimed", kMail,
                                  Second::kWebRequest, RunsOn::kTaskItQueuesLate, Next::kAnother},
                      LateCallRow{"Result_NextHolderClaimed", kMail, Second::kResult,
                                  RunsOn::kPoolTask, Next::kAnother},
                      LateCallRow{"VoicemailResult_NextHolderClaimed", kVoicemail, Second::kResult,
                                  RunsOn::kPoolTask, Next::kAnother},
                      LateCallRow{"Failure_NextHolderClaimed", kMail, Second::kFailure,
                                  RunsOn::kPoolTask, Next::kAnother},
                      LateCallRow{"StartedThreadWebRequest_NextHolderClaimed", kMail,
                                  Second::kWebRequest, RunsOn::kThreadItStarts, Next::kAnother},
                      LateCallRow{"StartedThreadDNSLookup_NextHolderClaimed", kMail,
                                  Second::kDNSLookup, RunsOn::kThreadItStarts, Next::kAnother},
                      LateCallRow{"StartedThreadVoicemailWebRequest_NextHolderClaimed", kVoicemail,
                                  Second::kWebRequest, RunsOn::kThreadItStarts, Next::kAnother},
                      LateCallRow{"StartedThreadResult_NextHolderClaimed", kMail, Second::kResult,
                                  RunsOn::kThreadItStarts, Next::kAnother},
                      LateCallRow{"LeftRunningThreadWebRequest_NextHolderClaimed", kMail,
                                  Second::kWebRequest, RunsOn::kThreadItLeaves, Next::kAnother},
                      LateCallRow{"LeftRunningThreadResult_NextHolderClaimed", kVoicemail,
                                  Second::kResult, RunsOn::kThreadItLeaves, Next::kAnother},
                      LateCallRow{"StartedThreadWebRequest_NobodyHolds", kMail, Second::kWebRequest,
                                  RunsOn::kThreadItStarts, Next::kNobody},
                      LateCallRow{"WebRequest_NobodyHolds", kMail, Second::kWebRequest,
                                  RunsOn::kPoolTask, Next::kNobody},
                      LateCallRow{"WebRequest_ItsNextLife", kMail, Second::kWebRequest,
                                  RunsOn::kPoolTask, Next::kItsNextLife},
                      LateCallRow{"VoicemailDNSLookup_ItsNextLife", kVoicemail, Second::kDNSLookup,
                                  RunsOn::kPoolTask, Next::kItsNextLife},
                      LateCallRow{"Result_ItsNextLife", kMail, Second::kResult, RunsOn::kPoolTask,
                                  Next::kItsNextLife},
                      LateCallRow{"Failure_ItsNextLife", kVoicemail, Second::kFailure,
                                  RunsOn::kPoolTask, Next::kItsNextLife},
                      LateCallRow{"QueuedLateWebRequest_ItsNextLife", kMail, Second::kWebRequest,
                                  RunsOn::kTaskItQueuesLate, Next::kItsNextLife},
                      LateCallRow{"LeftRunningThreadWebRequest_ItsNextLife", kMail,
                                  Second::kWebRequest, RunsOn::kThreadItLeaves,
                                  Next::kItsNextLife}),
    [](const ::testing::TestParamInfo<LateCallRow>& info) { return info.param.name; });

// Where a call of the voicemail object B is made while the thread runs
// work of the e-mail object A: the host calls B from inside a callback of
// A's.
enum class InsideWorkOf {
  kAPoolTask,  // A's web request on its pool's worker
  kANotice,    // A's result told on the host's thread
};

// What B's call does.
enum class OtherAppCall {
  kWebRequest,
  kResult,
  kTaskOnItsPool,  // queues a task on B's pool that makes a web request
};

struct OtherAppRow {
  const char* name;
  InsideWorkOf inside;
  OtherAppCall call;
};

std::ostream& operator<<(std::ostream& out, const OtherAppRow& row) { return out << row.name; }

class MailWorkOtherAppCallTest : public ::testing::TestWithParam<OtherAppRow> {};

// The e-mail object A and the voicemail object B each hold their slot. On
// a thread that runs A's work, the host calls B: that call is B's, so it
// reaches B's host under B's gate, never refused as A's work on B's slot,
// and what it queues is B's.
TEST_P(MailWorkOtherAppCallTest, ACallOfTheOtherAppsObjectInsideBoundWorkIsThatObjects) {
  const OtherAppRow& row = GetParam();
  MailObjectsOnOneQueue objects;
  auto& [service, store, logger, queue, host, a, b] = objects;
  a.Init(queue, logger, kMail);
  b.Init(queue, logger, kVoicemail);

  std::promise<bool> b_refused;
  const auto b_call = [&] {
    try {
      const std::shared_ptr<Context> ctx = b.CallContext(kVoicemail);
      switch (row.call) {
        case OtherAppCall::kWebRequest:
          host.Make(Second::kWebRequest, ctx);
          break;
        case OtherAppCall::kResult:
          host.Make(Second::kResult, ctx);
          break;
        case OtherAppCall::kTaskOnItsPool:
          b.pool->PushTask(ctx, [&](std::shared_ptr<Context> const& b_ctx) {
            host.Make(Second::kWebRequest, b_ctx);
          });
          break;
      }
      b_refused.set_value(false);
    } catch (ClientException const&) {
      b_refused.set_value(true);
    }
  };
  if (row.inside == InsideWorkOf::kAPoolTask) {
    a.pool->PushTask(a.CallContext(kMail), [&](std::shared_ptr<Context> const&) { b_call(); });
  } else {
    // As the queue runs A's notice on the host's thread.
    const MailAppSlots::ThreadBinding as_a =
        queue.MailSlots()->BindThisThread(queue.MailSlots()->jxmail.Holding());
    b_call();
  }
  std::future<bool> refused = b_refused.get_future();
  ASSERT_EQ(refused.wait_for(testing_util::kHangLimit), std::future_status::ready);
  b.pool->Stop();
  a.pool->Stop();
  EXPECT_FALSE(refused.get()) << "B's call was refused as A's work";
  queue.ExecuteQueue(Context::NewMainThreadContext(kVoicemail), false);
  const std::size_t reached =
      row.call == OtherAppCall::kResult ? b.Approvals() : host.web.HTTPRequests().size();
  EXPECT_EQ(reached, 1u) << "B's call did not reach B's host";
  EXPECT_EQ(a.Told(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    InsideBoundWork, MailWorkOtherAppCallTest,
    ::testing::Values(
        OtherAppRow{"PoolTask_WebRequest", InsideWorkOf::kAPoolTask, OtherAppCall::kWebRequest},
        OtherAppRow{"PoolTask_Result", InsideWorkOf::kAPoolTask, OtherAppCall::kResult},
        OtherAppRow{"PoolTask_TaskOnItsPool", InsideWorkOf::kAPoolTask,
                    OtherAppCall::kTaskOnItsPool},
        OtherAppRow{"Notice_WebRequest", InsideWorkOf::kANotice, OtherAppCall::kWebRequest},
        OtherAppRow{"Notice_Result", InsideWorkOf::kANotice, OtherAppCall::kResult},
        OtherAppRow{"Notice_TaskOnItsPool", InsideWorkOf::kANotice, OtherAppCall::kTaskOnItsPool}),
    [](const ::testing::TestParamInfo<OtherAppRow>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase::testing
