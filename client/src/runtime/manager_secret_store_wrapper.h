#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/i_secret_store.h"
#include "runtime/host_call.h"

namespace jexobase {

class TaskHost;

// The stored name of a secret-store key: development key servers get their
// own "dev-" names so that their secrets never mix with production ones.
std::string get_ss_key_with_prefix(std::string const& key, bool is_dev);

// Stands between the library's secret-store tasks and the host's store: adds
// the development prefix to every key and logs every access (the key only,
// never the value). One is made for each run of a task, with the flag as it
// is when the run begins: every access of one run uses the same names, and
// runs on two threads share nothing that changes.
class ManagerSecretStoreWrapper : public ISecretStore {
 public:
  // `host` (not owned) carries each access to the host's store and each log
  // line, as a host call of its own. Without an app to hear them, no lines.
  ManagerSecretStoreWrapper(const TaskHost& host, bool is_dev);
  ~ManagerSecretStoreWrapper() override;

  void Set(std::string const& key, std::vector<std::uint8_t> const& value) override;
  bool Get(std::string const& key, std::vector<std::uint8_t>* value) override;
  void Delete(std::string const& key) override;

 private:
  // The prefixed key, after logging the access.
  std::string prepare(char const* operation, std::string const& key) const;
  HostCall<ISecretStore> store() const;

  const TaskHost& host_;
  const bool is_dev_;
};

}  // namespace jexobase
