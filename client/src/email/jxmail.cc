#include "email/jxmail.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "contacts/sql_contact_storage.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/host_gate.h"
#include "core/log_level.h"
#include "core/public_call.h"
#include "core/trace_logger.h"
#include "email/sigchain_email_key_finder.h"
#include "runtime/common_tasks.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "util/public_type_names.h"
#include "util/sign_in_credentials.h"

namespace jexobase {

void DestroyJxmail(jxmail::IJxmail* jxmail) { Lifecycle::DestroyEntry<jxmail::Jxmail>(jxmail); }

}  // namespace jexobase

namespace jexobase::jxmail {

namespace {

ClientException clientError(std::string const& func, std::string const& text,
                            InternalErrorExtendedCode ext_code = EXT_CODE_NONE) {
  return ClientException(1, func + ": " + text, ext_code);
}

// Calls the object's own app, which nothing else of the object reaches,
// unless the host is cut off; a failure there is not the call's.
template <typename Call>
void tellApp(HostGate& host_calls, Call const& call) {
  try {
    CallHost(host_calls, call);
  } catch (...) {
    // Telling the host of a refusal must not raise another.
  }
}

// Threads of the e-mail object's pool.
constexpr std::uint64_t kPoolSize = 8;

}  // namespace

Jxmail::Jxmail() : ServiceUserObject(Context::JB_JXMAIL, "Jxmail", kPoolSize, this) {}

Jxmail::~Jxmail() { teardown(); }

void Jxmail::WebServiceResponse(std::string const& /*response*/) {}

void Jxmail::IncomingIPCMessage(std::string const& /*message*/) {}

void Jxmail::Init(IJxmailApp* app, ISecretStore* secret_store) {
  const PublicCall call;
  lifecycle().BehindPendingSteps(this, [this, app, secret_store] {
    initNow(app, secret_store);
    return true;
  });
}

void Jxmail::initNow(IJxmailApp* app, ISecretStore* secret_store) {
  // Without a secret store the host is refused as without an app.
  IJxmailApp* const host = secret_store != nullptr ? app : nullptr;
  // This interface reports no failure: those past the refusals are logged.
  const std::exception_ptr failure = init(
      host, "no jxmail app",
      [&] { return GetManager()->ClaimJxmailApp(this, app, lifecycle().HostCalls()); },
      [this] { GetManager()->ReleaseJxmailApp(this); });
  if (!failure) {
    refused_app_ = nullptr;
    return;
  }
  // A second Init of a live object is logged, and leaves it serving its
  // own app.
  if (host == nullptr || isInited()) return;
  // The object's logger, if it has one yet, writes to the app the service
  // answers for e-mail objects: the live object's, when that refused this
  // one. The refused host hears it on its own app.
  const std::string line = ExceptionToErrorDesc("Init", failure).printf();
  tellApp(*lifecycle().HostCalls(), [&] { host->OnJexobaseLog(line, LogLevel_Error); });
  refused_app_ = host;
}

template <typename Call>
void Jxmail::tellRefusedApp(Call const& call) const {
  // Read under the pass: an Uninit that lets the app go waits for the pass,
  // or has turned it away.
  tellApp(*lifecycle().HostCalls(), [&] {
    if (IJxmailApp* const app = refused_app_.load()) call(*app);
  });
}

bool Jxmail::serves(char const* call, std::string const& call_id) const {
  if (isInitedAndAuthed()) return true;
  const ErrorDesc error(1, std::string(call) + " " + call_id + ": this object's Init was refused");
  tellRefusedApp([&](IJxmailApp& app) { app.OnJexobaseError(error); });
  return false;
}

void Jxmail::InitUserPersistentAuth(UserID const& user, std::string const& hardware_id,
                                    std::string const& access_token,
                                    std::string const& key_server_address,
                                    InitUserPersistentAuthOptions const& options) {
  const PublicCall call;
  SignInBehindPendingSteps(
      lifecycle(), this, access_token, key_server_address,
      [this, user, hardware_id, options](SignInCredentials const& credentials) {
        signIn(user, hardware_id, credentials.access_token, credentials.key_server_address,
               options);
      });
}

void Jxmail::signIn(UserID const& user, std::string const& hardware_id,
                    std::string const& access_token, std::string const& key_server_address,
                    InitUserPersistentAuthOptions const& options) {
  const EntryCall call(lifecycle());
  if (!isInited()) {
    const std::string error = "InitUserPersistentAuth: this object's Init was refused";
    tellRefusedApp([&](IJxmailApp& app) {
      app.OnInitUserPersistentAuthEx(user, hardware_id, access_token, key_server_address, false,
                                     error);
    });
    return;
  }
  const auto ctx = mainThreadCtx();
  const TraceLogger trace(ctx,
                          "keyserver: " + key_server_address + " uid: " + user +
                              " hwid: " + hardware_id + to_string(options),
                          this, "InitUserPersistentAuth", __LINE__);
  SetInstanceLabel(UserDeviceLabel(user, hardware_id));

  bool success = false;
  std::string error_text;
  try {
    authenticate(ctx, user, hardware_id, options);
    success = true;
  } catch (...) {
    error_text =
        ExceptionToErrorDesc("InitUserPersistentAuth", std::current_exception()).get_error_msg();
    setAuthed(false);
  }
  queueAnswer(ctx, std::make_unique<OnInitUserPersistentAuthTask>(
                       GCtx()->GetUID(), GCtx()->GetHardwareID(), access_token, key_server_address,
                       success, error_text));
}

void Jxmail::authenticate(std::shared_ptr<Context> const& ctx, UserID const& user,
                          std::string const& hardware_id,
                          InitUserPersistentAuthOptions const& options) {
  constexpr char kFunc[] = "InitUserPersistentAuth";
  requireServiceSignedIn(kFunc);
  GlobalContext* const gctx = GCtx();
  const UserID context_user = gctx->GetUID();
  if (context_user != user) {
    throw clientError(
        kFunc, "GCtx previously inited with " + context_user + " unable to re-init with " + user);
  }
  const std::string context_hardware_id = gctx->GetHardwareID();
  if (context_hardware_id != hardware_id) {
    throw clientError(kFunc, "GCtx previously inited hardware ID " + context_hardware_id +
                                 " unable to re-init with " + hardware_id);
  }
  if (!contact_storage_) contact_storage_ = std::make_unique<contacts::SQLContactStorage>(gctx);
  own_address_ = NormalizedJxmailAddress(options.email_opts);
  if (!key_finder_) {
    Log(ctx, nullptr, kFunc, __LINE__, "making sigchain keyfinder", LogLevel_Info);
    key_finder_ = std::make_unique<SigchainEmailKeyFinder>(gctx, *contact_storage_);
  }
  setAuthed(true);
  registerWithInbox(ctx);
}

bool Jxmail::InitUserPersistentAuthComplete(UserID const& user) {
  const EntryCall call(lifecycle());
  return isSignedInAs(user);
}

void Jxmail::Heartbeat() {
  const EntryCall call(lifecycle());
  heartbeat();
}

void Jxmail::Uninit() {
  // A refused object is down already, so its take-down below does nothing:
  // its app is let go here, in turn with the Init that refused it.
  lifecycle().BehindPendingSteps(this, [this] {
    if (refused_app_.exchange(nullptr) != nullptr) {
      // A call telling the refused app may run on another thread, and the
      // host may free that app once this returns: the gate turns later ones
      // away and waits for those under way. The next Init opens it again.
      HostGate& host_calls = *lifecycle().HostCalls();
      host_calls.AwaitCallsElsewhere(host_calls.Close(), *g_systemClock, HostGate::kCloseWait);
    }
    return true;
  });
  askUninit();
}

void Jxmail::takeDown() {
  // The service's end and the object's destruction take it down whatever
  // its state: no later call answers on a refused app.
  refused_app_ = nullptr;
  uninit([this] { releaseApp(); });
}

void Jxmail::releaseApp() { GetManager()->ReleaseJxmailApp(this); }

sigchain_inbox::HandlerType Jxmail::GetSigchainInboxHandlerType() const {
  return sigchain_inbox::HandlerType::JXMAIL;
}

void Jxmail::SetClock(IClock* clock) {
  if (isInited()) GCtx()->setClock(clock);
}

void Jxmail::setKeyFinder(std::unique_ptr<IEmailKeyFinder> key_finder) {
  if (key_finder_) throw clientError(__func__, "must be called before InitUserPersistentAuth");
  key_finder_ = std::move(key_finder);
}

}  // namespace jexobase::jxmail
