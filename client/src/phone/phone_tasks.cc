#include "phone/phone_tasks.h"

#include <utility>

#include "api/i_jexo_phone_app.h"
#include "runtime/host_app_required.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::phone {
namespace {

HostCall<IJexoPhoneApp> phoneApp(TaskInput const& input, std::string const& task_type) {
  return hostAppRequired(input.PhoneApp(), task_type, "phone app");
}

std::string sessionDetails(std::string const& session_id) { return "session id: " + session_id; }

}  // namespace

SendUserMessageTask::SendUserMessageTask(std::string session_id, std::vector<uint8_t> message)
    : session_id_(std::move(session_id)), message_(std::move(message)) {}

std::vector<std::unique_ptr<Task>> SendUserMessageTask::Run(TaskInput const& input) {
  log_task(GetType(), input,
           sessionDetails(session_id_) + ", msg size(bytes): " + std::to_string(message_.size()));
  phoneApp(input, GetType())->SendUserMessage(session_id_, message_);
  return {};
}

std::string SendUserMessageTask::GetType() const { return "SendUserMessageTask"; }

OnCallKeyEstabishedTask::OnCallKeyEstabishedTask(std::string session_id, std::string own_key,
                                                 std::string partner_key)
    : session_id_(std::move(session_id)),
      own_key_(std::move(own_key)),
      partner_key_(std::move(partner_key)) {}

OnCallKeyEstabishedTask::~OnCallKeyEstabishedTask() {
  jexobox::util::WipeString(&own_key_);
  jexobox::util::WipeString(&partner_key_);
}

std::vector<std::unique_ptr<Task>> OnCallKeyEstabishedTask::Run(TaskInput const& input) {
  log_task(GetType(), input, sessionDetails(session_id_));
  phoneApp(input, GetType())->OnCallKeyEstablished(session_id_, own_key_, partner_key_);
  return {};
}

std::string OnCallKeyEstabishedTask::GetType() const { return "OnCallKeyEstabishedTask"; }

OnCallKeyErrorTask::OnCallKeyErrorTask(std::string session_id, ErrorDesc error)
    : session_id_(std::move(session_id)), error_(std::move(error)) {}

std::vector<std::unique_ptr<Task>> OnCallKeyErrorTask::Run(TaskInput const& input) {
  log_task(GetType(), input, sessionDetails(session_id_) + ", error: " + error_.printf());
  phoneApp(input, GetType())->OnCallKeyError(session_id_, error_);
  return {};
}

std::string OnCallKeyErrorTask::GetType() const { return "OnCallKeyErrorTask"; }

OnSendPKPResultTask::OnSendPKPResultTask(
    IOnSendPKPResultSink* sink, std::string session_id, std::shared_ptr<const CallEnd> posted_for,
    ErrorOrResult<::phone::ParticipantKeyPack, ErrorDesc> result)
    : sink_(sink),
      session_id_(std::move(session_id)),
      posted_for_(std::move(posted_for)),
      result_(std::move(result)) {}

std::vector<std::unique_ptr<Task>> OnSendPKPResultTask::Run(TaskInput const&) {
  hostAppRequired(sink_, GetType(), "result sink")
      .OnSendPKPResult(session_id_, *posted_for_, result_);
  return {};
}

std::string OnSendPKPResultTask::GetType() const { return "OnSendPKPResultTask"; }

}  // namespace jexobase::phone
