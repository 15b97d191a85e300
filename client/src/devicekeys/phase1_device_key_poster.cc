#include "devicekeys/phase1_device_key_poster.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/protocol_constants.h"
#include "core/require_worker_thread.h"
#include "core/trace_logger.h"
#include "devicekeys/device_key_and_id.h"
#include "devicekeys/device_key_post.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/device_key_sealing.h"
#include "devicekeys/key_wrapping_key_fetch.h"
#include "devicekeys/secret_store_set_device_key_task.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/secret_store_tasks.h"
#include "util/secret_store_keys.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

constexpr auto kRotateNotImplemented = static_cast<InternalErrorExtendedCode>(130);
constexpr auto kStoredKeyKeptChanging = static_cast<InternalErrorExtendedCode>(201);
// How many loads a sign-in makes while other writers of the record replace it.
constexpr int kLoadsWhileTheRecordChanges = 3;

// The phase-1 cache entry is the same for every sign-in option.
const InitUserPersistentAuthOptions kCacheOptions{};

}  // namespace

Phase1DeviceKeyPoster::Phase1DeviceKeyPoster(GlobalContext* gctx, IDeviceSecretStorageCache& cache,
                                             ProcessDevicePosts& process)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "Phase1DeviceKeyPoster"),
      cache_(cache),
      unconfirmed_posts_(process) {}

void Phase1DeviceKeyPoster::EnsureDeviceKey(const std::shared_ptr<Context>& ctx,
                                            DeviceKeyProvider& provider,
                                            const InitUserPersistentAuthOptions& options) {
  TraceLogger trace(ctx, "EnsureDeviceKey", this, __func__, __LINE__);
  RequireWorkerThread(*ctx, __func__, __LINE__);
  if (provider.HasDeviceKey()) {
    Log(ctx, nullptr, __func__, __LINE__, "already has a device key", LogLevel_Info);
  } else {
    const std::uint64_t clears = clears_;
    std::optional<DeviceKey> key;
    for (int tries = 0; !key; ++tries) {
      if (tries == kLoadsWhileTheRecordChanges)
        throw ClientException(1, "the stored device key kept changing while posted",
                              kStoredKeyKeptChanging);
      posted_ = std::nullopt;
      key = loadDeviceKeyFromSecretStore(ctx, options);
      if (!key) {
        Log(ctx, nullptr, __func__, __LINE__,
            std::string("no device key found, generating a new one: is_ephemeral: ") +
                (options.is_ephemeral ? "1" : "0"),
            LogLevel_Info);
        key = makeAndPostDeviceKey(ctx, options);
      }
      // The server keeps the key posted last: a post that landed after
      // another writer (another process of the device) stored and posted a
      // newer record would leave the server holding a key the store no
      // longer names, and that writer serving its own. The store's record
      // decides: loaded again, it is posted again unless confirmed.
      if (posted_) {
        std::vector<uint8_t> value;
        const jexobox::util::BytesWiper wipe_value{&value};
        const std::string name =
            getPhase1SecretStoreKeyForDeviceKey(GCtx()->GetUID(), GCtx()->GetHardwareID(), options);
        if (!unconfirmed_posts_.Read(ctx, *GetManager(), name, *GetClock(), value) ||
            DigestOfRecord(value) != *posted_) {
          key.reset();
        }
      }
    }
    // A clear that came meanwhile counts as coming after the load: it
    // leaves nothing installed, also when it comes while the key is.
    if (clears_ != clears) RefuseInstallAfterClear();
    cache_.Add(ctx, GCtx()->GetUID(), GCtx()->GetHardwareID(), kCacheOptions, *key, JBDeviceID());
    provider.SetDeviceKey(std::make_unique<DeviceKey>(*key));
    if (clears_ != clears) {
      IDeviceKeyPoster& poster = *this;
      poster.ClearCache(ctx, provider);
      RefuseInstallAfterClear();
    }
  }
  const DeviceKey installed = provider.GetDeviceKey();
  Log(ctx, nullptr, __func__, __LINE__,
      "device key uid: " + GCtx()->GetUID() + " hw_id: " + GCtx()->GetHardwareID() +
          " dk: " + installed.PublicSigningKeyHex() +
          " dk_seccode: " + installed.PublicSigningKeySecurityCode(),
      LogLevel_Info);
}

void Phase1DeviceKeyPoster::RotateDeviceKey(const std::shared_ptr<Context>&, DeviceKeyProvider&) {
  throw ClientException(1, "RotateDeviceKey not implemented", kRotateNotImplemented);
}

void Phase1DeviceKeyPoster::ClearCache(const std::shared_ptr<Context>& ctx,
                                       DeviceKeyProvider& provider) {
  ++clears_;
  cache_.Remove(ctx, GCtx()->GetUID(), GCtx()->GetHardwareID(), kCacheOptions);
  provider.SetDeviceKey(nullptr);
}

std::shared_ptr<AwaitedDeletions> Phase1DeviceKeyPoster::ClearDeviceKeyLocal(
    const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) {
  Log(ctx, nullptr, __func__, __LINE__, "clearing device key", LogLevel_Info);
  const std::string name = getPhase1SecretStoreKeyForDeviceKey(
      GCtx()->GetUID(), GCtx()->GetHardwareID(), GetInitAuthOptions());
  auto deletions = std::make_shared<AwaitedDeletions>();
  unconfirmed_posts_.QueueSignOutDeletion(ctx, *GetManager(), *this, *deletions, name,
                                          std::make_unique<SecretStoreDeleteTask>(name));
  unconfirmed_posts_.Clear();
  IDeviceKeyPoster& poster = *this;
  poster.ClearCache(ctx, provider);
  return deletions;
}

std::optional<DeviceKey> Phase1DeviceKeyPoster::loadDeviceKeyFromSecretStore(
    const std::shared_ptr<Context>& ctx, const InitUserPersistentAuthOptions& options) {
  const UserID uid = GCtx()->GetUID();
  const std::string hardware_id = GCtx()->GetHardwareID();
  if (std::optional<DeviceSecretStorage> cached =
          cache_.Get(ctx, uid, hardware_id, kCacheOptions, *GetClock())) {
    Log(ctx, nullptr, __func__, __LINE__, "hit global device key cache", LogLevel_Info);
    return cached->get_device_key();
  }
  Log(ctx, nullptr, __func__, __LINE__, "device key cache miss", LogLevel_Info);

  std::vector<uint8_t> value;
  const jexobox::util::BytesWiper wipe_value{&value};
  const std::string name = getPhase1SecretStoreKeyForDeviceKey(uid, hardware_id, options);
  if (!unconfirmed_posts_.Read(ctx, *GetManager(), name, *GetClock(), value)) {
    Log(ctx, nullptr, __func__, __LINE__, "no device key found in secret store", LogLevel_Debug);
    return std::nullopt;
  }
  const RecordDigest stored = DigestOfRecord(value);
  const UnconfirmedDevicePosts::Standing standing = unconfirmed_posts_.Of(*ctx, name, stored);
  if (standing.refused) {
    Log(ctx, nullptr, __func__, __LINE__,
        "the key server refused the post of the stored device key", LogLevel_Default);
    return std::nullopt;
  }
  if (!options.is_ephemeral) {
    std::optional<DeviceKey> key = decryptStoredKey(ctx, value);
    if (key) unconfirmed_posts_.Confirm(name, stored, standing);
    return key;
  }
  std::optional<DeviceKey> key = ParseStoredGuestKeyOrNone(*this, ctx, __func__, value);
  if (!key) return std::nullopt;
  if (standing.confirmed) return key;
  // The same key again, with the same KWK: the server keeps one key per
  // hardware id. A record this process has no word on (another process
  // stored it) shows nothing of its post, as it holds no sealed key to open
  // under the server's KWK: its post may never have landed, or a later
  // post replaced it, so it is posted again, under a KWK of its own.
  postStoredKey(ctx, *SignedInKeyServerClient(*GCtx(), __func__), name, stored, nullptr, *key,
                standing.unconfirmed ? *standing.unconfirmed : SecretKeySeedBase::KeyGen(),
                options);
  return key;
}

std::optional<DeviceKey> Phase1DeviceKeyPoster::decryptStoredKey(
    const std::shared_ptr<Context>& ctx, const std::vector<uint8_t>& value) {
  const std::shared_ptr<IRaradiverClient> client = SignedInKeyServerClient(*GCtx(), __func__);
  const std::optional<SecretKeySeedBase> kwk =
      FetchKeyWrappingKeyOrNone(*this, ctx, __func__, *client, GCtx()->GetHardwareID());
  if (!kwk) return std::nullopt;

  std::optional<DeviceKey> key = OpenSealedDeviceKeyOrNone(*this, ctx, __func__, *kwk, value);
  if (key) Log(ctx, nullptr, __func__, __LINE__, "loaded device key successfully", LogLevel_Info);
  return key;
}

DeviceKey Phase1DeviceKeyPoster::makeAndPostDeviceKey(
    const std::shared_ptr<Context>& ctx, const InitUserPersistentAuthOptions& options) {
  const std::shared_ptr<IRaradiverClient> client = SignedInKeyServerClient(*GCtx(), __func__);
  DeviceKey key = DeviceKey::KeyGen();
  const SecretKeySeedBase kwk = SecretKeySeedBase::KeyGen();
  const std::string name =
      getPhase1SecretStoreKeyForDeviceKey(GCtx()->GetUID(), GCtx()->GetHardwareID(), options);
  std::unique_ptr<Task> write;
  RecordDigest stored{};
  {
    std::vector<uint8_t> value = options.is_ephemeral ? key.Serialize() : SealDeviceKey(kwk, key);
    const jexobox::util::BytesWiper wipe_value{&value};
    write = std::make_unique<SecretStoreSetDeviceKeyTask>(name, GCtx()->GetUID(),
                                                          GCtx()->GetHardwareID(), value,
                                                          options.is_ephemeral, kSSKEphemeralKeys);
    stored = DigestOfRecord(value);
  }
  postStoredKey(ctx, *client, name, stored, std::move(write), key, kwk, options);
  return key;
}

void Phase1DeviceKeyPoster::postStoredKey(const std::shared_ptr<Context>& ctx,
                                          IRaradiverClient& client, const std::string& name,
                                          const RecordDigest& stored, std::unique_ptr<Task> write,
                                          const DeviceKey& key, const SecretKeySeedBase& kwk,
                                          const InitUserPersistentAuthOptions& options) {
  // The server keeps one key per hardware id: a refused key it stored
  // anyway gives way to the next one posted, never stands beside it.
  unconfirmed_posts_.Post(
      ctx, *GetManager(), *this, name, stored, std::move(write), options.is_ephemeral,
      kSSKEphemeralKeys, kwk, [&] { postDeviceKey(ctx, client, key, kwk, options); },
      [] { return UnconfirmedDevicePosts::HeldKWK(); },
      [&] { RevokeDeviceKeyAtKeyServer(ctx, *GCtx(), client, GCtx()->GetHardwareID(), key); },
      *GetClock());
  posted_ = stored;
}

void Phase1DeviceKeyPoster::postDeviceKey(const std::shared_ptr<Context>& ctx,
                                          IRaradiverClient& client, const DeviceKey& key,
                                          const SecretKeySeedBase& kwk,
                                          const InitUserPersistentAuthOptions& options) {
  PostDeviceKeyToKeyServer(ctx, *GCtx(), client, GCtx()->GetHardwareID(), key, kwk, options);
}

}  // namespace jexobase
