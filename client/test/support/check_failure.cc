/*
 * Routes failed checks either to the running test or to a keeper object. A KeptCheckFailures
 * installs keepOrPass as the check report and publishes itself through a global pointer, which
 * that static function reads to find the marker, the list and the earlier report.
 */
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace jexobase::testing {
namespace {

std::atomic<KeptCheckFailures*> g_kept{nullptr};

}  // namespace

void FailRunningTestOnCheck(const std::string& failure) {
  ADD_FAILURE() << failure;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  __sanitizer_print_stack_trace();
#endif
}

KeptCheckFailures::KeptCheckFailures(std::string marker)
    : marker_(std::move(marker)), previous_(SetCheckReport(&keepOrPass)) {
  g_kept = this;
}

KeptCheckFailures::~KeptCheckFailures() {
  SetCheckReport(previous_);
  g_kept = nullptr;
}

std::vector<std::string> KeptCheckFailures::failures() const {
  // Checks may fail on other threads while the test reads, so the list is copied under the lock.
  const std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

void KeptCheckFailures::clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  failures_.clear();
}

void KeptCheckFailures::keepOrPass(const std::string& failure) {
  KeptCheckFailures* const kept = g_kept.load();
  if (kept != nullptr && failure.find(kept->marker_) != std::string::npos) {
    const std::lock_guard<std::mutex> lock(kept->mutex_);
    kept->failures_.push_back(failure);
    return;
  }
  // With no keeper published, as between installing the report and setting the pointer, or with no
  // earlier report, the failure still reaches the running test.
  if (kept != nullptr && kept->previous_ != nullptr) {
    kept->previous_(failure);
  } else {
    FailRunningTestOnCheck(failure);
  }
}

}  // namespace jexobase::testing
