#include <gtest/gtest.h>

#include "core/frame_object_check.h"
#include "core/host_wait_check.h"
#include "core/ordered_mutex.h"
#include "core/peer_shadow_scope.h"
#include "core/request_context_check.h"
#include "meeting/departure_box_check.h"
#include "support/departure_box_failure.h"
#include "support/frame_object_failure.h"
#include "support/held_mutex_failure.h"
#include "support/lock_order_failure.h"
#include "support/peer_shadow_host_task_failure.h"
#include "support/request_context_failure.h"

// A wait for the host with a mutex held, a host callback made with one held,
// or a worker-only mutex taken inside a public call, fails the running test,
// whichever thread it is on; so does a task for the host's app pushed while
// a peer's shadow is served, and so does a box sealed for a participant the
// host reported gone, of a key made after the report; and so does a lock
// held across database statements taken out of its order; and so does a
// wait of a peer's request on a context its cancels do not reach; and so
// does a frame handed to the host without a pass of its own object's gate.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  jexobase::SetHeldMutexReport(&jexobase::testing::FailRunningTest);
  jexobase::SetPeerShadowHostTaskReport(&jexobase::testing::FailRunningTestOnPeerShadowHostTask);
  jexobase::SetDepartureBoxReport(&jexobase::testing::FailRunningTestOnDepartureBox);
  jexobase::SetLockOrderReport(&jexobase::testing::FailRunningTestOnLockOrder);
  jexobase::SetRequestContextReport(&jexobase::testing::FailRunningTestOnRequestContext);
  jexobase::SetFrameObjectReport(&jexobase::testing::FailRunningTestOnFrameObject);
  return RUN_ALL_TESTS();
}
