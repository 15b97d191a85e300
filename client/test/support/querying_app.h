#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "api/jexo_app_config_str_typ.h"
#include "core/log_level.h"

namespace jexobase::testing {

// A host app that, from inside each configuration read and each log line the
// library hands it, asks its library object something (`query`) on a host
// thread of its own and waits for the answer, as a host that calls back in
// does. An answer that does not come within `bound` was held up by a library
// lock taken across the host call; such queries are counted in `held_up`
// and waited for only when the app goes, so that the test fails instead of
// hanging; after the first one the app asks nothing more. Callbacks come on
// the host's main thread.
template <typename App>
class QueryingApp : public App {
 public:
  ~QueryingApp() override {
    for (std::future<void>& answer : late_) answer.wait();
  }

  std::string GetConfigStr(JexoAppConfigStrTyp const& kind) override {
    ask("GetConfigStr");
    return App::GetConfigStr(kind);
  }
  void OnJexobaseLog(std::string const& line, LogLevel const& level) override {
    App::OnJexobaseLog(line, level);
    ask("OnJexobaseLog: " + line);
  }

  std::function<void()> query;
  std::chrono::milliseconds bound{5000};
  int asked = 0;
  int held_up = 0;
  // The callback in which the query was held up.
  std::string held_up_in;

 private:
  void ask(std::string callback) {
    if (!query || held_up > 0) return;
    ++asked;
    std::future<void> answer = std::async(std::launch::async, query);
    if (answer.wait_for(bound) == std::future_status::ready) return;
    ++held_up;
    held_up_in = std::move(callback);
    late_.push_back(std::move(answer));
  }

  std::vector<std::future<void>> late_;
};

}  // namespace jexobase::testing
