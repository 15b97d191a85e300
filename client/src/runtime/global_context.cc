/*
 * Keeps one user's identity, sign-in options and services behind a single mutex, and hands them
 * out through short locked getters that throw when a service is unset. Each setter takes the lock
 * once and swaps the new value in. Calls on a replaced loader or telemetry object, and on another
 * context acting as floor witness, run after the lock is released, because they may reach back in
 * here and the mutex is not recursive. The database location is built from the user id, the device
 * id and the key-server client, so those must be in place before setDB. Unstored writes are
 * flushed before a connection is let go, and Shutdown has to run before destruction because the
 * destructor stops no service.
 */
#include "runtime/global_context.h"

#include <boost/container_hash/hash.hpp>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/internal_error.h"
#include "core/labeling_logger.h"
#include "core/log_level.h"
#include "instrumenters/performance_instrumenter.h"
#include "runtime/db/conn.h"
#include "runtime/db/database_file_removal.h"
#include "runtime/db/unstored_writes.h"
#include "runtime/db/user_db.h"
#include "runtime/db/write_batch.h"
#include "runtime/manager.h"

namespace jexobase {
namespace {

// The second number of the 1/70 error that the getters of unset services throw.
constexpr auto kExtCodeServiceNotSet = static_cast<InternalErrorExtendedCode>(70);
constexpr auto kExtCodeNoJBDeviceID = static_cast<InternalErrorExtendedCode>(71);
constexpr auto kExtCodeDuplicateHandler = static_cast<InternalErrorExtendedCode>(124);
constexpr auto kExtCodeUnknownHandler = static_cast<InternalErrorExtendedCode>(176);
// A primary code, unlike the extended codes above: CheckMinManifestVersion throws it with
// EXT_CODE_NONE, which callers see as 16/0.
constexpr int kCodeManifestVersionTooOld = 16;

// The member name goes into the text as given, so "ja_" yields "GlobalContext: ja_ is a nullptr".
// Thrown from a getter, it unwinds through the lock_guard, so the mutex is free again when the
// caller catches it.
[[noreturn]] void throwNotSet(const char* member) {
  throw InternalError(1, std::string("GlobalContext: ") + member + " is a nullptr",
                      kExtCodeServiceNotSet);
}

// For services handed out as plain pointers. The lock of the calling getter covers only reading
// the pointer, not the use the caller makes of it afterwards.
template <typename T>
T* required(T* service, const char* member) {
  if (service == nullptr) throwNotSet(member);
  return service;
}

// For services handed out shared. The returned copy is made while the getter holds the lock, so
// the reference is counted before a setter can swap the member and drop the context's own.
template <typename T>
std::shared_ptr<T> requiredShared(const std::shared_ptr<T>& service, const char* member) {
  if (!service) throwNotSet(member);
  return service;
}

}  // namespace

GlobalContext::MapKey::MapKey(UserID uid) : uid_(std::move(uid)) {}

GlobalContext::MapKey GlobalContext::GetMapKey(const UserID& uid) { return MapKey(uid); }

// clock_ has no initializer in the class, so it gets its first value here. The two services set
// here make GetClock and GetPerfInstrumenter work on a new context; they throw only after a setter
// was given null.
GlobalContext::GlobalContext()
    : clock_(g_systemClock), instrumenter_(std::make_unique<PerformanceInstrumenter>()) {}

// The flush comes first, while every member it may read through this context still exists. The
// witness is read without the lock, since no other thread may still use a context that is being
// destroyed. The witness itself must still be alive.
GlobalContext::~GlobalContext() {
  storeUnstoredWrites();
  if (floor_witness_ == nullptr) return;
  // Out of memory, what could not come back stays as it was, held for this
  // context still: the witness holds each root longer, never a second one.
  try {
    handBackRestarts(*floor_witness_, db_file_);
  } catch (const std::bad_alloc&) {
  }
}

// The address of restarts_acknowledged_ is the key under which the witness knows this context, so
// it must be the same one that setFloorWitness passes to Reopened. Takes the file as a parameter
// and no lock, so that setFloorWitness can pass the copy it took under its own lock.
void GlobalContext::handBackRestarts(GlobalContext& witness, const db::DatabaseFile& db_file) {
  // What this context's database stored under the witness's
  // acknowledgements goes with it, unless a file keeps it; what this
  // context kept of them goes back there either way.
  AcknowledgedRestarts& there = witness.RestartsAcknowledged();
  if (db_file.name.empty()) {
    there.ForgetStoredIn(&restarts_acknowledged_);
  } else {
    there.KeepStoredIn(&restarts_acknowledged_, db_file);
  }
}

// userDBLocationLocked reads this id, so it has to be set before setDB for the database to be
// opened at this user's location.
void GlobalContext::setUID(const UserID& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  uid_ = uid;
}

// Returns a copy made under the lock, so a later setUID does not change what the caller holds.
UserID GlobalContext::GetUID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uid_;
}

void GlobalContext::setHardwareID(const std::string& hardware_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  hardware_id_ = hardware_id;
}

std::string GlobalContext::GetHardwareID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hardware_id_;
}

// Also part of the database location, like the user id, so a change after setDB does not move the
// connection that is already open.
void GlobalContext::setJBDeviceID(const JBDeviceID& jb_device_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  jb_device_id_ = jb_device_id;
}

// The id is stored as a plain string and wrapped anew on each call. An empty string stands for
// "not set", so setting an empty id makes this throw again.
JBDeviceID GlobalContext::GetJBDeviceID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (jb_device_id_.empty()) {
    throw ClientException(1,
                          std::string("GetJBDeviceID") + ": " +
                              "jb_device_id is empty. Is GetJBDeviceID called outside of P2 code?",
                          kExtCodeNoJBDeviceID);
  }
  return JBDeviceID(jb_device_id_);
}

JBDeviceID GlobalContext::GetJBDeviceIDAllowEmpty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return JBDeviceID(jb_device_id_);
}

bool GlobalContext::HasJBDeviceID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !jb_device_id_.empty();
}

void GlobalContext::setInitUserPersistentAuth() {
  std::lock_guard<std::mutex> lock(mutex_);
  inited_and_authed_ = true;
}

void GlobalContext::unsetInitUserPersistentAuth() {
  std::lock_guard<std::mutex> lock(mutex_);
  inited_and_authed_ = false;
}

bool GlobalContext::IsInitedAndAuthed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inited_and_authed_;
}

void GlobalContext::setInitAuthOptions(const InitUserPersistentAuthOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  init_auth_options_ = options;
}

InitUserPersistentAuthOptions GlobalContext::GetInitAuthOptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return init_auth_options_;
}

// The reference into the options is valid only because the lock is held to the end of the
// expression. One empty string among the four is enough for false.
bool GlobalContext::HasIdpInitOptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& idp = init_auth_options_.idp_details;
  return !idp.login_email.empty() && !idp.idp_domain.empty() && !idp.adn.empty() &&
         !idp.idp_snapshot_path.empty();
}

void GlobalContext::SetManifestVersionObsolescence(
    jxmail::ManifestVersionObsolescence obsolescence) {
  std::lock_guard<std::mutex> lock(mutex_);
  manifest_version_obsolescence_ = obsolescence;
}

jxmail::ManifestVersionObsolescence GlobalContext::GetManifestVersionObsolescence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return manifest_version_obsolescence_;
}

// Every value other than OKAY is refused. OKAY is the initial value, so the check passes until
// SetManifestVersionObsolescence says otherwise.
void GlobalContext::CheckMinManifestVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (manifest_version_obsolescence_ == jxmail::ManifestVersionObsolescence::OKAY) return;
  throw ClientException(
      kCodeManifestVersionTooOld,
      std::string("CheckMinManifestVersion") + ": " + "Version too old for account. Update Jexo.",
      EXT_CODE_NONE);
}

// Pairs with installJBClient: whichever of manager and client arrives second triggers SetIsDev.
// With setManager first and setJBClient next, the first call finds no client and skips, and the
// second one tells the manager. SetIsDev and the client's IsDev run under the lock here, so
// neither may call back into this context.
void GlobalContext::setManager(Manager* manager) {
  std::lock_guard<std::mutex> lock(mutex_);
  manager_ = manager;
  // Clearing the manager has nobody to tell.
  if (manager_ != nullptr && raradiver_client_) manager_->SetIsDev(raradiver_client_is_dev_());
}

Manager* GlobalContext::GetManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return required(manager_, "manager_");
}

bool GlobalContext::HasManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return manager_ != nullptr;
}

void GlobalContext::setJa(IJexoAppAdapter* ja) {
  std::lock_guard<std::mutex> lock(mutex_);
  ja_ = ja;
}

IJexoAppAdapter* GlobalContext::GetJa() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return required(ja_, "ja_");
}

bool GlobalContext::HasJa() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ja_ != nullptr;
}

void GlobalContext::SetLog(ILogger* log) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = log;
}

ILogger* GlobalContext::GetLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return required(log_, "log_");
}

bool GlobalContext::HasLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_ != nullptr;
}

// Reads the pointer once under one lock, so a caller that can do without a logger need not pair
// HasLog with GetLog and risk a change in between.
ILogger* GlobalContext::FindLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void GlobalContext::setClock(IClock* clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock;
}

IClock* GlobalContext::GetClock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return required(clock_, "clock_");
}

// The query holds a plain pointer to the client, so both are replaced under one lock: nobody can
// ask the old query once the new client is visible. Clearing the client tells the manager nothing,
// and it keeps the last value it was given.
void GlobalContext::installJBClient(std::shared_ptr<IRaradiverClient> client, DevQuery is_dev) {
  std::lock_guard<std::mutex> lock(mutex_);
  raradiver_client_ = std::move(client);
  raradiver_client_is_dev_ = std::move(is_dev);
  if (manager_ != nullptr && raradiver_client_) manager_->SetIsDev(raradiver_client_is_dev_());
}

std::shared_ptr<IRaradiverClient> GlobalContext::GetJBClient() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!raradiver_client_) throwNotSet("raradiver_client_");
  return raradiver_client_;
}

std::shared_ptr<IRaradiverClient> GlobalContext::FindJBClient() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raradiver_client_;
}

void GlobalContext::setServerKeys(std::shared_ptr<IServerKeys> server_keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Declared after the lock, so the replaced object dies while it is held.
  auto replaced = std::exchange(server_keys_, std::move(server_keys));
}

std::shared_ptr<IServerKeys> GlobalContext::GetServerKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requiredShared(server_keys_, "server_keys_");
}

bool GlobalContext::HasServerKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_keys_ != nullptr;
}

// Null is accepted and makes GetPerfInstrumenter throw until another one is set. As in
// setServerKeys, the old object loses the context's reference before the lock is released.
void GlobalContext::setPerfInstrumenter(std::shared_ptr<PerformanceInstrumenter> instrumenter) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto replaced = std::exchange(instrumenter_, std::move(instrumenter));
}

std::shared_ptr<PerformanceInstrumenter> GlobalContext::GetPerfInstrumenter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requiredShared(instrumenter_, "instrumenter_");
}

void GlobalContext::setDeviceKeyPoster(std::shared_ptr<IDeviceKeyPoster> poster) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto replaced = std::exchange(devicekey_poster_, std::move(poster));
}

std::shared_ptr<IDeviceKeyPoster> GlobalContext::GetDeviceKeyPoster() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requiredShared(devicekey_poster_, "devicekey_poster_");
}

bool GlobalContext::HasDeviceKeyPoster() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devicekey_poster_ != nullptr;
}

std::shared_ptr<IDeviceKeyPoster> GlobalContext::FindDeviceKeyPoster() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devicekey_poster_;
}

void GlobalContext::installTelemetry(const std::shared_ptr<Context>& ctx,
                                     std::shared_ptr<Telemetry> telemetry, const Call& start,
                                     Call stop) {
  // Refused before anything is swapped, so the telemetry already installed keeps running.
  if (!telemetry) throwNotSet("telemetry_");
  // A started telemetry object owns a running thread; destroying it unstopped
  // would end the process. The old object is stopped and the new one started
  // without a lock: on a main-thread context their lines reach the host at
  // once, and the host may call back in (a sign-in that replaces the
  // telemetry again). Each replacement keeps both objects alive until it is
  // done with them, and a stopped object never starts: a replacement that
  // overtakes this one between its steps stops the new object for good.
  const std::shared_ptr<Telemetry> installed = telemetry;
  std::shared_ptr<Telemetry> replaced;
  Call stop_old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The object and its stop call are swapped together, so each replacement stops exactly the
    // object it displaced. If B replaces A and C replaces B before B has started, the first call
    // stops A and the second stops B, whose later start then has no effect.
    replaced = std::exchange(telemetry_, std::move(telemetry));
    stop_old = std::exchange(telemetry_stop_, std::move(stop));
  }
  if (stop_old) stop_old(ctx);
  start(ctx);
}

Telemetry* GlobalContext::GetTelemetry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return required(telemetry_.get(), "telemetry_");
}

bool GlobalContext::HasTelemetry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telemetry_ != nullptr;
}

// The flush takes the mutex itself, so it must come before the lock here. The device key is then
// read under the lock, so the provider must not call back into this context. An open that throws
// leaves before installDBLocked, which is why the previous connection stays.
void GlobalContext::installDB(const DeviceKeyRead& read_device_key, const std::string& cache_dir) {
  storeUnstoredWrites();
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<DeviceKey> device_key;
  if (read_device_key) device_key = read_device_key();
  installDBLocked(db::OpenUserDB(userDBLocationLocked(cache_dir), device_key, log_));
}

// Follows the same order as installDB, but the keys come ready made, so no provider is called
// under the lock.
void GlobalContext::setDB(const std::vector<const DeviceKey*>& device_keys,
                          const std::string& cache_dir) {
  storeUnstoredWrites();
  std::lock_guard<std::mutex> lock(mutex_);
  installDBLocked(db::OpenUserDB(userDBLocationLocked(cache_dir), device_keys, log_));
}

// The caller holds mutex_, and `opened` must not be null. File() has to be read before the move in
// the last step empties `opened`. The old connection loses the context's reference only on return,
// when the new one is already in place.
void GlobalContext::installDBLocked(std::unique_ptr<db::Conn> opened) {
  // The file and its making as the connection's open fixed them, so that
  // of contexts opening one file at once exactly one made it; none is made
  // for an open refused without a key.
  if (!opened->File().name.empty()) db_file_ = opened->File();
  auto replaced = std::exchange(db_conn_, std::move(opened));
}

// The caller holds mutex_. Without a client, the location counts as that of a development key
// server, so a location taken before setJBClient can differ from one taken after it for the same
// user and directory.
db::UserDBLocation GlobalContext::userDBLocationLocked(const std::string& cache_dir) const {
  db::UserDBLocation location;
  location.cache_dir = cache_dir;
  location.uid = uid_;
  location.jb_device_id = jb_device_id_;
  location.dev_key_server = !raradiver_client_ || raradiver_client_is_dev_();
  return location;
}

db::UserDBLocation GlobalContext::UserDBLocationIn(const std::string& cache_dir) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userDBLocationLocked(cache_dir);
}

// The batch lookup comes first and takes no lock of this context: inside a batch, a thread keeps
// getting the batch's connection even if another thread installs a new one meanwhile. Other
// threads get the installed connection. The result is shared, so the connection stays open while a
// caller holds it, even across ClearDBConn.
std::shared_ptr<db::Conn> GlobalContext::GetDBConn() const {
  if (std::shared_ptr<db::Conn> batched = db::WriteBatch::OpenOnThisThreadFor(this)) {
    return batched;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  required(db_conn_.get(), "db_conn_");
  return db_conn_;
}

// Throws 1/70 through GetDBConn when no connection is installed. Passing `this` ties the batch to
// this context, the same pointer by which GetDBConn looks it up.
db::WriteBatch GlobalContext::OpenWriteBatch() const { return db::WriteBatch(GetDBConn(), this); }

bool GlobalContext::HasDBConn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_conn_ != nullptr;
}

db::DatabaseFile GlobalContext::DBFile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_file_;
}

// The swap and the copy of the file happen under one lock, while the calls on either witness run
// without it. Going from witness A to B hands back to A first and then reopens the file at B.
// Naming A again hands nothing back, but still calls Reopened when a file is known. Null only
// hands back. The replaced witness must still be alive here.
void GlobalContext::setFloorWitness(GlobalContext* witness) {
  GlobalContext* replaced = nullptr;
  db::DatabaseFile db_file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = std::exchange(floor_witness_, witness);
    db_file = db_file_;
  }
  if (replaced != nullptr && replaced != witness) handBackRestarts(*replaced, db_file);
  // What earlier contexts of this file stored under the witness's
  // acknowledgements is this one's to answer for again.
  if (witness != nullptr && !db_file.name.empty()) {
    witness->RestartsAcknowledged().Reopened(db_file, &restarts_acknowledged_);
  }
}

GlobalContext* GlobalContext::FloorWitness() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return floor_witness_;
}

// Only the context's reference is dropped under the lock; the connection closes when the last call
// holding it lets go.
void GlobalContext::ClearDBConn() {
  storeUnstoredWrites();
  std::lock_guard<std::mutex> lock(mutex_);
  db_conn_.reset();
}

// Must be called without mutex_: it locks to copy the connection, then releases before
// StoreThrough, which is given this context and may use its locking getters. The copy keeps the
// connection open meanwhile. Because of noexcept, an exception other than bad_alloc ends the
// process, and this also runs from the destructor.
void GlobalContext::storeUnstoredWrites() noexcept {
  std::shared_ptr<db::Conn> conn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conn = db_conn_;
  }
  if (!conn) return;
  // Out of memory, what is held stays held for the file's other
  // connections, and goes with its last.
  try {
    conn->PerFile<db::UnstoredWrites>()->StoreThrough(*this);
  } catch (const std::bad_alloc&) {
  }
}

// `replaced` is declared outside the locked block so that the old loader lives through its
// shutdown and is destroyed with the lock free. Its destructor may therefore use this context,
// unlike those of services that are swapped out under the lock.
void GlobalContext::installUserLoader(std::shared_ptr<IUserLoader> user_loader, Call shutdown) {
  std::shared_ptr<IUserLoader> replaced;
  Call shutdown_replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = std::exchange(user_loader_, std::move(user_loader));
    shutdown_replaced = std::exchange(user_loader_shutdown_, std::move(shutdown));
  }
  // The old loader may call back into this context while it shuts down.
  if (replaced) shutdown_replaced(Context::NewAnyThreadContext(Context::NONE));
}

IUserLoader* GlobalContext::GetUserLoader() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return required(user_loader_.get(), "user_loader_");
}

bool GlobalContext::HasUserLoader() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_loader_ != nullptr;
}

// Unlike installUserLoader, this runs no shutdown on the inbox it replaces: the old object and its
// call are dropped under the lock, so the destructor must not call back into this context.
void GlobalContext::installSigchainInbox(std::shared_ptr<SigchainInbox> inbox, Call shutdown) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto replaced = std::exchange(sigchain_inbox_, std::move(inbox));
  sigchain_inbox_shutdown_ = std::move(shutdown);
}

SigchainInbox* GlobalContext::GetSigchainInbox() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return required(sigchain_inbox_.get(), "sigchain_inbox_");
}

bool GlobalContext::HasSigchainInbox() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sigchain_inbox_ != nullptr;
}

SigchainInbox* GlobalContext::FindSigchainInbox() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sigchain_inbox_.get();
}

void GlobalContext::setIdpManager(std::shared_ptr<IIdpManager> idp_manager) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto replaced = std::exchange(idp_manager_, std::move(idp_manager));
}

std::shared_ptr<IIdpManager> GlobalContext::GetIdpManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requiredShared(idp_manager_, "idp_manager_");
}

bool GlobalContext::HasIdpManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idp_manager_ != nullptr;
}

// emplace leaves an existing entry untouched, so registering "a" twice throws and keeps the first
// callback. An empty function is accepted here and fails only when OnLogoutAndDeprovision calls
// it.
void GlobalContext::RegisterOnLogoutAndDeprovisionHandler(const std::string& id,
                                                          const std::function<void()>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!logout_and_deprovision_handlers_.emplace(id, fn).second) {
    throw ClientException(1,
                          std::string("RegisterOnLogoutAndDeprovisionHandler") + ": " +
                              "duplicate OnLogoutAndDeprovisionHandler id: " + id,
                          kExtCodeDuplicateHandler);
  }
}

// erase returns how many entries it removed; 0 means the id was unknown, so a second removal of
// the same id throws.
void GlobalContext::DeregisterOnLogoutAndDeprovisionHandler(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (logout_and_deprovision_handlers_.erase(id) == 0) {
    throw ClientException(1,
                          std::string("DeregisterOnLogoutAndDeprovisionHandler") + ": " +
                              "unknown OnLogoutAndDeprovisionHandler id: " + id,
                          kExtCodeUnknownHandler);
  }
}

// The walk sees the handlers as they were at the start: one deregistered by an earlier handler
// still runs, and one registered meanwhile does not. What a handler captures must therefore
// outlive the walk, not just its registration. The order is that of strings, so "10" runs before
// "9".
void GlobalContext::OnLogoutAndDeprovision(const std::shared_ptr<Context>& /*ctx*/) {
  std::map<std::string, std::function<void()>> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers = logout_and_deprovision_handlers_;
  }
  for (const auto& [id, fn] : handlers) fn();
}

// Call it only inside a catch block, where current_exception has something to report, and without
// mutex_, which GetLog takes. A logger must be set: the throw of GetLog would leave Shutdown and
// skip the services still to come.
void GlobalContext::logShutdownFailure(const std::shared_ptr<Context>& ctx, const std::string& what,
                                       int line) const {
  const ErrorDesc desc = ExceptionToErrorDesc("Shutdown", std::current_exception());
  LabelingLogger(GetLog(), "GlobalContext")
      .Log(ctx, nullptr, "Shutdown", line, "unable to shutdown " + what + ": " + desc.printf(),
           LogLevel_Error);
}

// The calls are copied under the lock and run after it, so a service can use this context's
// getters while it stops. They hold plain pointers, so no service may be replaced or destroyed
// while this runs. The stored calls stay in place, and a second Shutdown makes them again.
void GlobalContext::Shutdown(const std::shared_ptr<Context>& ctx) {
  Call inbox;
  Call loader;
  Call telemetry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox = sigchain_inbox_shutdown_;
    loader = user_loader_shutdown_;
    telemetry = telemetry_stop_;
  }
  if (inbox) {
    try {
      inbox(ctx);
    } catch (...) {
      logShutdownFailure(ctx, "SigchainInbox", __LINE__);
    }
  }
  if (loader) {
    try {
      loader(ctx);
    } catch (...) {
      logShutdownFailure(ctx, "UserLoader", __LINE__);
    }
  }
  if (telemetry) {
    try {
      telemetry(ctx);
    } catch (...) {
      logShutdownFailure(ctx, "Telemetry", __LINE__);
    }
  }
}

}  // namespace jexobase

// Hashes the user id alone, the same field operator== compares, so equal keys have equal hashes. A
// field added to the comparison may be left out here, but a field hashed here must also be
// compared.
std::size_t std::hash<jexobase::GlobalContext::MapKey>::operator()(
    const jexobase::GlobalContext::MapKey& key) const noexcept {
  const std::string& uid = key.GetUID();
  return boost::hash_range(uid.begin(), uid.end());
}
