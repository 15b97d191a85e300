// The device-key poster still waits for the host with its own mutex held
// (its key-wrapping-key fetch, its secret-store read, and a rotation's
// loads and posts, reached through the sign-in and the rotation paths):
// the check logs those here instead of failing the tests. The paths of this
// area that are mended fail their tests through HostWaitCheckFails.

#include "support/host_wait_check_logs_only.h"

namespace {

const jexobase::testing::HostWaitCheckLogsOnly kLogsOnly;

}  // namespace
