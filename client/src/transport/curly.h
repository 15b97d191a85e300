#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/i_web_service.h"
#include "core/clock.h"
#include "core/host_gate.h"
#include "core/labeling_logger.h"
#include "core/slot_holding.h"
#include "runtime/mail_app_slots.h"
#include "transport/call_gate.h"
#include "transport/i_curly.h"

namespace jexobase {

// The request layer over the host's IWebService: frames each request, hands
// it to the host and resolves the caller's AsyncValue when the host's answer
// comes back through the callback returned by Init.
//
// The host may answer from inside WebServiceRequest, or from any thread
// before or after that call returns: the waiter is registered before the
// frame leaves and no lock is held while the host runs. Destroying the layer
// fails every request still waiting with ContextCanceledException.
class Curly : public ICurly, public LabelingLogger {
 public:
  using ResponseCallback = std::function<void(std::string const&)>;

  // The logger is not owned and must outlive the layer.
  explicit Curly(ILogger* logger);
  ~Curly() override;
  Curly(Curly const&) = delete;
  Curly& operator=(Curly const&) = delete;

  // Binds the layer to the host, once; a second call throws InternalError
  // 1 / 30 and keeps the first binding. A null service is refused likewise.
  // The returned callback takes the text of each answer frame. It may
  // outlive the layer: an answer is then dropped, and the destructor waits
  // for one still being handled. Given `host_calls`, the gate of its owner's
  // host calls, every frame goes to the host through it: a request a worker
  // starts once the owner is cut off from the host fails and is never sent.
  // Given the owner's `mail_slots`, a frame made for an object that holds
  // one of them (an e-mail or voicemail object's request) also passes that
  // object's own gate: its destroy and Uninit wait for the frame under way
  // and cut off the next.
  ResponseCallback Init(IWebService* service, std::shared_ptr<HostGate> host_calls = nullptr,
                        std::shared_ptr<const MailAppSlots> mail_slots = nullptr);

  // The reader of a request's answer, which waits with no deadline of its
  // own: open on the layer itself, not to callers through ICurly.
  std::shared_ptr<AsyncValueReader<CurlyResponse>> Do(CurlyHTTPRequest const& request) override;
  std::shared_ptr<AsyncValueReader<std::vector<std::string>>> Do(
      CurlyDNSTXTLookupRequest const& request) override;

  // Reads one answer frame. Text that does not decode, or decodes to no
  // known answer, is logged and dropped; an id that is not waiting is
  // logged and dropped.
  void onWebServiceResponse(std::string const& text);

  // Fails every request still waiting, and every later one, at once as
  // cancelled, without a frame to the host: for an owner that must join
  // workers while nobody can deliver the host's answers any more.
  void Close();

  // The name of a request's cancel callback on its Context.
  static std::string curlyCtxCbKey(std::string const& req_id);

 private:
  template <typename T>
  struct Waiter {
    std::shared_ptr<AsyncValueWriter<T>> writer;
    std::shared_ptr<Context> ctx;
    // The object whose work the request is (MailAppSlots::HolderOfCallFor):
    // its cancel goes through that object or not at all.
    std::optional<SlotHolding> holder;
  };
  template <typename T>
  using WaiterMap = std::unordered_map<std::string, Waiter<T>>;

  // What a cancel callback and the answer callback reach the layer through,
  // so that a callback that outlives the layer (a cancel already taken out
  // by a cancelling thread, an answer the host hands over while the owner
  // destroys the layer) finds it gone instead of freed memory.
  struct Lifeline {
    explicit Lifeline(Curly& layer) : curly(layer) {}
    Curly& curly;
    CallGate gate;
  };

  void GiveBack(std::string const& req_id) override;

  template <typename T>
  std::shared_ptr<AsyncValueReader<T>> doImpl(std::shared_ptr<Context> const& ctx,
                                              std::string const& req_id, std::string const& frame,
                                              WaiterMap<T> Curly::*waiters);
  // Takes the waiter out of its map; whoever takes it resolves it.
  template <typename T>
  std::optional<Waiter<T>> takeWaiter(WaiterMap<T> Curly::*waiters, std::string const& req_id);
  template <typename T>
  bool isWaiting(WaiterMap<T> Curly::*waiters, std::string const& req_id);
  void onHTTPResponse(jexobase_web_service::HTTPResponse const& response);
  void onDNSTXTLookupResponse(jexobase_web_service::DNSTXTLookupResponse const& response);
  void onCtxCancel(std::string const& req_id);
  // Takes the request `req_id` out of waiting, fails its reader with
  // `failure` and tells the host to drop it. Returns the request's Context;
  // null when it no longer waits.
  std::shared_ptr<Context> dropWaiting(std::string const& req_id,
                                       std::exception_ptr const& failure);
  // Hands `frame`, made for `ctx` in the work of `holder`, to the host,
  // through the gates of that call (see Init).
  void send(Context const& ctx, IWebService* service, std::string const& frame,
            std::optional<SlotHolding> holder) const;
  // Runs fn on the layer unless it is gone; the destructor waits for it.
  static void throughLifeline(Lifeline& lifeline, std::function<void(Curly&)> const& fn);
  void addCancelCallback(std::shared_ptr<Context> const& ctx, std::string const& req_id);
  void log(std::string const& func, int line, std::string const& msg, LogLevel level) const;

  IClock* clock_;
  IWebService* webService_ = nullptr;
  std::shared_ptr<HostGate> host_calls_;
  std::shared_ptr<const MailAppSlots> mail_slots_;
  std::mutex mutex_;
  bool initialized_ = false;
  bool closed_ = false;
  WaiterMap<CurlyResponse> httpWaiters_;
  WaiterMap<std::vector<std::string>> dnsWaiters_;
  // The waiters Close failed, kept until the layer goes (after the workers
  // that wait on them have stopped): a worker woken with the failure may
  // still be reading it, and the failure goes with its last reference.
  WaiterMap<CurlyResponse> failedHttpWaiters_;
  WaiterMap<std::vector<std::string>> failedDnsWaiters_;
  std::shared_ptr<Lifeline> lifeline_;
};

}  // namespace jexobase
