#include "transport/host_answer_port.h"

#include <utility>

namespace jexobase {

Curly& HostAnswerPort::Open(ILogger* logger, IWebService* service,
                            std::shared_ptr<HostGate> host_calls,
                            std::shared_ptr<const MailAppSlots> mail_slots) {
  auto curly = std::make_unique<Curly>(logger);
  curly->Init(service, std::move(host_calls), std::move(mail_slots));
  return install(std::move(curly), true);
}

Curly& HostAnswerPort::Open(std::unique_ptr<Curly> layer) {
  return install(std::move(layer), false);
}

Curly& HostAnswerPort::install(std::unique_ptr<Curly> layer, bool takes_answers) {
  Release();
  Curly& installed = *layer;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    curly_ = std::move(layer);
    takes_answers_ = takes_answers;
  }
  delivering_.Open();
  return installed;
}

Curly* HostAnswerPort::Get() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return curly_.get();
}

std::shared_ptr<Curly> HostAnswerPort::Shared() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return curly_;
}

bool HostAnswerPort::Deliver(const std::string& text, const std::function<void()>& on_failure) {
  const CallGate::Pass pass = delivering_.Enter();
  if (!pass) return false;
  Curly* curly = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!takes_answers_) return false;
    curly = curly_.get();
  }
  // No lock is held while the answer is read: resolving a request may run
  // work that sends the next one, and the host may answer that from inside.
  // The pass keeps the layer from being released meanwhile.
  try {
    curly->onWebServiceResponse(text);
  } catch (...) {
    if (!on_failure) throw;
    on_failure();
  }
  return true;
}

void HostAnswerPort::Close() {
  Curly* curly = Get();
  if (curly) curly->Close();
}

void HostAnswerPort::Release() {
  delivering_.Close();
  std::shared_ptr<Curly> curly;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    curly.swap(curly_);
    takes_answers_ = false;
  }
  // Every answer that used the layer is done with it.
  curly.reset();
}

}  // namespace jexobase
