#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/init_user_persistent_auth_options.h"
#include "api/jb_device_id.h"
#include "api/manifest_version_obsolescence.h"
#include "api/user_id.h"
#include "runtime/acknowledged_restarts.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

class Context;
class IClock;
class IDeviceKeyPoster;
class IIdpManager;
class IJexoAppAdapter;
class ILogger;
class IRaradiverClient;
class IServerKeys;
class IUserLoader;
class Manager;
class PerformanceInstrumenter;
class SigchainInbox;
class Telemetry;

namespace db {
class Conn;
struct UserDBLocation;
class WriteBatch;
}  // namespace db

// Everything that belongs to one signed-in user: the user's identity
// strings, the sign-in options, the facade's shared services the context
// only references (task queue, host adapter, logger, clock) and the per-user
// services it owns. A facade makes an empty context per user, fills it as
// the user is initialised, hands its pointer to every component it creates,
// calls Shutdown before tearing the user down and then destroys it.
//
// One mutex serialises every accessor. The services a sign-in replaces while
// the user's calls may run (the key-server client, the server keys, the
// performance instrumenter, the device key poster, the identity-provider
// manager) are handed out shared: a call keeps what it got for as long as it
// holds the pointer, whatever replaces it meanwhile, so a call that hands the
// host a line between two uses of one keeps the pointer for both. The other
// getters hand out pointers whose targets the context keeps owning, so a
// caller must not use one across a replacement or the destruction of the
// context.
// The getter of a service that is not set throws InternalError 1/70
// "GlobalContext: <member> is a nullptr". The context never calls out to a
// component that may call back while it holds its mutex.
//
// The services it owns belong to areas built on top of this one, so the
// context knows them by name only: each setter that hands one over is a
// template, instantiated where the caller knows the full type, and binds
// there the deleter and the few calls the context makes on the service.
class GlobalContext {
 public:
  // Identifies a user's context in the facades' maps: the user id alone.
  class MapKey {
   public:
    explicit MapKey(UserID uid);
    const UserID& GetUID() const { return uid_; }
    bool operator==(const MapKey& other) const { return uid_ == other.uid_; }
    bool operator!=(const MapKey& other) const { return !(*this == other); }

   private:
    UserID uid_;
  };

  static MapKey GetMapKey(const UserID& uid);

  // The clock is the system clock and the instrumenter a fresh one; every
  // other service is unset.
  GlobalContext();
  GlobalContext(const GlobalContext&) = delete;
  GlobalContext& operator=(const GlobalContext&) = delete;
  // Stores what the layers above hold for its database file unstored
  // (storeUnstoredWrites), then destroys the owned services in the reverse of
  // their declaration order, so that the components that use the database
  // are gone before the connection closes. Calls no Shutdown: owners call it
  // first.
  ~GlobalContext();

  void setUID(const UserID& uid);
  UserID GetUID() const;
  void setHardwareID(const std::string& hardware_id);
  std::string GetHardwareID() const;

  void setJBDeviceID(const JBDeviceID& jb_device_id);
  // Throws ClientException 1/71 when no device id is set.
  JBDeviceID GetJBDeviceID() const;
  JBDeviceID GetJBDeviceIDAllowEmpty() const;
  bool HasJBDeviceID() const;

  void setInitUserPersistentAuth();
  void unsetInitUserPersistentAuth();
  bool IsInitedAndAuthed() const;

  void setInitAuthOptions(const InitUserPersistentAuthOptions& options);
  InitUserPersistentAuthOptions GetInitAuthOptions() const;
  // True when all four identity-provider strings of the options are set.
  bool HasIdpInitOptions() const;

  void SetManifestVersionObsolescence(jxmail::ManifestVersionObsolescence obsolescence);
  jxmail::ManifestVersionObsolescence GetManifestVersionObsolescence() const;
  // Throws ClientException 16/0 when this build's manifest version is
  // obsolete for the account.
  void CheckMinManifestVersion() const;

  // Not owned. With a key-server client set, the manager learns whether the
  // client is a development one.
  void setManager(Manager* manager);
  Manager* GetManager() const;
  bool HasManager() const;

  // Not owned; the context calls nothing on it.
  void setJa(IJexoAppAdapter* ja);
  IJexoAppAdapter* GetJa() const;
  bool HasJa() const;

  // Not owned.
  void SetLog(ILogger* log);
  ILogger* GetLog() const;
  bool HasLog() const;
  // The logger, or none while none is set (see FindJBClient).
  ILogger* FindLog() const;

  // Not owned.
  void setClock(IClock* clock);
  IClock* GetClock() const;

  // Shared. With a manager set, the manager learns whether the client is a
  // development one.
  template <typename Client>
  void setJBClient(const std::shared_ptr<Client>& client) {
    installJBClient(client,
                    client ? DevQuery([raw = client.get()] { return raw->IsDev(); }) : DevQuery());
  }
  void setJBClient(std::nullptr_t) { installJBClient(nullptr, DevQuery()); }
  std::shared_ptr<IRaradiverClient> GetJBClient() const;
  // The client, or none while none is set: one read for a caller that
  // copes with either, since another thread may clear the client between
  // a check and a GetJBClient.
  std::shared_ptr<IRaradiverClient> FindJBClient() const;

  // The setters of owned services let go of the replaced object while
  // holding the lock: its destructor (run there, or by the last call still
  // holding it) must not call back into this context.
  void setServerKeys(std::shared_ptr<IServerKeys> server_keys);
  std::shared_ptr<IServerKeys> GetServerKeys() const;
  bool HasServerKeys() const;

  void setPerfInstrumenter(std::shared_ptr<PerformanceInstrumenter> instrumenter);
  std::shared_ptr<PerformanceInstrumenter> GetPerfInstrumenter() const;

  void setDeviceKeyPoster(std::shared_ptr<IDeviceKeyPoster> poster);
  std::shared_ptr<IDeviceKeyPoster> GetDeviceKeyPoster() const;
  bool HasDeviceKeyPoster() const;
  // The poster, or none while none is set (see FindJBClient).
  std::shared_ptr<IDeviceKeyPoster> FindDeviceKeyPoster() const;

  // Installs the new telemetry object, then stops the one it replaces (its
  // queued events still post, and they read this context) and starts the
  // new one, both without a lock. A null telemetry is refused with the
  // error of GetTelemetry. Replacements may overlap: the last one installed
  // is the one left running.
  template <typename T>
  void setTelemetry(const std::shared_ptr<Context>& ctx, std::unique_ptr<T>&& telemetry) {
    T* raw = telemetry.get();
    installTelemetry(
        ctx, std::move(telemetry),
        raw ? Call([raw](const std::shared_ptr<Context>& c) { raw->Start(c); }) : Call(),
        raw ? Call([raw](const std::shared_ptr<Context>& c) { raw->Stop(c); }) : Call());
  }
  void setTelemetry(const std::shared_ptr<Context>& ctx, std::nullptr_t) {
    installTelemetry(ctx, nullptr, Call(), Call());
  }
  // A plain pointer: only the first sign-in of a life replaces a telemetry
  // object, and a take-down never runs under a call of the user.
  Telemetry* GetTelemetry() const;
  bool HasTelemetry() const;

  // Opens the user's database under the key derived from the provider's
  // device key (a random key without one) in cache_dir, or in memory for ""
  // and ":memory:", and installs it; the previous connection stores what
  // its file holds unstored first (storeUnstoredWrites), and is closed once
  // the new one is open. When the open fails the previous connection stays.
  // The open runs wholly under the lock.
  template <typename Provider>
  void setDB(const Provider* provider, const std::string& cache_dir) {
    installDB(provider ? DeviceKeyRead([provider] { return provider->GetDeviceKeyAllowNone(); })
                       : DeviceKeyRead(),
              cache_dir);
  }
  void setDB(std::nullptr_t, const std::string& cache_dir) {
    installDB(DeviceKeyRead(), cache_dir);
  }
  // Opens the user's database as setDB above does, under the first of
  // `device_keys` (one at least) the file reads under (db::OpenUserDB).
  void setDB(const std::vector<const DeviceKey*>& device_keys, const std::string& cache_dir);
  // Where setDB opens the user's database for cache_dir.
  db::UserDBLocation UserDBLocationIn(const std::string& cache_dir) const;
  // The connection of the write batch open on the calling thread, if any
  // (db::WriteBatch), else the one installed.
  std::shared_ptr<db::Conn> GetDBConn() const;
  // A write batch on this context's connection, which GetDBConn answers to
  // this context alone while it is open.
  db::WriteBatch OpenWriteBatch() const;
  bool HasDBConn() const;
  // The file this context's database was opened in, as its connection fixed
  // it; no name while none is open in a file.
  db::DatabaseFile DBFile() const;
  // Closes and drops the connection, once it stored what the layers above
  // hold for its file unstored (storeUnstoredWrites).
  void ClearDBConn();
  // Not owned; it outlives this context. Another context of this device
  // whose database holds what this device verified, read as a floor by a
  // context whose own database holds none for a chain it has not loaded
  // yet (one in memory, or a file of its own). Null (the default) names
  // none. What this context's database in memory stored under the
  // witness's acknowledgements of restarts is given back there once it names
  // another witness, or goes (AcknowledgedRestarts::ForgetStoredIn); what a
  // file stored stays held, for a later context reopens the file (Reopened,
  // as it names the witness), until the file is removed or found gone.
  // Either way what this context kept of them goes back (KeepStoredIn).
  void setFloorWitness(GlobalContext* witness);
  GlobalContext* FloorWitness() const;
  // The host's acknowledgements of side chains restarted over the tails this
  // context's database holds; the tail check of this context and of every
  // context this one is the floor witness of reads them.
  AcknowledgedRestarts& RestartsAcknowledged() { return restarts_acknowledged_; }

  // The replaced loader is shut down with a fresh any-thread Context after
  // the lock is released, then destroyed; its failure reaches the caller
  // with the new loader already installed.
  template <typename Loader>
  void setUserLoader(std::unique_ptr<Loader>&& user_loader) {
    Loader* raw = user_loader.get();
    installUserLoader(std::move(user_loader), shutdownCall(raw));
  }
  void setUserLoader(std::nullptr_t) { installUserLoader(nullptr, Call()); }
  IUserLoader* GetUserLoader() const;
  bool HasUserLoader() const;

  template <typename Inbox>
  void setSigchainInbox(std::unique_ptr<Inbox>&& inbox) {
    Inbox* raw = inbox.get();
    installSigchainInbox(std::move(inbox), shutdownCall(raw));
  }
  void setSigchainInbox(std::nullptr_t) { installSigchainInbox(nullptr, Call()); }
  SigchainInbox* GetSigchainInbox() const;
  bool HasSigchainInbox() const;
  // The inbox, or none while none is set (see FindJBClient).
  SigchainInbox* FindSigchainInbox() const;

  void setIdpManager(std::shared_ptr<IIdpManager> idp_manager);
  std::shared_ptr<IIdpManager> GetIdpManager() const;
  bool HasIdpManager() const;

  // Throws ClientException 1/124 for an id already registered (the first
  // callback stays).
  void RegisterOnLogoutAndDeprovisionHandler(const std::string& id,
                                             const std::function<void()>& fn);
  // Throws ClientException 1/176 for an id that is not registered.
  void DeregisterOnLogoutAndDeprovisionHandler(const std::string& id);
  // Calls every handler in ascending byte order of the ids, from a copy of
  // the handlers taken under the lock, so handlers may register and
  // deregister. A failing (or empty) handler ends the walk and its exception
  // reaches the caller.
  void OnLogoutAndDeprovision(const std::shared_ptr<Context>& ctx);

  // Shuts down, in this order and each only when set: the signature-chain
  // inbox, the user loader and the telemetry, without the lock. A failure of
  // one is logged and the next still runs. Clears and destroys nothing.
  void Shutdown(const std::shared_ptr<Context>& ctx);

 private:
  // A call the context makes on a service it owns, bound to the service.
  using Call = std::function<void(const std::shared_ptr<Context>&)>;
  // Whether the key-server client is a development one, asked of the client.
  using DevQuery = std::function<bool()>;
  // The device key of the database, read of the provider (empty for none).
  using DeviceKeyRead = std::function<std::optional<DeviceKey>()>;

  template <typename Service>
  static Call shutdownCall(Service* service) {
    if (service == nullptr) return Call();
    return [service](const std::shared_ptr<Context>& ctx) { service->Shutdown(ctx); };
  }

  void installJBClient(std::shared_ptr<IRaradiverClient> client, DevQuery is_dev);
  void installTelemetry(const std::shared_ptr<Context>& ctx, std::shared_ptr<Telemetry> telemetry,
                        const Call& start, Call stop);
  void installDB(const DeviceKeyRead& read_device_key, const std::string& cache_dir);
  // Holding the lock: installs the connection db::OpenUserDB opened.
  void installDBLocked(std::unique_ptr<db::Conn> opened);
  // Without the lock, before the context lets go of its connection (its
  // end, a clear, a connection opened in its place): what the layers above
  // hold in memory for the connection's file because the file refused it is
  // stored through this context (db::UnstoredWrites), so no orderly let-go
  // loses what the file takes by then.
  void storeUnstoredWrites() noexcept;
  db::UserDBLocation userDBLocationLocked(const std::string& cache_dir) const;
  void installUserLoader(std::shared_ptr<IUserLoader> user_loader, Call shutdown);
  void installSigchainInbox(std::shared_ptr<SigchainInbox> inbox, Call shutdown);
  // Gives back to `witness` what this context's database stored under its
  // acknowledgements, as this context goes or names another witness.
  void handBackRestarts(GlobalContext& witness, const db::DatabaseFile& db_file);

  // Logs a failure of Shutdown through the context's logger (GetLog throws
  // when none is set).
  void logShutdownFailure(const std::shared_ptr<Context>& ctx, const std::string& what,
                          int line) const;

  mutable std::mutex mutex_;
  UserID uid_;
  std::string hardware_id_;
  bool inited_and_authed_ = false;
  std::string jb_device_id_;
  jxmail::ManifestVersionObsolescence manifest_version_obsolescence_ =
      jxmail::ManifestVersionObsolescence::OKAY;
  IClock* clock_;
  ILogger* log_ = nullptr;
  IJexoAppAdapter* ja_ = nullptr;
  Manager* manager_ = nullptr;
  GlobalContext* floor_witness_ = nullptr;
  // The file this context's database was opened in, as its connection
  // fixed it (db::Conn::File), where what it stores stays for a later
  // context that reopens it: that file's, whatever is made of that name or
  // wherever its path leads later. No name while what it stores goes with
  // the context (in memory, or none installed).
  db::DatabaseFile db_file_;
  AcknowledgedRestarts restarts_acknowledged_;
  InitUserPersistentAuthOptions init_auth_options_;
  std::shared_ptr<IRaradiverClient> raradiver_client_;
  DevQuery raradiver_client_is_dev_;
  // The owned services: each holds the context's reference to its object;
  // the shared ones may also be held by the calls using them.
  std::shared_ptr<IServerKeys> server_keys_;
  std::shared_ptr<PerformanceInstrumenter> instrumenter_;
  std::shared_ptr<IDeviceKeyPoster> devicekey_poster_;
  std::shared_ptr<Telemetry> telemetry_;
  Call telemetry_stop_;
  std::map<std::string, std::function<void()>> logout_and_deprovision_handlers_;
  std::shared_ptr<db::Conn> db_conn_;
  std::shared_ptr<IUserLoader> user_loader_;
  Call user_loader_shutdown_;
  std::shared_ptr<SigchainInbox> sigchain_inbox_;
  Call sigchain_inbox_shutdown_;
  std::shared_ptr<IIdpManager> idp_manager_;
};

}  // namespace jexobase

template <>
struct std::hash<jexobase::GlobalContext::MapKey> {
  std::size_t operator()(const jexobase::GlobalContext::MapKey& key) const noexcept;
};
