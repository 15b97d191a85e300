/*
 * Plays the host's side of the web service: it decodes and records request frames and sends answer
 * texts to the bound sink. onHTTP and onDNS choose an answer, answer applies its fault, and
 * schedule either calls the sink at once or queues the text in pending_. The queue is emptied by
 * the fake's own thread in deliveryLoop or by the caller of DeliverPending. One mutex guards the
 * shared state, but handlers and sinks are called with it released, so they can make new requests.
 * changed_ announces arrivals, deliveries, a change of delivery mode and the stop.
 */
#include "support/fake_web_service.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "support/freed_secret_watch.h"
#include "transport/web_service_frame.h"

namespace jexobase::testing {

FakeHTTPAnswer FakeHTTPAnswer::Status(std::uint64_t status, std::string body) {
  FakeHTTPAnswer answer;
  answer.status_code = status;
  answer.body = std::move(body);
  return answer;
}

// The status keeps its default, so the encoded frame carries 200 beside the error.
FakeHTTPAnswer FakeHTTPAnswer::TransportError(std::string error) {
  FakeHTTPAnswer answer;
  answer.error = std::move(error);
  return answer;
}

FakeHTTPAnswer FakeHTTPAnswer::Fault(FakeAnswerFault fault) {
  FakeHTTPAnswer answer;
  answer.fault = fault;
  return answer;
}

FakeDNSAnswer FakeDNSAnswer::Records(std::vector<std::string> txt_records) {
  FakeDNSAnswer answer;
  answer.txt_records = std::move(txt_records);
  return answer;
}

FakeDNSAnswer FakeDNSAnswer::Error(std::string error) {
  FakeDNSAnswer answer;
  answer.error = std::move(error);
  return answer;
}

FakeDNSAnswer FakeDNSAnswer::Fault(FakeAnswerFault fault) {
  FakeDNSAnswer answer;
  answer.fault = fault;
  return answer;
}

// thread_ is the last member declared, so the mutex, the queue and the flags the loop reads are
// constructed before it starts.
FakeWebService::FakeWebService() : thread_([this] { deliveryLoop(); }) {}

FakeWebService::~FakeWebService() {
  host_side_.Enter();
  // Joins the delivery thread while the members it uses still exist; destroying a std::thread that
  // is still joinable would end the program.
  Stop();
}

void FakeWebService::Bind(Sink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

void FakeWebService::SetDelivery(Delivery delivery) {
  std::lock_guard<std::mutex> lock(mutex_);
  delivery_ = delivery;
  // In kHostLoop the delivery thread sleeps without a time limit even when answers are queued, so
  // a switch to another mode has to wake it.
  changed_.notify_all();
}

void FakeWebService::SetHTTPHandler(HTTPHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  httpHandler_ = std::move(handler);
}

void FakeWebService::SetDNSHandler(DNSHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  dnsHandler_ = std::move(handler);
}

void FakeWebService::PushHTTPAnswer(FakeHTTPAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  httpScript_.push_back(std::move(answer));
}

void FakeWebService::PushDNSAnswer(FakeDNSAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  dnsScript_.push_back(std::move(answer));
}

void FakeWebService::Deliver(std::string const& text) {
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = sink_;
  }
  // A fatal assertion returns from this function, so an empty sink is never called.
  ASSERT_TRUE(sink) << "FakeWebService: no sink bound";
  const testing_util::LibrarySide library;
  sink(text);
}

void FakeWebService::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    pending_.clear();
    changed_.notify_all();
  }
  // The loop needs the mutex to see stopped_ and leave, so the join comes after its release. A
  // second Stop finds the thread no longer joinable. Stop must not be called from a sink running
  // on the delivery thread, which cannot join itself.
  if (thread_.joinable()) {
    thread_.join();
  }
}

void FakeWebService::WaitUntilDelivered() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough: deliverOne takes the text out before the sink has run, and
  // delivering_ covers that gap. Stop ends the wait too, as it drops what was queued.
  changed_.wait(lock, [this] { return stopped_ || (pending_.empty() && !delivering_); });
}

std::vector<CurlyHTTPRequest> FakeWebService::HTTPRequests() const {
  const testing_util::HostSide host;
  std::lock_guard<std::mutex> lock(mutex_);
  return httpRequests_;
}

std::vector<CurlyDNSTXTLookupRequest> FakeWebService::DNSRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dnsRequests_;
}

std::vector<std::string> FakeWebService::CanceledIDs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_;
}

std::size_t FakeWebService::CancelCount() const { return CanceledIDs().size(); }

bool FakeWebService::WaitForHTTPRequests(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return httpRequests_.size() >= count; });
}

bool FakeWebService::WaitForCancels(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return canceled_.size() >= count; });
}

void FakeWebService::LeaveUnanswered(std::string part) {
  std::lock_guard<std::mutex> lock(mutex_);
  unanswered_ = std::move(part);
}

bool FakeWebService::leftUnansweredLocked(std::string const& name) const {
  // An unset unanswered_ matches nothing, while an empty one matches every name, because searching
  // for an empty string succeeds at position 0.
  return unanswered_ && name.find(*unanswered_) != std::string::npos;
}

void FakeWebService::WebServiceRequest(std::string const& text) {
  // What the host decodes, keeps and answers is its own; only the answer's
  // delivery hands control back.
  const testing_util::HostSide host;
  jexobase_web_service::Request frame;
  try {
    frame = decodeWebServiceRequest(text);
  } catch (std::exception const& e) {
    ADD_FAILURE() << "FakeWebService: request frame does not decode: " << e.what();
    return;
  }
  // A frame with two requests gives 2 and fails the test, but handling goes on with the first
  // branch that fits: cancel, then HTTP, then DNS.
  int parts = int{frame.has_cancel_request()} + int{frame.has_http_request()} +
              int{frame.has_dns_txt_lookup_request()};
  EXPECT_EQ(parts, 1) << "FakeWebService: a request frame carries exactly one request";
  if (frame.has_cancel_request()) {
    std::lock_guard<std::mutex> lock(mutex_);
    canceled_.push_back(frame.cancel_request().req_id());
    changed_.notify_all();
  } else if (frame.has_http_request()) {
    onHTTP(CurlyHTTPRequest::ParseFromWebServiceRequest(text));
  } else if (frame.has_dns_txt_lookup_request()) {
    onDNS(CurlyDNSTXTLookupRequest::ParseFromWebServiceRequest(text));
  }
}

void FakeWebService::onHTTP(CurlyHTTPRequest const& request) {
  FakeHTTPAnswer reply;
  HTTPHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    httpRequests_.push_back(request);
    // Waiters are told before an answer is chosen, so WaitForHTTPRequests can return while the
    // answer is not yet queued or delivered.
    changed_.notify_all();
    // Tested ahead of the script, so a request left unanswered does not use up a scripted answer
    // meant for a later one.
    if (leftUnansweredLocked(request.URL())) {
      reply.fault = FakeAnswerFault::kNoAnswer;
    } else if (!httpScript_.empty()) {
      reply = std::move(httpScript_.front());
      httpScript_.pop_front();
    } else {
      handler = httpHandler_;
    }
  }
  // The handler is empty here when the script or LeaveUnanswered settled the reply, and also when
  // none was set; in that last case the default reply goes out.
  if (handler) {
    reply = handler(request);
  }
  // The lambda may hold reply by reference because answer calls it before returning; only the
  // encoded text is queued.
  answer(request.ReqID(), reply.fault, reply.delay,
         [&reply](std::string const& req_id) { return EncodeHTTPAnswer(req_id, reply); });
}

void FakeWebService::onDNS(CurlyDNSTXTLookupRequest const& request) {
  FakeDNSAnswer reply;
  DNSHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dnsRequests_.push_back(request);
    changed_.notify_all();
    if (leftUnansweredLocked(request.Domain())) {
      reply.fault = FakeAnswerFault::kNoAnswer;
    } else if (!dnsScript_.empty()) {
      reply = std::move(dnsScript_.front());
      dnsScript_.pop_front();
    } else {
      handler = dnsHandler_;
    }
  }
  if (handler) {
    reply = handler(request);
  }
  answer(request.ReqID(), reply.fault, reply.delay,
         [&reply](std::string const& req_id) { return EncodeDNSAnswer(req_id, reply); });
}

void FakeWebService::answer(std::string const& req_id, FakeAnswerFault fault,
                            std::chrono::milliseconds delay,
                            std::function<std::string(std::string const&)> const& encode) {
  switch (fault) {
    case FakeAnswerFault::kNoAnswer:
      return;
    case FakeAnswerFault::kThrowInCall:
      // Leaves through WebServiceRequest to the requester, with nothing queued; the request has
      // been recorded by then.
      throw std::runtime_error("fake host refused");
    case FakeAnswerFault::kMalformed:
      schedule(delay, "not a frame!");
      return;
    case FakeAnswerFault::kUnknownID:
      schedule(delay, encode("jb|unknown-request-id-000"));
      return;
    case FakeAnswerFault::kDuplicate:
      // The second text is scheduled after the first and so arrives second. In kInCall the delay
      // is slept through twice: with 50 ms, the second arrives after about 100 ms.
      schedule(delay, encode(req_id));
      schedule(delay, encode(req_id));
      return;
    case FakeAnswerFault::kNone:
      schedule(delay, encode(req_id));
      return;
  }
}

void FakeWebService::schedule(std::chrono::milliseconds delay, std::string text) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) {
    return;
  }
  if (delivery_ == Delivery::kInCall) {
    Sink sink = sink_;
    // The sink may send another request from inside this call, which locks the same non-recursive
    // mutex, and the sleep would otherwise hold up other threads.
    lock.unlock();
    std::this_thread::sleep_for(delay);
    if (sink) {
      const testing_util::LibrarySide library;
      sink(text);
    }
    return;
  }
  // The order number settles ties between equal due times and lets DeliverPending tell older
  // answers from those queued during its run.
  pending_.push_back({std::chrono::steady_clock::now() + delay, nextOrder_++, std::move(text)});
  changed_.notify_all();
}

std::vector<FakeWebService::Pending>::iterator FakeWebService::earliestPending(
    std::uint64_t before) {
  // The vector is in order of queueing, not of due time, so all of it is searched. With order 0
  // due at 50 ms and orders 1 and 2 due at 10 ms, order 1 is chosen; with before set to 1, only
  // order 0 qualifies.
  auto earliest = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->order >= before) continue;
    if (earliest == pending_.end() || it->due < earliest->due ||
        (it->due == earliest->due && it->order < earliest->order)) {
      earliest = it;
    }
  }
  return earliest;
}

// Called with the lock held and returns with it held. Other threads can change pending_ while the
// sink runs, so iterators from before the call must not be used after it.
void FakeWebService::deliverOne(std::unique_lock<std::mutex>& lock,
                                std::vector<Pending>::iterator next) {
  std::string text = std::move(next->text);
  pending_.erase(next);
  Sink sink = sink_;
  delivering_ = true;
  lock.unlock();
  if (sink) {
    const testing_util::LibrarySide library;
    sink(text);
  }
  lock.lock();
  delivering_ = false;
  changed_.notify_all();
}

std::size_t FakeWebService::DeliverPending() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only what is queued now: an answer to a request made while delivering
  // waits for the host's next turn, as it would in a real host.
  std::uint64_t const horizon = nextOrder_;
  std::size_t delivered = 0;
  while (!stopped_) {
    // Searched afresh each round, since the queue may have changed during the last delivery. The
    // result has the earliest due time, so if it is not yet due, no other candidate is.
    auto next = earliestPending(horizon);
    if (next == pending_.end() || next->due > std::chrono::steady_clock::now()) {
      break;
    }
    deliverOne(lock, next);
    ++delivered;
  }
  return delivered;
}

void FakeWebService::deliveryLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    if (pending_.empty() || delivery_ == Delivery::kHostLoop) {
      // No predicate is needed: after any wakeup, even a spurious one, the loop tests the stop,
      // the queue and the mode again.
      changed_.wait(lock);
      continue;
    }
    auto next = earliestPending();
    // A copy: the queue may grow while this thread waits.
    auto const due = next->due;
    if (due > std::chrono::steady_clock::now()) {
      // A notification ends this wait early. If the thread waits for an answer due in 500 ms and
      // one due in 10 ms is queued, the next round picks the nearer one.
      changed_.wait_until(lock, due);
      continue;
    }
    deliverOne(lock, next);
  }
}

std::string FakeWebService::EncodeHTTPAnswer(std::string const& req_id,
                                             FakeHTTPAnswer const& answer) {
  jexobase_web_service::Response frame;
  auto* http = frame.mutable_http_response();
  http->set_req_id(req_id);
  // Everything given is sent, as a host may: an error must win over the rest.
  if (!answer.error.empty()) {
    http->set_error(answer.error);
  }
  http->set_status_code(answer.status_code);
  http->mutable_headers()->insert(answer.headers.begin(), answer.headers.end());
  http->set_body(answer.body);
  // A size of 0 leaves the field unset rather than sending a zero.
  if (answer.upload_size != 0) {
    http->set_upload_size(answer.upload_size);
  }
  return encodeWebServiceFrame(frame);
}

std::string FakeWebService::EncodeDNSAnswer(std::string const& req_id,
                                            FakeDNSAnswer const& answer) {
  jexobase_web_service::Response frame;
  auto* dns = frame.mutable_dns_txt_lookup_response();
  dns->set_req_id(req_id);
  if (!answer.error.empty()) {
    dns->set_error(answer.error);
  }
  // Records are added even beside an error, in the order given.
  for (auto const& record : answer.txt_records) {
    dns->add_txt_records(record);
  }
  return encodeWebServiceFrame(frame);
}

}  // namespace jexobase::testing
