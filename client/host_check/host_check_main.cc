// A host of the identity service built against the installed library alone:
// it signs a user in on a device, provisions that device as the user's
// first, makes a backup key, and then restarts the service on the same
// database directory and secret store, which must come back signed in as
// the same device on the same chain without provisioning anything again.
//
//   host_check KEY_SERVER_PROGRAM
//
// KEY_SERVER_PROGRAM is the key server the host's web-service requests are
// forwarded to (key_server_fixture of the source build). Exit status 0 when
// every step held.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/create_jb_service.h"
#include "api/i_service.h"
#include "api/init_user_persistent_auth_options.h"
#include "key_server_process.h"
#include "memory_secret_store.h"
#include "service_host_app.h"

namespace {

using jexobase::IdentityAndDevices;
using Ensured = jexobase::EnsureDeviceIsProvisionedResult::Result;

const jexobase::UserID kUser{"alice"};
const std::string kHardwareID = "hw-host-check";
const std::string kAccessToken = "host-check-token";
const std::string kDeviceName = "room-1";

void passed(const std::string& what) { std::cout << "ok: " << what << '\n'; }

void check(bool holds, const std::string& what) {
  if (!holds) throw std::runtime_error(what);
  passed(what);
}

// Device ids come as raw bytes or in hex.
bool sameDevice(const jexobase::JBDeviceID& a, const jexobase::JBDeviceID& b) {
  return !a.empty() && a.ToHexString() == b.ToHexString();
}

template <typename T>
const T& resultOf(const ServiceHostApp::Answer<T>& answer, const std::string& operation) {
  if (!answer) throw std::runtime_error(operation + ": no answer");
  if (!answer->is_result()) {
    throw std::runtime_error(operation + ": " + answer->get_error().printf());
  }
  return answer->get_result();
}

// A temporary directory for the user's database, removed at the end.
class DatabaseDirectory {
 public:
  DatabaseDirectory() {
    std::string name = (std::filesystem::temp_directory_path() / "jexobase-host-check-XXXXXX");
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~DatabaseDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string str() const { return path_.string(); }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::filesystem::path path_;
};

// One run of the service on the host's main thread: the host's calls, and
// its loop that hands in the key server's answers and beats the service.
class ServiceRun {
 public:
  ServiceRun(const std::string& database_dir, MemorySecretStore& secrets, KeyServerProcess& server)
      : server_(server), app_(database_dir, server), service_(jexobase::CreateJbServiceShared()) {
    service_->Init(&app_, &secrets);
  }
  ~ServiceRun() { service_->Uninit(); }

  jexobase::IService& service() { return *service_; }
  ServiceHostApp& app() { return app_; }

  void SignIn() {
    jexobase::InitUserPersistentAuthOptions options;
    options.device_name = kDeviceName;
    service_->InitUserPersistentAuth(kUser, kHardwareID, kAccessToken, server_.Address(), options);
    turnUntil("sign-in", [&] { return app_.sign_in.has_value(); });
    check(app_.sign_in->success, "signed in (" + app_.sign_in->error + ")");
  }

  IdentityAndDevices Listing() {
    app_.listing.reset();
    service_->GetIdentityAndDevices("list");
    turnUntil("listing", [&] { return app_.listing.has_value(); });
    return resultOf(app_.listing, "GetIdentityAndDevices");
  }

  // Beats the service until `done` holds; a minute at most.
  void turnUntil(const std::string& what, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error(what + ": no answer within a minute");
      }
      for (const std::string& answer : server_.TakeAnswers()) service_->WebServiceResponse(answer);
      service_->Heartbeat();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  KeyServerProcess& server_;
  ServiceHostApp app_;
  std::shared_ptr<jexobase::IService> service_;
};

void firstDevice(KeyServerProcess& server) {
  DatabaseDirectory database;
  MemorySecretStore secrets;
  IdentityAndDevices before;
  MemorySecretStore::Entries stored;
  {
    ServiceRun run(database.str(), secrets, server);
    run.SignIn();
    run.service().ProvisionFirstDevice("first");
    run.turnUntil("ProvisionFirstDevice", [&] { return run.app().provisioned.has_value(); });
    resultOf(run.app().provisioned, "ProvisionFirstDevice");
    run.turnUntil("backup-key request", [&] { return run.app().backup_key_requests > 0; });
    passed("the first device is provisioned and asked for a backup key");

    run.service().GenerateBackupKey("backup");
    run.turnUntil("GenerateBackupKey", [&] { return run.app().backup_key.has_value(); });
    check(!resultOf(run.app().backup_key, "GenerateBackupKey").backup_key.empty(),
          "a backup key is made");

    before = run.Listing();
    check(before.has_current_device &&
              sameDevice(before.current_device.device_id, run.service().GetJBDeviceID()),
          "the chain lists this device with its local key");
    check(before.has_backup_key, "the chain lists the backup key");
    check(run.app().errors.empty(), "no asynchronous error was reported");
    stored = secrets.entries();
  }
  check(!database.empty(), "the user's database is in the host's directory");

  ServiceRun restarted(database.str(), secrets, server);
  restarted.SignIn();
  check(sameDevice(restarted.service().GetJBDeviceID(), before.current_device.device_id),
        "the restarted service is the same device");
  restarted.service().EnsureDeviceIsProvisioned("ensure");
  restarted.turnUntil("EnsureDeviceIsProvisioned",
                      [&] { return restarted.app().ensured.has_value(); });
  check(resultOf(restarted.app().ensured, "EnsureDeviceIsProvisioned").result ==
            Ensured::ALREADY_PROVISIONED,
        "the restarted device is already provisioned");
  const IdentityAndDevices after = restarted.Listing();
  check(after.seqno == before.seqno && after.fingerprint == before.fingerprint &&
            after.has_current_device && after.has_backup_key,
        "the restarted device sees the same chain");
  check(secrets.entries() == stored, "the restart stored no new secret");
  check(restarted.app().errors.empty(), "no asynchronous error was reported");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " KEY_SERVER_PROGRAM\n";
    return 2;
  }
  // A key server that dies shows as a failed write and a missing answer,
  // not as a signal that ends the host.
  signal(SIGPIPE, SIG_IGN);
  try {
    KeyServerProcess server(argv[1], kUser);
    firstDevice(server);
    const int status = server.Finish();
    check(status == 0, "the key server saw no fault (status " + std::to_string(status) + ")");
  } catch (const std::exception& e) {
    std::cerr << "host check FAILED: " << e.what() << '\n';
    return 1;
  }
  std::cout << "host check passed\n";
  return 0;
}
