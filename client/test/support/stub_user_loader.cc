#include "support/stub_user_loader.h"

#include <utility>

#include "core/client_exception.h"

namespace jexobase::testing {

namespace {

const std::string kNoUsers = "the stub user loader holds no users";

}  // namespace

void StubUserLoader::Shutdown(const std::shared_ptr<Context>&) {
  const std::lock_guard lock(mutex_);
  ++shutdowns_;
}

std::shared_ptr<const User> StubUserLoader::LoadUser(const std::shared_ptr<Context>&,
                                                     const LoadUserArg& arg) {
  Answer answer;
  {
    const std::lock_guard lock(mutex_);
    loads_.push_back(arg);
    if (answers_.empty()) throw ClientException(1, "LoadUser: " + kNoUsers, EXT_CODE_NONE);
    answer = std::move(answers_.front());
    answers_.pop_front();
  }
  if (answer.failure) std::rethrow_exception(answer.failure);
  return answer.user;
}

StubUserLoader::BatchResult StubUserLoader::LoadUserBatch(const std::shared_ptr<Context>&,
                                                          const BatchRequest& args) {
  const std::lock_guard lock(mutex_);
  batches_.push_back(args);
  if (!batch_answers_.empty()) {
    BatchResult answer = std::move(batch_answers_.front());
    batch_answers_.pop_front();
    return answer;
  }
  BatchResult out;
  for (const auto& entry : args) {
    const auto set = user_answers_.find(entry.first);
    if (set != user_answers_.end()) {
      out.emplace(entry.first, set->second);
    } else {
      out.emplace(entry.first, ErrorDesc(1, "LoadUserBatch: " + kNoUsers));
    }
  }
  return out;
}

std::string StubUserLoader::DebugUser(const std::shared_ptr<Context>&, const UserID& uid,
                                      const raradiver::v1::SigchainToken& token) {
  const std::lock_guard lock(mutex_);
  debug_calls_.emplace_back(uid, token.token());
  if (!debug_report_) throw ClientException(1, "DebugUser: " + kNoUsers, EXT_CODE_NONE);
  return *debug_report_;
}

void StubUserLoader::QueueUser(std::shared_ptr<const User> user) {
  const std::lock_guard lock(mutex_);
  answers_.push_back({std::move(user), nullptr});
}

void StubUserLoader::QueueFailure(std::exception_ptr failure) {
  const std::lock_guard lock(mutex_);
  answers_.push_back({nullptr, std::move(failure)});
}

void StubUserLoader::QueueBatch(BatchResult result) {
  const std::lock_guard lock(mutex_);
  batch_answers_.push_back(std::move(result));
}

void StubUserLoader::SetBatchAnswer(const UserID& uid,
                                    ErrorOrResult<std::shared_ptr<const User>, ErrorDesc> answer) {
  const std::lock_guard lock(mutex_);
  user_answers_.insert_or_assign(uid, std::move(answer));
}

void StubUserLoader::SetDebugReport(std::string report) {
  const std::lock_guard lock(mutex_);
  debug_report_ = std::move(report);
}

std::vector<LoadUserArg> StubUserLoader::Loads() const {
  const std::lock_guard lock(mutex_);
  return loads_;
}

std::vector<StubUserLoader::BatchRequest> StubUserLoader::Batches() const {
  const std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<std::pair<UserID, std::string>> StubUserLoader::DebugCalls() const {
  const std::lock_guard lock(mutex_);
  return debug_calls_;
}

int StubUserLoader::Shutdowns() const {
  const std::lock_guard lock(mutex_);
  return shutdowns_;
}

}  // namespace jexobase::testing
