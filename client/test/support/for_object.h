#pragma once

#include <utility>

#include "core/frame_object_check.h"
#include "core/lifecycle.h"

namespace jexobase::testing {

// Runs `work` as the entry object whose life is `object` runs its own: a
// Context made meanwhile (a worker's, a device's WorkerCtx) names the
// object, as one made in the object's public call or on its worker does,
// so that every frame handed the host with it, or with a Clone of it, is
// checked against that object's gate. A row that drives an object's parts
// straight, from the test's thread or a thread of its own, makes its
// Contexts here: one made outside is one no call of the library makes.
template <typename Work>
decltype(auto) ForObject(const Lifecycle& object, Work&& work) {
  const FrameObjectScope for_the_object(*object.HostCalls());
  return std::forward<Work>(work)();
}

}  // namespace jexobase::testing
