#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/i_web_service.h"
#include "support/freed_secret_watch.h"
#include "support/patience.h"
#include "transport/curly_dns_txt_lookup_request.h"
#include "transport/curly_http_request.h"

namespace jexobase::testing {

// What can go wrong with the answer to one request, besides its contents.
enum class FakeAnswerFault {
  kNone,
  kNoAnswer,     // the host never answers
  kMalformed,    // the answer text is not a frame
  kDuplicate,    // the same answer arrives twice
  kUnknownID,    // the answer names a request id nobody sent
  kThrowInCall,  // WebServiceRequest throws (std::runtime_error "fake host refused")
};

// The fake host's answer to one HTTP request.
struct FakeHTTPAnswer {
  std::uint64_t status_code = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  std::uint64_t upload_size = 0;
  // Non-empty: a transport failure; the other contents are sent as well.
  std::string error;
  std::chrono::milliseconds delay{0};
  FakeAnswerFault fault = FakeAnswerFault::kNone;

  static FakeHTTPAnswer Status(std::uint64_t status, std::string body = {});
  static FakeHTTPAnswer TransportError(std::string error);
  static FakeHTTPAnswer Fault(FakeAnswerFault fault);
};

// The fake host's answer to one DNS TXT lookup.
struct FakeDNSAnswer {
  std::vector<std::string> txt_records;
  std::string error;
  std::chrono::milliseconds delay{0};
  FakeAnswerFault fault = FakeAnswerFault::kNone;

  static FakeDNSAnswer Records(std::vector<std::string> txt_records);
  static FakeDNSAnswer Error(std::string error);
  static FakeDNSAnswer Fault(FakeAnswerFault fault);
};

// A host IWebService for tests. Every request frame is decoded (a frame
// that does not decode fails the test) and recorded; an answer comes from
// the scripted queue, else from the handler, else is a 200 with an empty
// body. Answers are delivered on the fake's own thread (kAsync, the
// default), from inside WebServiceRequest (kInCall), or, as a real host does,
// only from the host's main loop (kHostLoop): queued until the loop calls
// DeliverPending. Cancel frames are counted, never answered. Frames are
// never logged.
//
// Stop the fake before the request layer it feeds is destroyed, and destroy
// it after: the layer may send cancel frames until it is gone.
class FakeWebService : public IWebService {
 public:
  enum class Delivery { kAsync, kInCall, kHostLoop };
  using Sink = std::function<void(std::string const&)>;
  using HTTPHandler = std::function<FakeHTTPAnswer(CurlyHTTPRequest const&)>;
  using DNSHandler = std::function<FakeDNSAnswer(CurlyDNSTXTLookupRequest const&)>;

  FakeWebService();
  ~FakeWebService() override;
  FakeWebService(FakeWebService const&) = delete;
  FakeWebService& operator=(FakeWebService const&) = delete;

  // Where answer texts go: the callback that Curly::Init returned.
  void Bind(Sink sink);
  void SetDelivery(Delivery delivery);
  // Handlers run on the requesting thread, without the fake's lock held,
  // so they must be thread-safe. A fake key server plugs in here.
  void SetHTTPHandler(HTTPHandler handler);
  void SetDNSHandler(DNSHandler handler);
  // Scripted answers, used in order before the handler is asked.
  void PushHTTPAnswer(FakeHTTPAnswer answer);
  void PushDNSAnswer(FakeDNSAnswer answer);

  // A host that never answers: every later request whose URL (a lookup's
  // domain) holds `part`, every request when it is empty, is recorded and
  // left unanswered, the scripted answers and the handlers not asked. Cancel
  // frames are still counted.
  void LeaveUnanswered(std::string part = {});

  // Hands any text to the sink now, on the calling thread.
  void Deliver(std::string const& text);
  // kHostLoop: hands every queued answer that is due to the sink, in order,
  // on the calling thread (the host's main loop); returns how many. Answers
  // queued while it runs wait for the next call.
  std::size_t DeliverPending();
  // Ends delivery: answers not yet delivered, and any later ones, are
  // dropped; requests are still recorded. Idempotent.
  void Stop();
  // Blocks until every answer queued so far has been delivered (kHostLoop:
  // by another thread's DeliverPending).
  void WaitUntilDelivered();

  // The requests as the host received them (each parsed from its frame, so
  // with a Context of its own, not the caller's).
  std::vector<CurlyHTTPRequest> HTTPRequests() const;
  std::vector<CurlyDNSTXTLookupRequest> DNSRequests() const;
  std::vector<std::string> CanceledIDs() const;
  std::size_t CancelCount() const;
  // Wait (bounded) until that many frames of the kind have arrived.
  bool WaitForHTTPRequests(std::size_t count, std::chrono::milliseconds timeout = kPatience) const;
  bool WaitForCancels(std::size_t count, std::chrono::milliseconds timeout = kPatience) const;

  void WebServiceRequest(std::string const& request) override;

  // The answer frames' texts, for tests that deliver by hand.
  static std::string EncodeHTTPAnswer(std::string const& req_id, FakeHTTPAnswer const& answer);
  static std::string EncodeDNSAnswer(std::string const& req_id, FakeDNSAnswer const& answer);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
    std::string text;
  };

  void onHTTP(CurlyHTTPRequest const& request);
  void onDNS(CurlyDNSTXTLookupRequest const& request);
  // Whether a request to `name` is one LeaveUnanswered leaves so.
  bool leftUnansweredLocked(std::string const& name) const;
  // Sends the texts of one answer according to its fault and delay.
  void answer(std::string const& req_id, FakeAnswerFault fault, std::chrono::milliseconds delay,
              std::function<std::string(std::string const&)> const& encode);
  void schedule(std::chrono::milliseconds delay, std::string text);
  // The earliest pending answer queued before order `before`, or end().
  std::vector<Pending>::iterator earliestPending(std::uint64_t before = UINT64_MAX);
  // Takes `next` out and hands it to the sink with the lock released.
  void deliverOne(std::unique_lock<std::mutex>& lock, std::vector<Pending>::iterator next);
  void deliveryLoop();

  testing_util::HostSideTeardown host_side_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Sink sink_;
  Delivery delivery_ = Delivery::kAsync;
  HTTPHandler httpHandler_;
  DNSHandler dnsHandler_;
  std::deque<FakeHTTPAnswer> httpScript_;
  std::deque<FakeDNSAnswer> dnsScript_;
  std::vector<CurlyHTTPRequest> httpRequests_;
  std::vector<CurlyDNSTXTLookupRequest> dnsRequests_;
  std::vector<std::string> canceled_;
  std::vector<Pending> pending_;
  std::uint64_t nextOrder_ = 0;
  bool delivering_ = false;
  bool stopped_ = false;
  // Set by LeaveUnanswered.
  std::optional<std::string> unanswered_;
  std::thread thread_;
};

}  // namespace jexobase::testing
