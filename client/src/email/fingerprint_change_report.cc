#include "email/fingerprint_change_report.h"

#include <utility>

#include "email/jxmail_tasks.h"
#include "runtime/manager.h"

namespace jexobase::jxmail {

ErrorDesc report_fingerprint_changes(Manager& manager, std::shared_ptr<Context> const& ctx,
                                     std::string const& call_id,
                                     std::vector<FingerprintChange> changes) {
  manager.PushTask(ctx, std::make_unique<FingerprintsChangedTask>(call_id, std::move(changes)));
  return ErrorDesc(12101, "user fingerprint(s) changed");
}

}  // namespace jexobase::jxmail
