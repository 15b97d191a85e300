#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/check_report.h"

namespace jexobase::testing {

// The report of every test program for a failed test-build check
// (core/check_report.h): the running test fails, whichever thread found
// it, and under a sanitizer the stack names where.
void FailRunningTestOnCheck(const std::string& failure);

// For as long as it lives, the failed checks whose text holds `marker` are
// kept here instead of failing the running test; every other goes on to the
// report installed before. One lives at a time.
class KeptCheckFailures {
 public:
  explicit KeptCheckFailures(std::string marker);
  ~KeptCheckFailures();
  KeptCheckFailures(const KeptCheckFailures&) = delete;
  KeptCheckFailures& operator=(const KeptCheckFailures&) = delete;

  std::vector<std::string> failures() const;
  void clear();

 private:
  static void keepOrPass(const std::string& failure);

  const std::string marker_;
  const CheckReport previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> failures_;
};

}  // namespace jexobase::testing
