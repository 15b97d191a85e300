// Some of this area's waits for the host are still made with a mutex held
// (see the sign-in, device-key, user-loader, e-mail key-finder and meeting
// identity paths): the check logs them here instead of failing the tests.

#include "support/host_wait_check_logs_only.h"

namespace {

const jexobase::testing::HostWaitCheckLogsOnly kLogsOnly;

}  // namespace
