#include "core/peer_shadow_scope.h"

#include <atomic>
#include <cstdio>

namespace jexobase {
namespace {

#ifdef JEXOBASE_PEER_SHADOW_CHECK
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

thread_local int t_scopes = 0;

void reportOnStandardError(const std::string& task_type) {
  std::fprintf(stderr, "host task for a peer's shadow: %s\n", task_type.c_str());
}

std::atomic<PeerShadowHostTaskReport> g_report{nullptr};

}  // namespace

PeerShadowScope::PeerShadowScope(bool shadow) : shadow_(shadow) {
  if (shadow_) ++t_scopes;
}

PeerShadowScope::~PeerShadowScope() {
  if (shadow_) --t_scopes;
}

void CheckNoHostTaskForPeerShadow(const std::string& task_type) {
  if (!kEnabled || t_scopes == 0) return;
  const PeerShadowHostTaskReport report = g_report.load();
  (report != nullptr ? report : reportOnStandardError)(task_type);
}

PeerShadowHostTaskReport SetPeerShadowHostTaskReport(PeerShadowHostTaskReport report) {
  return g_report.exchange(report);
}

}  // namespace jexobase
