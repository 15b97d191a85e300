#include "support/host_own_call.h"

namespace jexobase::testing {
namespace {

thread_local int t_depth = 0;

}  // namespace

HostOwnCall::HostOwnCall() { ++t_depth; }

HostOwnCall::~HostOwnCall() { --t_depth; }

bool HostOwnCall::Inside() { return t_depth > 0; }

}  // namespace jexobase::testing
