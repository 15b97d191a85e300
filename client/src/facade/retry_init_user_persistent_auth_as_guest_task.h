#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/init_user_persistent_auth_options.h"
#include "api/user_id.h"
#include "runtime/task.h"

namespace jexobase {

class IJexobase;

// Calls InitUserPersistentAuth again on the meeting library object (not
// owned), on the main thread, after a failed sign-in.
class RetryInitUserPersistentAuthAsGuestTask : public Task {
 public:
  RetryInitUserPersistentAuthAsGuestTask(IJexobase* jexobase, UserID user, std::string hardware_id,
                                         std::string access_token, std::string key_server_address,
                                         InitUserPersistentAuthOptions options);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "RetryInitUserPersistentAuthAsGuestTask"; }

 private:
  IJexobase* jexobase_;
  UserID user_;
  std::string hardware_id_;
  std::string access_token_;
  std::string key_server_address_;
  InitUserPersistentAuthOptions options_;
};

}  // namespace jexobase
