#include "support/hand_answered_web_service.h"

#include <chrono>

#include "support/freed_secret_watch.h"
#include "support/patience.h"
#include "transport/web_service_frame.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::testing {

// The texts it keeps and the frames it decodes are the host's: its frees are
// not the library's.
void HandAnsweredWebService::WebServiceRequest(std::string const& text) {
  const testing_util::HostSide host;
  const std::lock_guard<std::mutex> lock(mutex_);
  texts_.push_back(text);
  arrived_.notify_all();
}

std::string HandAnsweredWebService::NextRequest() {
  const testing_util::HostSide host;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!arrived_.wait_for(lock, kPatience, [&] { return !texts_.empty(); })) {
    return std::string();
  }
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

std::string HandAnsweredWebService::ReqIDOf(std::string const& text) {
  const testing_util::HostSide host;
  jexobase_web_service::Request frame = decodeWebServiceRequest(text);
  auto* http = frame.mutable_http_request();
  for (auto* headers :
       {http->mutable_request_headers(), http->mutable_additional_proxy_tunnel_headers()}) {
    for (auto& entry : *headers) jexobox::util::WipeString(&entry.second);
  }
  return http->req_id();
}

}  // namespace jexobase::testing
