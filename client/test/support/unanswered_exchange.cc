#include "support/unanswered_exchange.h"

#include <gtest/gtest.h>

#include <exception>
#include <vector>

#include "core/async_value_timeout_error.h"
#include "support/clock_waiting_work.h"
#include "transport/i_curly.h"

namespace jexobase::testing {

std::string ExpectExchangeTimesOut(ManualClock& clock, FakeWebService& web,
                                   const std::function<void()>& work) {
  const auto sent = [&web] { return web.HTTPRequests().size() + web.DNSRequests().size(); };
  try {
    ExpectWorkPausesOn(clock, {ICurly::kAnswerBound}, sent, work);
    ADD_FAILURE() << "an exchange the host never answered succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(AsyncValueTimeoutError().get_error_msg()),
              std::string::npos)
        << "the error does not say it timed out: " << e.what();
  }
  const std::vector<std::string> cancelled = web.CanceledIDs();
  if (cancelled.size() != 1) {
    ADD_FAILURE() << "the host was told to drop " << cancelled.size() << " requests, not one";
    return {};
  }
  const std::string& req_id = cancelled[0];
  const std::vector<CurlyHTTPRequest> http = web.HTTPRequests();
  const std::vector<CurlyDNSTXTLookupRequest> dns = web.DNSRequests();
  const bool was_lookup = !dns.empty() && dns.back().ReqID() == req_id;
  EXPECT_TRUE(was_lookup || (!http.empty() && http.back().ReqID() == req_id))
      << "a request followed the one that timed out";
  web.Deliver(was_lookup ? FakeWebService::EncodeDNSAnswer(req_id, FakeDNSAnswer::Records({"late"}))
                         : FakeWebService::EncodeHTTPAnswer(req_id, FakeHTTPAnswer::Status(200)));
  return req_id;
}

}  // namespace jexobase::testing
