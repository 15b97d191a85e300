#include "transport/host_answer_port.h"

#include <utility>

namespace jexobase {

Curly& HostAnswerPort::Open(ILogger* logger, IWebService* service) {
  auto curly = std::make_shared<Curly>(logger);
  curly->Init(service);
  std::lock_guard<std::mutex> lock(mutex_);
  curly_ = curly;
  return *curly;
}

Curly* HostAnswerPort::Get() {
  std::lock_guard<std::mutex> lock(mutex_);
  return curly_.get();
}

bool HostAnswerPort::Deliver(const std::string& text) {
  std::shared_ptr<Curly> curly;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!curly_) return false;
    curly = curly_;
    ++delivering_;
  }
  struct Done {
    HostAnswerPort& port;
    ~Done() {
      std::lock_guard<std::mutex> lock(port.mutex_);
      --port.delivering_;
      port.idle_.notify_all();
    }
  } const done{*this};
  // No lock is held while the answer is read: resolving a request may run
  // work that sends the next one, and the host may answer that from inside.
  curly->onWebServiceResponse(text);
  return true;
}

void HostAnswerPort::Close() {
  std::shared_ptr<Curly> curly;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    curly = curly_;
  }
  if (curly) curly->Close();
}

void HostAnswerPort::Release() {
  std::shared_ptr<Curly> curly;
  std::unique_lock<std::mutex> lock(mutex_);
  curly.swap(curly_);
  idle_.wait(lock, [this] { return delivering_ == 0; });
  lock.unlock();
  // The last holder: every answer that used the layer is done with it.
  curly.reset();
}

}  // namespace jexobase
