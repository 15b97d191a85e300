#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sigchain/i_user_loader.h"

namespace jexobase::testing {

// A user loader for tests that need the installed loader only for its retry
// settings or its shutdown, or that stand in for the loader another one
// wraps. It holds no users: a load answers what the test queued for it and,
// with nothing queued, fails. It records the requests it sees. Derive from it
// to observe Shutdown.
class StubUserLoader : public IUserLoader {
 public:
  using BatchResult =
      std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>;
  using BatchRequest = std::unordered_map<UserID, LoadUserArg>;

  explicit StubUserLoader(RetrySettings settings = {}) : settings_(settings) {}

  // Counted in Shutdowns.
  void Shutdown(const std::shared_ptr<Context>& ctx) override;
  // The next queued answer; with none queued throws ClientException.
  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                       const LoadUserArg& arg) override;
  // The next queued map as it is, whatever was requested; with none queued
  // each requested user gets the answer set for it, and the others an
  // error.
  BatchResult LoadUserBatch(const std::shared_ptr<Context>& ctx, const BatchRequest& args) override;
  // The set report; without one throws ClientException.
  std::string DebugUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                        const raradiver::v1::SigchainToken& token) override;
  const RetrySettings& GetRetrySettings() const override { return settings_; }

  // Answers of later LoadUser calls, in order: a user (null allowed) or an
  // exception to throw.
  void QueueUser(std::shared_ptr<const User> user);
  void QueueFailure(std::exception_ptr failure);
  // The answer of a later LoadUserBatch call.
  void QueueBatch(BatchResult result);
  // What every later LoadUserBatch without a queued answer gives `uid`.
  void SetBatchAnswer(const UserID& uid,
                      ErrorOrResult<std::shared_ptr<const User>, ErrorDesc> answer);
  void SetDebugReport(std::string report);

  // What the loader was asked, in order.
  std::vector<LoadUserArg> Loads() const;
  std::vector<BatchRequest> Batches() const;
  // The user id and token text of each DebugUser call.
  std::vector<std::pair<UserID, std::string>> DebugCalls() const;
  int Shutdowns() const;

 private:
  struct Answer {
    std::shared_ptr<const User> user;
    std::exception_ptr failure;
  };

  RetrySettings settings_;
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::deque<BatchResult> batch_answers_;
  BatchResult user_answers_;
  std::optional<std::string> debug_report_;
  std::vector<LoadUserArg> loads_;
  std::vector<BatchRequest> batches_;
  std::vector<std::pair<UserID, std::string>> debug_calls_;
  int shutdowns_ = 0;
};

}  // namespace jexobase::testing
