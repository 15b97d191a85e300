#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "api/i_web_service.h"

namespace jexobase::testing {

// A host that only keeps the texts of the frames it is sent, for a test that
// answers them by hand. It makes no copy of a raw header or body: a frame's
// text is base64, and the id is read under a wipe. So it suits tests that
// watch freed memory for secrets.
class HandAnsweredWebService : public IWebService {
 public:
  void WebServiceRequest(std::string const& text) override;

  // The next frame's text, oldest first; empty when none came in
  // kPatience of real time.
  std::string NextRequest();
  // The request id of an HTTP request frame; the decoded frame's headers
  // are wiped before it is freed.
  static std::string ReqIDOf(std::string const& text);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> texts_;
};

}  // namespace jexobase::testing
