#include "support/recording_app_common.h"

#include <stdexcept>
#include <thread>

#include "support/freed_secret_watch.h"

namespace jexobase::testing {

RecordingAppCommon::RecordingAppCommon() { config_[JexoAppConfigStrTyp::CACHE_DIR] = ":memory:"; }

void RecordingAppCommon::WebServiceRequest(std::string const& request) {
  log_.Add({"WebServiceRequest", {}, std::nullopt, request});
  if (IWebService* web = web_.load()) web->WebServiceRequest(request);
}

void RecordingAppCommon::ForwardWebRequests(IWebService* web) { web_.store(web); }

std::string RecordingAppCommon::GetConfigStr(JexoAppConfigStrTyp const& kind) {
  log_.Add({"GetConfigStr", {}, std::nullopt, kind});
  std::lock_guard<std::mutex> lock(config_mutex_);
  auto it = config_.find(kind);
  if (it == config_.end()) throw std::runtime_error("RecordingAppCommon: no such config string");
  return it->second;
}

void RecordingAppCommon::OnJexobaseError(ErrorDesc const& error) {
  log_.Add({"OnJexobaseError", {}, error, {}});
}

void RecordingAppCommon::OnJexobaseLog(std::string const& line, LogLevel const& level) {
  log_.Add({"OnJexobaseLog", {}, std::nullopt, LogLine{level, line, std::this_thread::get_id()}});
}

void RecordingAppCommon::OnInitUserPersistentAuthEx(UserID const& user,
                                                    std::string const& hardware_id,
                                                    std::string const& access_token,
                                                    std::string const& key_server_address,
                                                    bool success, std::string const& error) {
  log_.Add({"OnInitUserPersistentAuthEx",
            {},
            std::nullopt,
            InitAnswer{user, hardware_id, access_token, key_server_address, success, error}});
}

void RecordingAppCommon::SetConfigStr(JexoAppConfigStrTyp kind, std::string value) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  config_[kind] = std::move(value);
}

void RecordingAppCommon::ForgetConfigStr(JexoAppConfigStrTyp kind) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  config_.erase(kind);
}

std::vector<LogLine> RecordingAppCommon::Logs() const {
  std::vector<LogLine> lines;
  for (auto const& c : log_.Calls("OnJexobaseLog")) lines.push_back(c.As<LogLine>());
  return lines;
}

std::vector<ErrorDesc> RecordingAppCommon::Errors() const {
  std::vector<ErrorDesc> errors;
  for (auto const& c : log_.Calls("OnJexobaseError")) errors.push_back(*c.error);
  return errors;
}

std::vector<InitAnswer> RecordingAppCommon::InitAnswers() const {
  const testing_util::HostSide host;
  std::vector<InitAnswer> answers;
  for (auto const& c : log_.Calls("OnInitUserPersistentAuthEx")) {
    answers.push_back(c.As<InitAnswer>());
  }
  return answers;
}

std::vector<std::string> RecordingAppCommon::WebRequests() const {
  std::vector<std::string> requests;
  for (auto const& c : log_.Calls("WebServiceRequest")) requests.push_back(c.As<std::string>());
  return requests;
}

}  // namespace jexobase::testing
