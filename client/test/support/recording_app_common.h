#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/i_app_common.h"
#include "api/user_id.h"
#include "core/error_desc.h"
#include "core/log_level.h"
#include "support/call_log.h"

namespace jexobase::testing {

struct LogLine {
  LogLevel level = LogLevel_Default;
  std::string line;
  // The thread that handed the line to the host.
  std::thread::id thread;
};

// The arguments of one OnInitUserPersistentAuth(Ex) answer.
struct InitAnswer {
  UserID user;
  std::string hardware_id;
  std::string access_token;
  std::string key_server_address;
  bool success = false;
  std::string error;
};

// The IAppCommon part shared by the recording host apps: it records web
// requests ("WebServiceRequest", value: the request text), configuration
// reads ("GetConfigStr"), log lines ("OnJexobaseLog", value: LogLine), error
// reports ("OnJexobaseError", error set) and sign-in answers
// ("OnInitUserPersistentAuthEx", value: InitAnswer; the plain form arrives
// here through its default). GetConfigStr answers ":memory:" for the cache
// directory unless told otherwise. Web requests can also be passed on to a
// fake host web service (ForwardWebRequests), so that the library's request
// layer gets answers.
class RecordingAppCommon : public virtual IAppCommon {
 public:
  RecordingAppCommon();

  void WebServiceRequest(std::string const& request) override;
  std::string GetConfigStr(JexoAppConfigStrTyp const& kind) override;
  void OnJexobaseError(ErrorDesc const& error) override;
  void OnJexobaseLog(std::string const& line, LogLevel const& level) override;
  void OnInitUserPersistentAuthEx(UserID const& user, std::string const& hardware_id,
                                  std::string const& access_token,
                                  std::string const& key_server_address, bool success,
                                  std::string const& error) override;

  void SetConfigStr(JexoAppConfigStrTyp kind, std::string value);
  // Later reads of `kind` throw, as those of a host whose configuration
  // fails, until it is set again.
  void ForgetConfigStr(JexoAppConfigStrTyp kind);
  // Later web requests are recorded and then handed to `web` (not owned;
  // null stops passing them on).
  void ForwardWebRequests(IWebService* web);

  CallLog& log() { return log_; }
  CallLog const& log() const { return log_; }
  std::vector<LogLine> Logs() const;
  std::vector<ErrorDesc> Errors() const;
  std::vector<InitAnswer> InitAnswers() const;
  std::vector<std::string> WebRequests() const;

 protected:
  CallLog log_{CallLog::Recorder::kHostApp};

 private:
  std::mutex config_mutex_;
  std::map<JexoAppConfigStrTyp, std::string> config_;
  std::atomic<IWebService*> web_{nullptr};
};

}  // namespace jexobase::testing
