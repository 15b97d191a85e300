#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/log_level.h"

namespace jexobase::testing {

// A host app that destroys its library object from inside the first log
// callback the object hands it (a Heartbeat's summary line, say), as a host
// that tears down from its own callback does. `object` is cleared before
// `destroy` runs, so that the destroy happens once.
template <typename App, typename Object>
class DestroyingApp : public App {
 public:
  void OnJexobaseLog(std::string const& line, LogLevel const& level) override {
    App::OnJexobaseLog(line, level);
    if (object == nullptr) return;
    Object* doomed = object;
    object = nullptr;
    destroy(doomed);
  }

  Object* object = nullptr;
  std::function<void(Object*)> destroy;
};

// Heartbeat of the shared form `shared`, initialised over `app`, whose
// first log callback drops `shared`: the host's last reference goes from
// inside the callback.
template <typename App, typename Object>
void ReleaseInsideHeartbeat(DestroyingApp<App, Object>& app, std::shared_ptr<Object>& shared) {
  Object* const object = shared.get();
  app.object = object;
  app.destroy = [&shared](Object*) { shared.reset(); };
  object->Heartbeat();
}

}  // namespace jexobase::testing
