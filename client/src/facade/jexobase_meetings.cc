#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/exception_to_error_desc.h"
#include "core/library_thread.h"
#include "facade/jexobase.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "util/run_with_report_callback_err.h"

namespace jexobase {

namespace {

constexpr int kCodeMeetingNotFound = 1002;

[[noreturn]] void throwMeetingNotFound(const std::string& what) {
  throw ClientException(kCodeMeetingNotFound,
                        std::string("GetMeeting") + ": " + "meeting not found: " + what,
                        EXT_CODE_NONE);
}

}  // namespace

void Jexobase::WebServiceResponse(const std::string& response) {
  const AnswerCall call(lifecycle_);
  try {
    if (!answers_.Deliver(response)) throw std::runtime_error("no web-service bridge");
  } catch (...) {
    // Not the main thread's context: a host may hand an answer in from
    // another thread, and the line then waits for the next Heartbeat.
    const auto ctx = Context::NewAnyThreadContext(Context::JB_MEETING);
    Log(ctx, nullptr, "WebServiceResponse", __LINE__,
        "Jexobase: error handling WebServiceResponse: " +
            GetExceptionMessage(std::current_exception()),
        LogLevel_Error);
  }
}

ErrorOrResult<std::shared_ptr<IMeeting>> Jexobase::CreateMeeting(const UserID& uid,
                                                                 const std::string& hardware_id,
                                                                 const MeetingDesc& desc,
                                                                 IJexoMeetingApp* app) {
  const EntryCall call(lifecycle_);
  if (!call.Up()) return ErrorDesc(1, "not inited");
  const auto ctx = Context::NewMainThreadContext(Context::JB_MEETING);
  Log(ctx, nullptr, "CreateMeeting", __LINE__,
      "uid: " + uid + " hw_id: " + hardware_id + " meeting: " + desc.printf() +
          " meeting_id: " + desc.meeting_id,
      LogLevel_Info);
  std::shared_ptr<IMeeting> result;
  std::optional<ErrorDesc> failure;
  runWithReportCallbackErr(
      ctx, "CreateMeeting",
      [&] {
        GlobalContext* gctx = getUserGCtx(uid);
        DeviceKeyProvider* provider = getUserDeviceKeyProvider(uid);
        // Made and counted outside the lock: on this main-thread context the
        // lines reach the host at once, and the host may call back in.
        auto adapter =
            std::make_shared<MeetingAdapter>(provider, meetingFactory(gctx, app, this, desc), link_,
                                             static_cast<IMeetingList*>(this));
        meetings_.Add(adapter);
        const std::size_t total = meetings_.Size();
        // The host's own handle: its last release shuts the meeting off
        // from its app before it returns, whoever else still holds it.
        result = std::shared_ptr<IMeeting>(adapter.get(), [adapter](IMeeting*) mutable {
          adapter->HostReleased();
          adapter.reset();
        });
        Log(ctx, nullptr, "operator()", __LINE__, "total meetings: " + std::to_string(total),
            LogLevel_Debug);
      },
      [&](const std::shared_ptr<Context>& c, const ErrorDesc& error) {
        failure = error;
        reportErr(c, error);
      });
  if (failure) return *failure;
  return result;
}

std::shared_ptr<Meeting> Jexobase::meetingFactory(GlobalContext* gctx, IJexoMeetingApp* app,
                                                  IMeetingFinder* finder, const MeetingDesc& desc) {
  return std::make_shared<Meeting>(gctx, app, finder, desc);
}

std::shared_ptr<Meeting> Jexobase::GetMeeting(const UserID& uid, const std::string& meeting_id,
                                              MeetingType type) {
  auto meeting = findMeeting([&](const UserID& meeting_uid, const MeetingDesc& desc) {
    return meeting_uid == uid && desc.meeting_id == meeting_id && desc.type == type;
  });
  if (!meeting) throwMeetingNotFound("id: " + meeting_id + " typ: " + meetingTypToStr(type));
  return meeting;
}

std::shared_ptr<Meeting> Jexobase::GetMeeting(const UserID& uid, const MeetingDesc& desc) {
  auto meeting = findMeeting([&](const UserID& meeting_uid, const MeetingDesc& meeting_desc) {
    return meeting_uid == uid && meeting_desc == desc;
  });
  if (!meeting) throwMeetingNotFound("desc: " + desc.printf());
  return meeting;
}

std::shared_ptr<Meeting> Jexobase::findMeeting(
    const std::function<bool(const UserID&, const MeetingDesc&)>& matches) {
  // A recurring meeting's id comes back with every instance: the one the
  // user is in is the one joined last, which the list holds latest.
  std::shared_ptr<Meeting> not_joined;
  const std::vector<std::shared_ptr<MeetingAdapter>> listed = meetings_.Listed();
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    std::shared_ptr<Meeting> meeting = (*it)->GetMeeting();
    if (!matches((*it)->GCtx()->GetUID(), meeting->GetMeetingDesc())) continue;
    if (meeting->joined()) return meeting;
    if (!not_joined) not_joined = std::move(meeting);
  }
  return not_joined;
}

std::size_t Jexobase::MeetingCount() { return meetings_.Size(); }

void Jexobase::OnCallsLeftForAHostThread() { calls_left_ = true; }

void Jexobase::CarryOutLeftCalls() { carryOutLeftCalls(); }

void Jexobase::OnJoin(const MeetingAdapter& adapter) { meetings_.Hold(adapter); }

void Jexobase::OnLeftForGood(const MeetingAdapter& adapter) {
  // Let go of here, not under the list's lock.
  const std::shared_ptr<MeetingAdapter> left = meetings_.Erase(adapter);
}

void Jexobase::carryOutLeftCalls() {
  // A Heartbeat made on one of the library's threads leaves them waiting.
  if (LibraryThread::Current() || !calls_left_.exchange(false)) return;
  const std::vector<std::shared_ptr<MeetingAdapter>> listed = meetings_.Listed();
  // Each runs without a facade lock held; a Leave takes its meeting off the
  // list.
  for (const auto& adapter : listed) adapter->CarryOutLeftCalls();
}

}  // namespace jexobase
