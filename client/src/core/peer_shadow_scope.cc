#include "core/peer_shadow_scope.h"

#include "core/check_report.h"

namespace jexobase {
namespace {

#ifdef JEXOBASE_PEER_SHADOW_CHECK
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

thread_local int t_scopes = 0;

}  // namespace

PeerShadowScope::PeerShadowScope(bool shadow) : shadow_(shadow) {
  if (shadow_) ++t_scopes;
}

PeerShadowScope::~PeerShadowScope() {
  if (shadow_) --t_scopes;
}

void CheckNoHostTaskForPeerShadow(const std::string& task_type) {
  if (!kEnabled || t_scopes == 0) return;
  ReportFailedCheck("a peer's shadow pushed a task for the host's app: " + task_type);
}

}  // namespace jexobase
