/*
 * Finds or makes the device key and device id of the signed-in user and installs them.
 * EnsureDeviceKey takes its turn, looks in the shared cache, then in the secret-store record, and
 * generates and posts a new device when both give nothing. A record that holds two keys, the mark
 * of an unfinished rotation, is settled by loading the user's sigchain. The turn orders the loads,
 * while mutex_ guards the cached KWK, the known record and the count of clears; a clear does not
 * wait for the turn, so the count tells a running load that its result is stale.
 */
#include "devicekeys/phase2_local_device_key_poster.h"

#include <cstdint>
#include <exception>
#include <optional>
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
#include "devicekeys/keyed_worker_clone.h"
#include "devicekeys/secret_store_set_device_key_task.h"
#include "devicekeys/temporary_chain_storage.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "sigchain/device_entry_key.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"
#include "util/secret_store_keys.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

// Thrown when the sigchain names a key that this load could not open. It must be an error and not
// an empty result: an empty result makes EnsureDeviceKey generate a new device, while the record
// may still open at a later load.
constexpr auto kChainKeyNotOpened = static_cast<InternalErrorExtendedCode>(190);

std::vector<uint8_t> toBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

// record_slot takes the place of the fixed hardware id in the names of cache entries and records.
// The cache is held by reference and must outlive the poster.
Phase2LocalDeviceKeyPoster::Phase2LocalDeviceKeyPoster(GlobalContext* gctx,
                                                       IDeviceSecretStorageCache& cache,
                                                       std::string cache_dir,
                                                       std::optional<std::string> record_slot,
                                                       ProcessDevicePosts& process)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "Phase2LocalDeviceKeyPoster"),
      cache_(cache),
      cache_dir_(std::move(cache_dir)),
      record_slot_(std::move(record_slot)),
      unconfirmed_posts_(process) {}

const std::string& Phase2LocalDeviceKeyPoster::slot() const {
  return record_slot_ ? *record_slot_ : kFixedPhase2HardwareID;
}

// Ephemeral records kept under a slot are listed under a name of their own, apart from those in
// kSSKEphemeralKeys.
std::string Phase2LocalDeviceKeyPoster::SlottedEphemeralList() {
  return kSSKEphemeralKeys + ":shadows";
}

std::string Phase2LocalDeviceKeyPoster::ephemeralList() const {
  return record_slot_ ? SlottedEphemeralList() : kSSKEphemeralKeys;
}

std::string Phase2LocalDeviceKeyPoster::phase2Name(
    const InitUserPersistentAuthOptions& options) const {
  return getSecretStoreKeyForDeviceKey(GCtx()->GetUID(), slot(), options);
}

// Differs from phase2Name in the hardware id: the device's own here, the slot there. Both names
// are for the same user and options.
std::string Phase2LocalDeviceKeyPoster::legacyName(
    const InitUserPersistentAuthOptions& options) const {
  return getSecretStoreKeyForDeviceKey(GCtx()->GetUID(), GCtx()->GetHardwareID(), options);
}

// Gives a usable KWK in either case: first is true when the key server answered with one, false
// when none was there and the seed was generated just now. In ensureKWK's result the flag means
// something else.
Phase2LocalDeviceKeyPoster::KWKResult Phase2LocalDeviceKeyPoster::fetchKWK(
    const std::shared_ptr<Context>& ctx, IRaradiverClient& client, const std::string& identifier) {
  if (std::optional<SecretKeySeedBase> kwk =
          FetchKeyWrappingKeyOrNone(*this, ctx, __func__, client, identifier)) {
    return {true, std::move(*kwk)};
  }
  return {false, SecretKeySeedBase::KeyGen()};
}

std::unique_lock<WorkerOnlyMutex> Phase2LocalDeviceKeyPoster::takeTurn(Context& ctx) {
  // The caller does no work meanwhile: a wait its watcher hears of, and
  // one its cancel ends.
  turn_.LockUnlessCanceled(ctx);
  // adopt_lock takes over a mutex that is already locked; without it the constructor would lock
  // turn_ a second time. It relies on LockUnlessCanceled coming back only with the lock held.
  return std::unique_lock<WorkerOnlyMutex>(turn_, std::adopt_lock);
}

// Gets the KWK from memory, then from the key server under the device id, then under the hardware
// id. In the result, first means that the KWK still has to be posted under the device id: false
// for a cached one or one found by device id, true after the fallback. If the server has neither,
// the second fetchKWK generates a seed, and that too comes back with true.
Phase2LocalDeviceKeyPoster::KWKResult Phase2LocalDeviceKeyPoster::ensureKWK(
    const std::shared_ptr<Context>& ctx, IRaradiverClient& client, const JBDeviceID& device_id) {
  std::uint64_t clears = 0;
  {
    // The cached KWK and the count of clears are read under one lock, so that the count belongs to
    // the state seen. The lock is released before the key server is asked, so a clear need not
    // wait for the network.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (cached_kwk_) return {false, *cached_kwk_};
    clears = clears_;
  }
  const std::string hex = device_id.ToHexString();
  KWKResult found = fetchKWK(ctx, client, hex);
  if (found.first) {
    Log(ctx, nullptr, __func__, __LINE__, "found kwk for device id: " + hex, LogLevel_Info);
    found.first = false;
  } else {
    Log(ctx, nullptr, __func__, __LINE__,
        "unable to fetch kwk with device ID: " + hex + " falling back to legacy hw id",
        LogLevel_Info);
    found = fetchKWK(ctx, client, GCtx()->GetHardwareID());
    Log(ctx, nullptr, __func__, __LINE__, "using legacy hardwareID kwk", LogLevel_Info);
    found.first = true;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // A KWK fetched across a clear is returned but not kept. For example, with clears_ at 4 before
  // the fetch and 5 now, cached_kwk_ stays empty, and the caller's install is refused later by the
  // same comparison.
  if (clears_ == clears) cached_kwk_ = found.second;
  return found;
}

// Takes mutex_ but not the turn, so it can run in the middle of a load. The count goes up under
// the same lock that empties the KWK: ensureKWK then cannot store an old KWK after the clear
// without noticing.
void Phase2LocalDeviceKeyPoster::clearCachedKWK(const std::shared_ptr<Context>& ctx) {
  Log(ctx, nullptr, __func__, __LINE__, "clearing kwk", LogLevel_Debug);
  const std::lock_guard<std::mutex> lock(mutex_);
  cached_kwk_.reset();
  known_record_.reset();
  ++clears_;
}

std::uint64_t Phase2LocalDeviceKeyPoster::clearCount() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return clears_;
}

// Finds the record and puts the stored form of the key to use into bytes, not yet opened for a
// persistent user. False means an empty store, upon which the caller makes a new device; an
// exception leaves the stored keys alone. The caller holds the turn. On success the record names
// one key, with a pending rotation already resolved. call_kwk comes back filled if a sealed key
// had to be opened on the way.
bool Phase2LocalDeviceKeyPoster::loadDeviceKeyCiphertextFromSecretStoreLocked(
    const std::shared_ptr<Context>& ctx, std::vector<uint8_t>& bytes,
    client::DeviceSecretStorageEncrypted& record, const InitUserPersistentAuthOptions& options,
    std::optional<KWKResult>& call_kwk) {
  const TraceLogger trace(ctx, "loadDeviceKeyCiphertextFromSecretStoreLocked", this, __func__,
                          __LINE__);
  std::vector<uint8_t> value;
  const jexobox::util::BytesWiper wipe_value{&value};
  if (!unconfirmed_posts_.Read(ctx, *GetManager(), phase2Name(options), *GetClock(), value)) {
    // When ownsDeviceRecords() is false, the entry under the hardware id is not this instance's to
    // take over, and the store counts as empty.
    if (!ownsDeviceRecords()) return false;
    Log(ctx, nullptr, __func__, __LINE__,
        "secret key not found for fixed hardware id, falling back to legacy id:" +
            GCtx()->GetHardwareID(),
        LogLevel_Debug);
    if (!unconfirmed_posts_.Read(ctx, *GetManager(), legacyName(options), *GetClock(), value)) {
      return false;
    }
    // The legacy entry stays for phase-1 readers of the same device.
    const std::string name = phase2Name(options);
    // The bytes are copied unchanged under the phase-2 name, so that a later load finds them at
    // its first read.
    unconfirmed_posts_.Queue(ctx, *GetManager(), name,
                             recordWrite(name, value, options.is_ephemeral), GetClock());
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "found secret in store: " + std::to_string(value.size()) + "B", LogLevel_Debug);

  if (!record.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
    Log(ctx, nullptr, __func__, __LINE__,
        "failed to parse device key from secret store, could not deserialize. Reporting empty "
        "store.",
        LogLevel_Default);
    return false;
  }
  // Without its device id the key cannot be used with the key server.
  if (record.device_id().empty()) {
    Log(ctx, nullptr, __func__, __LINE__,
        "failed to parse device key from secret store, no device id. Reporting empty store.",
        LogLevel_Default);
    return false;
  }
  // Without a pending key there is nothing to decide, and the load of the sigchain is spared. An
  // entry whose only key field is empty counts as no entry.
  if (record.new_device_key().empty()) {
    bytes = toBytes(record.device_key());
    return !bytes.empty();
  }
  // A pending key without the one it replaces is not a state that a rotation can be resolved from.
  if (record.device_key().empty()) {
    Log(ctx, nullptr, __func__, __LINE__,
        "failed to parse device key from secret store, could not interpret. Reporting empty "
        "store.",
        LogLevel_Default);
    return false;
  }

  Log(ctx, nullptr, __func__, __LINE__, "loading user to determine proper device key generation",
      LogLevel_Default);
  const JBDeviceID device_id(record.device_id());
  // Set ahead of the sigchain load: findDeviceInSigchain reads the id back from the global context
  // to look up the device.
  GCtx()->setJBDeviceID(device_id);
  // The load hands links to the inbox, which opens some with the device
  // key: the current key signs it, as the chain held it before the rotation.
  const std::optional<DeviceKey> current_key =
      openStoredKey(ctx, toBytes(record.device_key()), device_id, options, call_kwk);
  // Shares call_kwk with the call before it: for a persistent user the first call fetches the KWK,
  // and both keys are tried under that same one.
  const std::optional<DeviceKey> pending_key =
      openStoredKey(ctx, toBytes(record.new_device_key()), device_id, options, call_kwk);
  // A current key that does not open decides nothing either: the pending
  // one may be the key the chain names, and only the chain tells.
  if (!current_key && !pending_key) return false;
  // The load runs over the user's own file, under whichever key the
  // rotation left it, so that the tails stored there are its floor.
  std::vector<const DeviceKey*> file_keys;
  // The list holds one or two pointers to the optionals above, not copies of the keys, so those
  // optionals must stay in place as long as the storage uses them.
  for (const std::optional<DeviceKey>* key : {&current_key, &pending_key}) {
    if (*key) file_keys.push_back(&**key);
  }
  TemporaryChainStorage storage(*GCtx(), cache_dir_, file_keys);
  return findDeviceInSigchain(ctx, bytes, record, options, current_key, pending_key, storage);
}

// Settles which of the record's two keys is in force by comparing generations. With 3 in the
// record, a chain at 3 picks the current key and a chain at 4 the pending one; a chain at 2 or 5
// fits neither and gives false. False also comes back when the chain has no active device with
// this id. True means that bytes and record hold the chosen key alone and that the record's write
// is queued.
bool Phase2LocalDeviceKeyPoster::findDeviceInSigchain(const std::shared_ptr<Context>& ctx,
                                                      std::vector<uint8_t>& bytes,
                                                      client::DeviceSecretStorageEncrypted& record,
                                                      const InitUserPersistentAuthOptions& options,
                                                      const std::optional<DeviceKey>& current_key,
                                                      const std::optional<DeviceKey>& pending_key,
                                                      TemporaryChainStorage& storage) {
  // Only the chain is read: the own user's duties (approval prompts,
  // per-user-key rotations) belong to the service's own loader.
  UserLoader loader(GCtx(), kLoaderBatchLimit, UserLoader::OwnUserDuties::kSkip);
  // The pending key stands in when the current one did not open. At least one of the two must be
  // present, which the caller checks; otherwise this would read an empty optional.
  const KeyedWorkerClone load_ctx(ctx, current_key ? *current_key : *pending_key);
  // A failed load decides nothing: its error ends the call, both keys stay.
  const std::shared_ptr<const User> user =
      loader.LoadUser(load_ctx.get(), LoadUserArg(GCtx()->GetUID()).SetForceLatest());
  const JBDeviceID device_id = GCtx()->GetJBDeviceID();
  // A revoked device is refused here and so treated like a missing one: the result is false, and
  // EnsureDeviceKey goes on to a new device.
  const std::optional<client::UserSigchainDeviceEntry> device =
      user->FindDeviceEntryByID(device_id, user_sigchain::ShouldAllowRevoked::kRefuse);
  if (!device) {
    Log(ctx, nullptr, __func__, __LINE__,
        "failed to check local device generations against the sigchain: no active device " +
            device_id.ToHexString(),
        LogLevel_Default);
    return false;
  }
  const uint32_t chain_generation = device->key_generation();
  Log(ctx, nullptr, __func__, __LINE__,
      "sigchain device generation: " + std::to_string(chain_generation) +
          " storage generation: " + std::to_string(record.key_generation()),
      LogLevel_Default);
  // One generation ahead means that the rotation reached the chain but the record was not updated.
  // Equal generations mean that the chain does not have it.
  const bool rotated = chain_generation == record.key_generation() + 1;
  if (!rotated && chain_generation != record.key_generation()) {
    Log(ctx, nullptr, __func__, __LINE__,
        "Cannot load device key: wrong generations in secret store", LogLevel_Default);
    return false;
  }
  // The record names a key alone only once that key opened and is the one
  // the chain names: a key this call could not open (its sealing, or the
  // key-wrapping key answered) may open at a later load, and the key in
  // force still opens the file meanwhile.
  const std::optional<DeviceKey>& named = rotated ? pending_key : current_key;
  // A matching generation is not enough: the key that opened must also be the one in the device's
  // entry on the chain.
  if (!named || !IsKeyOfDevice(*named, *device)) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("the sigchain's key for this device is not one the record opens (") +
            (rotated ? "rotated" : "current") + " key): keeping both keys",
        LogLevel_Default);
    throw ClientException(1, "cannot open the device key the sigchain names", kChainKeyNotOpened);
  }
  // The file goes under the chosen key before the record names it alone:
  // a crash between the two leaves a record that still opens it.
  storage.KeepUnder(*named);
  // The pending key becomes the current one, and the generation moves with it, say from 3 to 4.
  // Otherwise the next load would compare the new key with the old generation.
  if (rotated) {
    record.set_device_key(record.new_device_key());
    record.set_key_generation(chain_generation);
  }
  // Read after the promotion above, so that it is the chosen key in both cases.
  bytes = toBytes(record.device_key());
  // Also done when nothing was rotated: the pending key is then dropped, and the record, written
  // with one key, needs no sigchain load the next time.
  record.clear_new_device_key();
  queueRecordWrite(ctx, phase2Name(options), record, options.is_ephemeral);
  return true;
}

// Turns the stored form into a key, or none if it does not open. A guest's key is parsed as it is;
// a persistent user's is opened under the KWK, which call_kwk remembers for the rest of the load.
// For a guest call_kwk stays empty, and loadDeviceKeyFromSecretStore relies on that when it
// chooses what to post.
std::optional<DeviceKey> Phase2LocalDeviceKeyPoster::openStoredKey(
    const std::shared_ptr<Context>& ctx, const std::vector<uint8_t>& bytes,
    const JBDeviceID& device_id, const InitUserPersistentAuthOptions& options,
    std::optional<KWKResult>& call_kwk) {
  if (!options.is_ephemeral) {
    if (!call_kwk) {
      call_kwk = ensureKWK(ctx, *SignedInKeyServerClient(*GCtx(), __func__), device_id);
    }
    return OpenSealedDeviceKeyOrNone(*this, ctx, __func__, call_kwk->second, bytes);
  }
  return ParseStoredGuestKeyOrNone(*this, ctx, __func__, bytes);
}

// The writing side of openStoredKey: both must choose by is_ephemeral alike, or the key stored
// here could not be read back. For a guest kwk is not used.
void Phase2LocalDeviceKeyPoster::StoreKeyIn(std::string* field, const DeviceKey& key,
                                            const SecretKeySeedBase& kwk,
                                            const InitUserPersistentAuthOptions& options) {
  std::vector<uint8_t> stored = options.is_ephemeral ? key.Serialize() : SealDeviceKey(kwk, key);
  const jexobox::util::BytesWiper wipe_stored{&stored};
  jexobox::util::AssignSecret(field, stored.data(), stored.size());
}

// Looks in the cache, then the store, opens the key, and makes sure that the key server has the
// device before returning it. None lets EnsureDeviceKey generate a new device, so it is kept for
// records that are missing, unreadable or refused. Errors from the key server or the sigchain
// propagate, and no new device is made then.
std::optional<DeviceSecretStorage> Phase2LocalDeviceKeyPoster::loadDeviceKeyFromSecretStore(
    const std::shared_ptr<Context>& ctx, const InitUserPersistentAuthOptions& options) {
  const UserID uid = GCtx()->GetUID();
  if (std::optional<DeviceSecretStorage> cached =
          cache_.Get(ctx, uid, slot(), options, *GetClock())) {
    // A slot kept for another instance may have been filled by an earlier
    // context under the same name: its key goes only to a token that the
    // key server gives its device's key-wrapping key (a refusal throws).
    if (ownsDeviceRecords() || fetchKWK(ctx, *SignedInKeyServerClient(*GCtx(), __func__),
                                        cached->get_device_id().ToHexString())
                                   .first) {
      Log(ctx, nullptr, __func__, __LINE__, "hit global device key cache", LogLevel_Info);
      return cached;
    }
  }
  // Also reached with an entry in the cache, when the slot is not this instance's own and the key
  // server gave no KWK for the cached device id.
  Log(ctx, nullptr, __func__, __LINE__, "device key cache miss", LogLevel_Info);

  std::vector<uint8_t> bytes;
  const jexobox::util::BytesWiper wipe_bytes{&bytes};
  client::DeviceSecretStorageEncrypted record;
  // Lives for this one call. It joins the steps below: the KWK that opened the record is also the
  // one posted under the device id if it came by way of the hardware id.
  std::optional<KWKResult> call_kwk;
  if (!loadDeviceKeyCiphertextFromSecretStoreLocked(ctx, bytes, record, options, call_kwk)) {
    Log(ctx, nullptr, __func__, __LINE__, "no device key found in secret store", LogLevel_Debug);
    return std::nullopt;
  }
  const JBDeviceID device_id(record.device_id());
  const std::optional<DeviceKey> key = openStoredKey(ctx, bytes, device_id, options, call_kwk);
  if (!key) return std::nullopt;
  const std::string name = phase2Name(options);
  // Taken from the record as it stands now, not from the bytes read, so a rotation resolved above
  // is included. It goes through recordBytes like the digest that makeAndPostDeviceKey registers;
  // the two must be serialised alike to be recognised as the same record.
  const RecordDigest stored = digestOf(record);
  const UnconfirmedDevicePosts::Standing standing = unconfirmed_posts_.Of(*ctx, name, stored);
  if (standing.refused) {
    Log(ctx, nullptr, __func__, __LINE__, "the key server refused the post of the stored device",
        LogLevel_Default);
    return std::nullopt;
  }
  // The cases exclude each other. A post of unknown outcome is settled first, with the KWK it was
  // sent with. A guest's record without any word on its post is checked with the server. A
  // persistent record opened by the KWK of the hardware id, where call_kwk->first is true, is
  // posted under its device id. Otherwise there is nothing to send.
  if (standing.unconfirmed) {
    confirmUnconfirmedPost(ctx, name, stored, device_id, *key, *standing.unconfirmed, options);
  } else if (!standing.confirmed && options.is_ephemeral) {
    // A persistent device's record opens only under the key the server
    // holds for it; a guest's, in the clear, shows nothing of the server.
    confirmUnheardGuest(ctx, name, stored, standing, device_id, *key, options);
  } else if (call_kwk && call_kwk->first) {
    // The key server learns the KWK under the device id.
    postDeviceKey(ctx, *SignedInKeyServerClient(*GCtx(), __func__), device_id, *key,
                  call_kwk->second, options);
  }
  // The record as the load left it, a rotation it resolved included.
  learnRecord(name, record);
  Log(ctx, nullptr, __func__, __LINE__, "loaded device key successfully", LogLevel_Info);
  return DeviceSecretStorage(*key, device_id);
}

// The identifier is the device id in hex, the one that ensureKWK asks for first, so that later
// loads need not fall back to the hardware id.
void Phase2LocalDeviceKeyPoster::postDeviceKey(const std::shared_ptr<Context>& ctx,
                                               IRaradiverClient& client,
                                               const JBDeviceID& device_id, const DeviceKey& key,
                                               const SecretKeySeedBase& kwk,
                                               const InitUserPersistentAuthOptions& options) {
  PostDeviceKeyToKeyServer(ctx, *GCtx(), client, device_id.ToHexString(), key, kwk, options);
}

// Hands unconfirmed_posts_ the three steps it may need: sending the post, asking which KWK the
// server holds for the device, and revoking the key. The lambdas capture this call's arguments by
// reference, so they must not be run after it returns. A null write means that the record is
// already stored. confirmUnheardGuest sets any_kwk, as it cannot know the KWK of an earlier post.
void Phase2LocalDeviceKeyPoster::postNewDevice(
    const std::shared_ptr<Context>& ctx, IRaradiverClient& client, const std::string& name,
    const RecordDigest& stored, std::unique_ptr<Task> write, const JBDeviceID& device_id,
    const DeviceKey& key, const SecretKeySeedBase& kwk,
    const InitUserPersistentAuthOptions& options, bool any_kwk) {
  unconfirmed_posts_.Post(
      ctx, *GetManager(), *this, name, stored, std::move(write), options.is_ephemeral,
      ephemeralList(), kwk, [&] { postDeviceKey(ctx, client, device_id, key, kwk, options); },
      [&] {
        // Not fetchKWK, which generates a seed when the server has none: a miss has to stay
        // visible as a miss here.
        return FetchKeyWrappingKeyOrNone(*this, ctx, __func__, client, device_id.ToHexString());
      },
      [&] { RevokeDeviceKeyAtKeyServer(ctx, *GCtx(), client, device_id.ToHexString(), key); },
      *GetClock(), any_kwk);
}

// Settles a post whose outcome was never learnt by asking the server for the KWK it holds under
// the device id. If that does not settle it, the same key and KWK are posted again for the record
// already stored.
void Phase2LocalDeviceKeyPoster::confirmUnconfirmedPost(
    const std::shared_ptr<Context>& ctx, const std::string& name, const RecordDigest& stored,
    const JBDeviceID& device_id, const DeviceKey& key, const SecretKeySeedBase& posted,
    const InitUserPersistentAuthOptions& options) {
  const std::shared_ptr<IRaradiverClient> client = SignedInKeyServerClient(*GCtx(), __func__);
  if (unconfirmed_posts_.Settle(
          name, stored,
          FetchKeyWrappingKeyOrNone(*this, ctx, __func__, *client, device_id.ToHexString()))) {
    Log(ctx, nullptr, __func__, __LINE__,
        "the key server took the device whose post was unconfirmed", LogLevel_Default);
    return;
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "the key server lacks the device whose post was unconfirmed: posting it again",
      LogLevel_Default);
  // The same key-wrapping key too: an answer to either post then confirms
  // the device.
  postNewDevice(ctx, *client, name, stored, nullptr, device_id, key, posted, options);
}

// For a guest's record whose post this process knows nothing of. The record holds no KWK to
// compare with, so any KWK that the server has under the device id counts as proof that the device
// was posted.
void Phase2LocalDeviceKeyPoster::confirmUnheardGuest(
    const std::shared_ptr<Context>& ctx, const std::string& name, const RecordDigest& stored,
    const UnconfirmedDevicePosts::Standing& as_read, const JBDeviceID& device_id,
    const DeviceKey& key, const InitUserPersistentAuthOptions& options) {
  const std::shared_ptr<IRaradiverClient> client = SignedInKeyServerClient(*GCtx(), __func__);
  if (FetchKeyWrappingKeyOrNone(*this, ctx, __func__, *client, device_id.ToHexString())) {
    Log(ctx, nullptr, __func__, __LINE__, "the key server holds the guest device of the record",
        LogLevel_Default);
    unconfirmed_posts_.Confirm(name, stored, as_read);
    return;
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "the key server lacks the guest device of the record: posting it again", LogLevel_Default);
  // The KWK of an earlier post is not known here, so a fresh one is sent, and true is passed for
  // any_kwk.
  postNewDevice(ctx, *client, name, stored, nullptr, device_id, key, SecretKeySeedBase::KeyGen(),
                options, true);
}

// Makes the key, device id and KWK, prepares the record's write and digest, and then posts the
// device together with that write. If the post throws, the error goes to the caller, and
// EnsureDeviceKey neither caches nor installs the new key.
DeviceSecretStorage Phase2LocalDeviceKeyPoster::makeAndPostDeviceKey(
    const std::shared_ptr<Context>& ctx, const InitUserPersistentAuthOptions& options) {
  const std::shared_ptr<IRaradiverClient> client = SignedInKeyServerClient(*GCtx(), __func__);
  const DeviceKey key = DeviceKey::KeyGen();
  const JBDeviceID device_id = GenerateJBDeviceID();
  // A guest's device is posted with this seed. For a persistent one ensureKWK replaces it below,
  // before the key is sealed, because the KWK that seals the record must be the one posted.
  SecretKeySeedBase kwk = SecretKeySeedBase::KeyGen();
  const std::string name = phase2Name(options);
  std::unique_ptr<Task> write;
  RecordDigest stored{};
  {
    client::DeviceSecretStorageEncrypted record;
    // Points at the field before it is filled, so a guest's key, which lies there in the clear, is
    // wiped when the block ends. The record is declared first and is still alive then.
    const jexobox::util::StringWiper wipe_stored{record.mutable_device_key()};
    if (!options.is_ephemeral) kwk = ensureKWK(ctx, *client, device_id).second;
    StoreKeyIn(record.mutable_device_key(), key, kwk, options);
    record.set_device_id(device_id);
    // Named, so that the record tells it was never on a chain from one an
    // earlier release made, which named no generation either way.
    record.set_key_generation(kNeverOnAChain);
    std::vector<uint8_t> value = recordBytes(record);
    const jexobox::util::BytesWiper wipe_value{&value};
    write = recordWrite(name, value, options.is_ephemeral);
    // Digest and write are made from the same bytes, and before these are wiped: the digest is how
    // a later load recognises this record's post.
    stored = DigestOfRecord(value);
    // Stored or not, it shows the device on no chain.
    learnRecord(name, record);
  }
  postNewDevice(ctx, *client, name, stored, std::move(write), device_id, key, kwk, options);
  return DeviceSecretStorage(key, device_id);
}

// The one place where a record becomes bytes, for writes and digests alike. The buffer gets its
// full size first, as SerializeToArray does not grow it. The result can hold a guest's key in the
// clear, so the callers put a wiper on it.
std::vector<uint8_t> Phase2LocalDeviceKeyPoster::recordBytes(
    const client::DeviceSecretStorageEncrypted& record) {
  std::vector<uint8_t> bytes(record.ByteSizeLong());
  record.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

// Builds the write without queueing it: postNewDevice passes it on together with the post, while
// queueRecordWrite queues it at once.
std::unique_ptr<Task> Phase2LocalDeviceKeyPoster::recordWrite(const std::string& name,
                                                              const std::vector<uint8_t>& value,
                                                              bool ephemeral) const {
  return std::make_unique<SecretStoreSetDeviceKeyTask>(name, GCtx()->GetUID(), slot(), value,
                                                       ephemeral, ephemeralList());
}

// For records that change without a new post, such as a resolved rotation. The write goes through
// unconfirmed_posts_, as the reads of the record do.
void Phase2LocalDeviceKeyPoster::queueRecordWrite(
    const std::shared_ptr<Context>& ctx, const std::string& name,
    const client::DeviceSecretStorageEncrypted& record, bool ephemeral) {
  std::vector<uint8_t> value = recordBytes(record);
  const jexobox::util::BytesWiper wipe_value{&value};
  unconfirmed_posts_.Queue(ctx, *GetManager(), name, recordWrite(name, value, ephemeral),
                           GetClock());
}

RecordDigest Phase2LocalDeviceKeyPoster::digestOf(
    const client::DeviceSecretStorageEncrypted& record) {
  std::vector<uint8_t> value = recordBytes(record);
  const jexobox::util::BytesWiper wipe_value{&value};
  return DigestOfRecord(value);
}

// Does nothing but log when the provider already has a key. Otherwise one call at a time loads or
// makes the device, and the result is installed unless a clear came in between. Must run on a
// worker thread, as it waits for its turn and for the key server.
void Phase2LocalDeviceKeyPoster::EnsureDeviceKey(const std::shared_ptr<Context>& ctx,
                                                 DeviceKeyProvider& provider,
                                                 const InitUserPersistentAuthOptions& options) {
  const TraceLogger trace(ctx, "EnsureDeviceKey", this, __func__, __LINE__);
  RequireWorkerThread(*ctx, __func__, __LINE__);
  if (provider.HasDeviceKey()) {
    Log(ctx, nullptr, __func__, __LINE__, "already has a device key", LogLevel_Info);
  } else {
    // A call that waited for its turn finds what the one before it made.
    const std::unique_lock<WorkerOnlyMutex> turn = takeTurn(*ctx);
    // Read before the load and after the wait for the turn: a clear during the wait is already
    // counted and does no harm, while one during the load, say from 2 to 3, makes the install
    // below fail.
    const std::uint64_t clears = clearCount();
    std::optional<DeviceSecretStorage> secret = loadDeviceKeyFromSecretStore(ctx, options);
    if (!secret) {
      Log(ctx, nullptr, __func__, __LINE__,
          std::string("no device key found, generating a new one: is_ephemeral: ") +
              (options.is_ephemeral ? "1" : "0"),
          LogLevel_Info);
      secret = makeAndPostDeviceKey(ctx, options);
    }
    if (!installUnlessCleared(ctx, provider, clears, options, secret->get_device_key(),
                              secret->get_device_id())) {
      RefuseInstallAfterClear();
    }
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "device key uid: " + GCtx()->GetUID() + " hw_id: " + slot() +
          " dk: " + provider.GetDeviceKey().PublicSigningKeyHex() +
          " jbid: " + GCtx()->GetJBDeviceIDAllowEmpty().ToHexString(),
      LogLevel_Info);
}

// Puts the key into the shared cache and the provider, unless the count of clears has moved on
// from the given value. False means that nothing of this key is left installed by the call.
bool Phase2LocalDeviceKeyPoster::installUnlessCleared(const std::shared_ptr<Context>& ctx,
                                                      DeviceKeyProvider& provider,
                                                      std::uint64_t clears,
                                                      const InitUserPersistentAuthOptions& options,
                                                      const DeviceKey& key,
                                                      const JBDeviceID& device_id) {
  const auto cleared = [&] {
    if (clearCount() == clears) return false;
    Log(ctx, nullptr, __func__, __LINE__, "device key cleared while it was loaded or rotated",
        LogLevel_Default);
    return true;
  };
  if (cleared()) return false;
  // Contexts sharing the cache must not go on with an older key.
  cache_.Add(ctx, GCtx()->GetUID(), slot(), options, key, device_id);
  SetDeviceKeyAndID(*GCtx(), provider, key, device_id);
  // A clear can fall between the first check and the install; it then emptied the cache and
  // provider too early, and the key would survive it. This second check finds the changed count,
  // and the clear is repeated.
  if (!cleared()) return true;
  IDeviceKeyPoster& poster = *this;
  poster.ClearCache(ctx, provider);
  return false;
}

// Drops what is held in memory: the KWK, the cache entry, and the installed key and id. The record
// in the secret store stays, so a later EnsureDeviceKey can load the same device again.
void Phase2LocalDeviceKeyPoster::ClearCache(const std::shared_ptr<Context>& ctx,
                                            DeviceKeyProvider& provider) {
  // The count must go up before anything is removed. An install running alongside then either sees
  // the new count and undoes itself, or had finished its last check earlier, and the lines below
  // remove what it installed. With the count raised last, an install after the removal could pass
  // its check and leave its cache entry behind.
  clearCachedKWK(ctx);
  cache_.Remove(ctx, GCtx()->GetUID(), slot(), GetInitAuthOptions());
  ClearDeviceKeyAndID(*GCtx(), provider);
}

}  // namespace jexobase
