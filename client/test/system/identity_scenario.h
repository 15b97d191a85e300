#pragma once

// The ground of the identity scenarios: one key server shared by every
// device of one user, who has an e-mail chain (each load of the own user
// verifies it) and no user chain yet; and the host's ways to ask a device's
// service and to read its answers.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/ensure_device_is_provisioned_result.h"
#include "api/generate_backup_key_result.h"
#include "api/identity_and_devices.h"
#include "api/user_id.h"
#include "core/chain_type.h"
#include "support/call_log.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/forged_side_chains.h"
#include "support/freed_secret_watch.h"
#include "support/scoped_testing_switch.h"
#include "support/system_device.h"
#include "support/unrooted_user.h"

namespace jexobase::testing {

class IdentityScenario : public ::testing::Test {
 protected:
  static inline const UserID kUID{"alice"};
  using Provisioned = EnsureDeviceIsProvisionedResult::Result;

  IdentityScenario() { ServeUnrootedUser(store_, kUID); }

  // A device of the user, not signed in yet.
  std::unique_ptr<SystemDevice> NewDevice(const std::string& hardware_id, const std::string& name) {
    return std::make_unique<SystemDevice>(server_, kUID, hardware_id, name);
  }

  static void ExpectSuccess(const RecordedCall& answer) {
    EXPECT_FALSE(answer.error.has_value()) << answer.op << ": " << answer.error->printf();
  }
  static IdentityAndDevices Listing(SystemDevice& device) {
    const RecordedCall answer = device.Answer("OnGetIdentityAndDevices",
                                              [](IService& s) { s.GetIdentityAndDevices("list"); });
    ExpectSuccess(answer);
    return answer.error ? IdentityAndDevices() : answer.As<IdentityAndDevices>();
  }
  static RecordedCall Ensure(SystemDevice& device) {
    return device.Answer("OnEnsureDeviceIsProvisioned",
                         [](IService& s) { s.EnsureDeviceIsProvisioned("ensure"); });
  }
  static Provisioned EnsureResult(SystemDevice& device) {
    const RecordedCall answer = Ensure(device);
    ExpectSuccess(answer);
    return answer.error ? Provisioned::NO_TRUSTED_IDENTITY
                        : answer.As<EnsureDeviceIsProvisionedResult>().result;
  }

  // A's first steps as its host takes them: sign in, find the user has no
  // trusted identity yet, provision the first device and, asked for one,
  // make a backup key.
  void SignInTheFirstDevice(SystemDevice& a) {
    ASSERT_TRUE(a.SignIn());
    ASSERT_EQ(EnsureResult(a), Provisioned::NO_TRUSTED_IDENTITY);
    ExpectSuccess(
        a.Answer("OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); }));
    ASSERT_TRUE(WaitUntil([&] { return a.service_app().log().Count("NotifyNeedBackupKey") > 0; }));
    const RecordedCall generated =
        a.Answer("OnGenerateBackupKeyEx", [](IService& s) { s.GenerateBackupKey("backup"); });
    ASSERT_FALSE(generated.error.has_value()) << generated.error->printf();
    // The test's own copy, as the host keeps it.
    const testing_util::HostSide host;
    backup_ = generated.As<GenerateBackupKeyResult>();
  }

  // The user's chain as the key server holds it.
  std::size_t ChainLength() { return store_.Chain(ChainType::USER, kUID).size(); }
  // The names of the secret-store entries of `device` of the kind
  // `prefix`: each such name begins with it, after "dev-" on a development
  // key server.
  static std::set<std::string> SecretsNamed(SystemDevice& device, const std::string& prefix) {
    std::set<std::string> names;
    for (const std::string& name : device.secrets().Keys()) {
      const std::size_t at = name.rfind("dev-", 0) == 0 ? 4 : 0;
      if (name.compare(at, prefix.size(), prefix) == 0) names.insert(name);
    }
    return names;
  }
  // The database files in the device's cache directory.
  static std::set<std::string> DatabaseFiles(SystemDevice& device) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(device.cache_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 7 && name.compare(name.size() - 7, 7, ".enc.db") == 0) files.insert(name);
    }
    return files;
  }

  ScopedTestingSwitch testing_;
  FakeKeyServer server_;
  FakeChainStorage& store_ = server_.StoreChains();
  GenerateBackupKeyResult backup_;
};

}  // namespace jexobase::testing
