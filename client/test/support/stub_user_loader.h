#pragma once

#include <memory>

#include "sigchain/i_user_loader.h"

namespace jexobase::testing {

// A user loader that only answers its retry settings.
class StubUserLoader : public IUserLoader {
 public:
  explicit StubUserLoader(RetrySettings settings) : settings_(settings) {}
  void Shutdown(const std::shared_ptr<Context>&) override {}
  const RetrySettings& GetRetrySettings() const override { return settings_; }

 private:
  RetrySettings settings_;
};

}  // namespace jexobase::testing
