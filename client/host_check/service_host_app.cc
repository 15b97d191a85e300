#include "service_host_app.h"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "key_server_process.h"

namespace {

// JEXOBASE_HOST_CHECK_LOG=1 shows every library log line, not only errors.
bool logEverything() {
  const char* wanted = std::getenv("JEXOBASE_HOST_CHECK_LOG");
  return wanted != nullptr && std::string(wanted) == "1";
}

}  // namespace

ServiceHostApp::ServiceHostApp(std::string cache_dir, KeyServerProcess& key_server)
    : cache_dir_(std::move(cache_dir)), key_server_(key_server) {}

std::string ServiceHostApp::GetConfigStr(jexobase::JexoAppConfigStrTyp const& kind) {
  return kind == jexobase::JexoAppConfigStrTyp::CACHE_DIR ? cache_dir_ : std::string();
}

void ServiceHostApp::WebServiceRequest(std::string const& request) { key_server_.Send(request); }

void ServiceHostApp::OnJexobaseError(jexobase::ErrorDesc const& error) {
  errors.push_back(error.printf());
}

void ServiceHostApp::OnJexobaseLog(std::string const& line, jexobase::LogLevel const& level) {
  if (level >= jexobase::LogLevel_Error || logEverything()) std::cerr << line << '\n';
}

void ServiceHostApp::OnInitUserPersistentAuthEx(jexobase::UserID const&, std::string const&,
                                                std::string const&, std::string const&,
                                                bool success, std::string const& error) {
  sign_in = SignIn{success, error};
}

void ServiceHostApp::OnProvisionFirstDevice(
    std::string const&,
    jexobase::ErrorOrResult<jexobase::ProvisionFirstDeviceResult> const& result) {
  provisioned = result;
}

void ServiceHostApp::OnGenerateBackupKeyEx(
    std::string const&, jexobase::ErrorOrResult<jexobase::GenerateBackupKeyResult> const& result) {
  backup_key = result;
}

void ServiceHostApp::OnGetIdentityAndDevices(
    std::string const&, jexobase::ErrorOrResult<jexobase::IdentityAndDevices> const& result) {
  listing = result;
}

void ServiceHostApp::OnEnsureDeviceIsProvisioned(
    std::string const&,
    jexobase::ErrorOrResult<jexobase::EnsureDeviceIsProvisionedResult> const& result) {
  ensured = result;
}

void ServiceHostApp::NotifyNeedBackupKey() { ++backup_key_requests; }
