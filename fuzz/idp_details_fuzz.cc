// The identity-provider details the host's secret store hands back, as
// arbitrary bytes, read by the identity-provider manager to decide whether
// the key server's cached attestation may be re-used. Findings, besides a
// crash or a sanitizer report: a record taken as matching that is not the
// base64 text of details equal to the user's; or, for a record that reads,
// details that do not match themselves once the manager has stored them, or
// match the user's though they differ.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/meeting.pb.h"
#include "core/base64.h"
#include "identity/idp_manager_test_env.h"
#include "support/heartbeat_pump.h"

namespace {

using namespace jexobase;
using Details = InitUserPersistentAuthOptions::IdpDetails;

[[noreturn]] void finding() { __builtin_trap(); }

struct DetailsReader {
  DetailsReader() {
    env.user.logger.KeepLatest(64);
    // The manager names the entry: store once and see where it went.
    onWorker([&] { env.manager.storeIdpDetailsInLocalStorage(env.WorkerCtx(), user); });
    const std::vector<std::string> keys = env.user.store.Keys();
    if (keys.size() != 1) finding();
    key = keys.front();
  }
  // Runs `work` as a worker while this thread plays the host's main thread.
  void onWorker(const std::function<void()>& work) {
    const auto main_ctx = Context::NewMainThreadContext(Context::NONE);
    testing::HeartbeatPump([&] {
      env.user.manager.ExecuteQueue(main_ctx, false);
    }).RunWhilePumping(work);
  }
  bool matches(const Details& details) {
    bool same = false;
    onWorker([&] { same = env.manager.checkIdpDetailsInLocalStorage(env.WorkerCtx(), details); });
    return same;
  }

  testing::IdpManagerTestEnv env;
  const Details user{"ann@corp.example.com", "idp.example.net", "corp.example.com", "/snapshot"};
  std::string key;
};

// The details the record holds, when it is the base64 text of a record.
std::optional<Details> read(const std::string& text) {
  client::IdpDetailsInSecretStore stored;
  try {
    if (!stored.ParseFromString(base64::decode_standard_strict(text))) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return Details{stored.login_email(), stored.idp_domain(), stored.adn(), ""};
}

bool same(const Details& a, const Details& b) {
  return a.login_email == b.login_email && a.idp_domain == b.idp_domain && a.adn == b.adn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DetailsReader manager;
  const std::string text(reinterpret_cast<const char*>(data), size);
  manager.env.user.store.Set(manager.key, std::vector<uint8_t>(data, data + size));
  const bool matched = manager.matches(manager.user);
  const std::optional<Details> held = read(text);
  if (matched && (!held || !same(*held, manager.user))) finding();
  if (!held) return 0;

  manager.onWorker(
      [&] { manager.env.manager.storeIdpDetailsInLocalStorage(manager.env.WorkerCtx(), *held); });
  if (!manager.matches(*held) || manager.matches(manager.user) != same(*held, manager.user)) {
    finding();
  }
  return 0;
}
