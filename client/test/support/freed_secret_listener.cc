// Every test of a suite this is linked into runs under one freed-memory
// watch: the fakes register the secrets they make, hand out or receive,
// and a freed block still holding one fails the test that freed it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/freed_secret_watch.h"
#include "support/sqlite_frees_unwatched.h"

namespace jexobase::testing {
namespace {

using testing_util::FreedSecret;
using testing_util::FreedSecretSession;

// The watch reads a freed block whole, also the tail its last owner never
// wrote. AddressSanitizer fills every new block, so that tail holds nothing
// of an earlier owner; ThreadSanitizer does not, and a host-side copy freed
// earlier (not the library's to wipe) would show through a library block
// that reuses its memory. The watch runs in the AddressSanitizer build.
#if defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorFillsNewBlocks = false;
#else
constexpr bool kAllocatorFillsNewBlocks = true;
#endif

class FreedSecretListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    // JEXOBASE_FREED_SECRET_WATCH=0 runs without the watch, to time it.
    const char* watch = std::getenv("JEXOBASE_FREED_SECRET_WATCH");
    if (watch != nullptr && std::string(watch) == "0") return;
    if (kAllocatorFillsNewBlocks && FreedSecretSession::Available()) {
      session_.emplace();
      watched_ = true;
    }
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!session_) return;
    const std::vector<FreedSecret> findings = session_->Findings();
    session_.reset();
    for (const FreedSecret& finding : findings) {
      ADD_FAILURE() << "a freed block of " << finding.block_size
                    << " bytes held a secret: " << testing_util::SecretKindName(finding.kind)
                    << ", " << testing_util::SecretFormName(finding.form)
                    << " (JEXOBASE_FREED_SECRET_STACKS=1 prints where it was freed)";
    }
  }

  // A run of the whole suite that registered no secret of a kind never
  // looked for that kind's copies: it fails, as a finding would. A run of
  // some tests only (a filter, one test a process) is not asked to, unless
  // JEXOBASE_EVERY_SECRET_KIND=1 says its tests are a scenario of each kind.
  void OnEnvironmentsTearDownStart(const ::testing::UnitTest& unit) override {
    const char* every_kind = std::getenv("JEXOBASE_EVERY_SECRET_KIND");
    const bool asked = every_kind != nullptr && std::string(every_kind) == "1";
    if (!watched_ ||
        (!asked && unit.test_to_run_count() + unit.disabled_test_count() < unit.total_test_count()))
      return;
    for (const testing_util::SecretKind kind : testing_util::kWipedSecretKinds) {
      if (testing_util::KindRegistered(kind)) continue;
      ADD_FAILURE() << "no test of the suite registered a secret of the kind "
                    << testing_util::SecretKindName(kind)
                    << " with the freed-memory watch: its copies went unwatched";
    }
  }

 private:
  std::optional<FreedSecretSession> session_;
  bool watched_ = false;
};

// Appended after the default printer, so its OnTestEnd runs first and its
// failures are part of the test's result.
[[maybe_unused]] const bool kInstalled = [] {
  testing_util::LeaveSQLiteFreesUnwatched();
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreedSecretListener);
  return true;
}();

}  // namespace
}  // namespace jexobase::testing
