#include "core/check_report.h"

#include <atomic>
#include <cstdio>

namespace jexobase {
namespace {

void reportOnStandardError(const std::string& failure) {
  std::fprintf(stderr, "failed check: %s\n", failure.c_str());
}

std::atomic<CheckReport> g_report{nullptr};

}  // namespace

void ReportFailedCheck(const std::string& failure) {
  const CheckReport report = g_report.load();
  (report != nullptr ? report : reportOnStandardError)(failure);
}

CheckReport SetCheckReport(CheckReport report) { return g_report.exchange(report); }

}  // namespace jexobase
