#pragma once

// The tasks that carry the voicemail object's answers to its host object,
// IVoicemailApp. Each runs on the host's main thread, writes one log line
// for the call and hands the host's session and call ids back unchanged
// with the result. None survives the queue flush at shutdown.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/can_decrypt_response.h"
#include "api/get_ciphertext_range_result.h"
#include "api/i_voicemail_app.h"
#include "api/read_plaintext_result.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "runtime/host_app_required.h"
#include "runtime/log_task_with_res.h"
#include "runtime/task.h"

namespace jexobase::voicemail {

// The ids an answer hands back, in the order its callback takes them.
struct SessionID {
  std::string session_id;

  std::string LogForm() const { return "session_id: " + session_id; }
  template <typename Fn>
  void Apply(Fn const& fn) const {
    fn(session_id);
  }
};

struct CallID {
  std::string call_id;

  std::string LogForm() const { return "call_id: " + call_id; }
  template <typename Fn>
  void Apply(Fn const& fn) const {
    fn(call_id);
  }
};

struct SessionCallID {
  std::string session_id;
  std::string call_id;

  std::string LogForm() const { return "session_id: " + session_id + "; call_id: " + call_id; }
  template <typename Fn>
  void Apply(Fn const& fn) const {
    fn(session_id, call_id);
  }
};

// An answer of its ids and a result, logged as
// "<type> <ids>; is_result: ..." and then delivered to Callback. Results are
// not logged: they hold or describe a recording's plaintext.
template <typename T, typename Ids, auto Callback>
class VoicemailAnswerTask : public Task {
 public:
  VoicemailAnswerTask(Ids ids, ErrorOrResult<T, ErrorDesc> result)
      : ids_(std::move(ids)), result_(std::move(result)) {}

  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) final {
    log_task_with_res(ctx_, GetType() + " " + ids_.LogForm(), input, result_, donot_log_result<T>);
    ids_.Apply([&](auto const&... ids) {
      ((*hostAppRequired(input.VoicemailApp(), GetType(), "voicemail app").get()).*Callback)(
          ids..., result_);
    });
    return {};
  }

 private:
  Ids ids_;
  ErrorOrResult<T, ErrorDesc> result_;
};

class OnOpenDecryptionSessionTask
    : public VoicemailAnswerTask<std::nullptr_t, SessionID,
                                 &IVoicemailApp::OnOpenDecryptionSession> {
 public:
  using VoicemailAnswerTask::VoicemailAnswerTask;
  std::string GetType() const override { return "OnOpenDecryptionSessionTask"; }
};

class OnReadPlaintextTask : public VoicemailAnswerTask<ReadPlaintextResult, SessionCallID,
                                                       &IVoicemailApp::OnReadPlaintext> {
 public:
  using VoicemailAnswerTask::VoicemailAnswerTask;
  std::string GetType() const override { return "OnReadPlaintextTask"; }
};

class OnGetPlaintextLengthTask : public VoicemailAnswerTask<std::uint64_t, SessionCallID,
                                                            &IVoicemailApp::OnGetPlaintextLength> {
 public:
  using VoicemailAnswerTask::VoicemailAnswerTask;
  std::string GetType() const override { return "OnGetPlaintextLengthTask"; }
};

class OnGetCiphertextRangeTask : public VoicemailAnswerTask<GetCiphertextRangeResult, SessionCallID,
                                                            &IVoicemailApp::OnGetCiphertextRange> {
 public:
  using VoicemailAnswerTask::VoicemailAnswerTask;
  std::string GetType() const override { return "OnGetCiphertextRangeTask"; }
};

class OnCanDecryptTask
    : public VoicemailAnswerTask<CanDecryptResponse, CallID, &IVoicemailApp::OnCanDecrypt> {
 public:
  using VoicemailAnswerTask::VoicemailAnswerTask;
  std::string GetType() const override { return "OnCanDecryptTask"; }
};

}  // namespace jexobase::voicemail
