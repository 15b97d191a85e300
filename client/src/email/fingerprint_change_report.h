#pragma once

// How a call that found changed fingerprints among its correspondents ends:
// the host hears of the changes, then the call fails without having
// encrypted anything.

#include <memory>
#include <string>
#include <vector>

#include "api/fingerprint_change.h"
#include "core/error_desc.h"

namespace jexobase {
class Context;
class Manager;
}  // namespace jexobase

namespace jexobase::jxmail {

// Pushes the notice of the changes for the call on the Manager, the queue of
// the call's answer, so that the host receives it first; returns the error
// value 12101 to answer the call with.
ErrorDesc report_fingerprint_changes(Manager& manager, std::shared_ptr<Context> const& ctx,
                                     std::string const& call_id,
                                     std::vector<FingerprintChange> changes);

}  // namespace jexobase::jxmail
