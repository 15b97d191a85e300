#include "phone/phone_tasks.h"

#include <stdexcept>
#include <utility>

namespace jexobase::phone {

// PLACEHOLDER: implemented by the schema-and-tasks task.
SendUserMessageTask::SendUserMessageTask(std::string session_id, std::vector<uint8_t> message)
    : session_id_(std::move(session_id)), message_(std::move(message)) {}
std::vector<std::unique_ptr<Task>> SendUserMessageTask::Run(TaskInput const&) {
  throw std::logic_error("PLACEHOLDER");
}
std::string SendUserMessageTask::GetType() const { return "SendUserMessageTask"; }

OnCallKeyEstabishedTask::OnCallKeyEstabishedTask(std::string session_id, std::string own_key,
                                                 std::string partner_key)
    : session_id_(std::move(session_id)),
      own_key_(std::move(own_key)),
      partner_key_(std::move(partner_key)) {}
OnCallKeyEstabishedTask::~OnCallKeyEstabishedTask() = default;
std::vector<std::unique_ptr<Task>> OnCallKeyEstabishedTask::Run(TaskInput const&) {
  throw std::logic_error("PLACEHOLDER");
}
std::string OnCallKeyEstabishedTask::GetType() const { return "OnCallKeyEstabishedTask"; }

OnCallKeyErrorTask::OnCallKeyErrorTask(std::string session_id, ErrorDesc error)
    : session_id_(std::move(session_id)), error_(std::move(error)) {}
std::vector<std::unique_ptr<Task>> OnCallKeyErrorTask::Run(TaskInput const&) {
  throw std::logic_error("PLACEHOLDER");
}
std::string OnCallKeyErrorTask::GetType() const { return "OnCallKeyErrorTask"; }

OnSendPKPResultTask::OnSendPKPResultTask(IOnSendPKPResultSink* sink, std::string session_id,
                                         ErrorOrResult<::phone::ParticipantKeyPack, ErrorDesc> result)
    : sink_(sink), session_id_(std::move(session_id)), result_(std::move(result)) {}
std::vector<std::unique_ptr<Task>> OnSendPKPResultTask::Run(TaskInput const&) {
  throw std::logic_error("PLACEHOLDER");
}
std::string OnSendPKPResultTask::GetType() const { return "OnSendPKPResultTask"; }

}  // namespace jexobase::phone
