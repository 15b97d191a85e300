#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/recording_logger.h"
#include "support/in_memory_secret_store.h"
#include "support/recording_jexo_app.h"
#include "support/recording_memory_store.h"

namespace jexobase {
class IJexobase;
class Jexobase;
}  // namespace jexobase

namespace jexobase::testing {

// The host a meeting facade is initialised with in tests: the recording host
// app, secret store and memory store, and a recording logger that a test can
// install as the facade's own logger to read its lines.
class FacadeHost {
 public:
  bool Init(IJexobase& jexobase);
  // Installs a logger that writes into `lines` (Jexobase::setLogger).
  void RecordLines(Jexobase& jexobase);
  // What `component` logged in `function`, each after its level letter
  // ("I ...", "E ..."): from `lines`, or from the host's OnJexobaseLog.
  std::vector<std::string> Lines(const std::string& component, const std::string& function) const;
  std::vector<std::string> HostLines(const std::string& component,
                                     const std::string& function) const;

  RecordingJexoApp app;
  InMemorySecretStore secrets;
  RecordingMemoryStore memory;
  std::shared_ptr<RecordingLogger> lines = std::make_shared<RecordingLogger>();
};

}  // namespace jexobase::testing
