#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/i_jexo_app_service.h"

class KeyServerProcess;

// The host object of one identity service: names its database directory,
// carries its web-service requests to the key server, and keeps the answers
// of the operations this host starts. Callbacks arrive inside Heartbeat, on
// the host's main thread; the web-service requests come from library threads.
class ServiceHostApp : public jexobase::IJexoAppService {
 public:
  template <typename T>
  using Answer = std::optional<jexobase::ErrorOrResult<T>>;

  struct SignIn {
    bool success = false;
    std::string error;
  };

  ServiceHostApp(std::string cache_dir, KeyServerProcess& key_server);

  std::string GetConfigStr(jexobase::JexoAppConfigStrTyp const& kind) override;
  void WebServiceRequest(std::string const& request) override;
  void OnJexobaseError(jexobase::ErrorDesc const& error) override;
  void OnJexobaseLog(std::string const& line, jexobase::LogLevel const& level) override;
  void OnInitUserPersistentAuthEx(jexobase::UserID const& user, std::string const& hardware_id,
                                  std::string const& access_token,
                                  std::string const& key_server_address, bool success,
                                  std::string const& error) override;
  void OnProvisionFirstDevice(
      std::string const& request_id,
      jexobase::ErrorOrResult<jexobase::ProvisionFirstDeviceResult> const& result) override;
  void OnGenerateBackupKeyEx(
      std::string const& request_id,
      jexobase::ErrorOrResult<jexobase::GenerateBackupKeyResult> const& result) override;
  void OnGetIdentityAndDevices(
      std::string const& request_id,
      jexobase::ErrorOrResult<jexobase::IdentityAndDevices> const& result) override;
  void OnEnsureDeviceIsProvisioned(
      std::string const& request_id,
      jexobase::ErrorOrResult<jexobase::EnsureDeviceIsProvisionedResult> const& result) override;
  void NotifyNeedBackupKey() override;

  std::optional<SignIn> sign_in;
  Answer<jexobase::ProvisionFirstDeviceResult> provisioned;
  Answer<jexobase::GenerateBackupKeyResult> backup_key;
  Answer<jexobase::IdentityAndDevices> listing;
  Answer<jexobase::EnsureDeviceIsProvisionedResult> ensured;
  int backup_key_requests = 0;
  std::vector<std::string> errors;

 private:
  const std::string cache_dir_;
  KeyServerProcess& key_server_;
};
