#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/jb_device_id.h"
#include "client/identity_announcement.pb.h"
#include "core/labeling_logger.h"
#include "core/worker_only_mutex.h"
#include "devicekeys/device_secret_storage.h"
#include "devicekeys/i_device_key_poster.h"
#include "devicekeys/i_device_secret_storage_cache.h"
#include "devicekeys/unconfirmed_device_posts.h"
#include "runtime/contextified.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

class IRaradiverClient;
class Task;
class TemporaryChainStorage;
class User;

// The device-key poster of the identity-and-device service. The device has
// an id of its own (the JBDeviceID) that the key server knows it by. Its key
// is stored in the host's secret store under a name fixed for phase 2,
// sealed under a key-wrapping key (KWK) that the key server holds for the
// device id (or, for older devices, for the hardware id) and that the poster
// caches once fetched. A rotation stores the new key beside the current one
// until it is done everywhere; a later load asks the user's signature chain
// which of the two it holds. An ephemeral user's key is stored in the clear.
//
// Secret-store writes and deletions are queued to the host's main thread;
// only a rotation waits for them. Operations run on worker threads and may
// overlap. Those that may make, replace or resolve the stored key (loading
// or making it, a rotation) take turns, so that two of them never both make
// a device; a turn is waited for on a worker, and no mutex is held while
// the poster waits for the host or the key server. ClearCache never waits
// for a turn: a clear that comes during a rotation counts as coming after
// it, so the rotation's new key is not installed.
//
// A new device's record goes only when the key server refused its post and
// then says it lacks the device. A post that was cancelled, timed out or
// failed otherwise may still land:
// its record stays, and the next load asks the server whether it holds
// the device, posting the same one again if not, so that the user never
// gets a second device while the first may be at the server.
//
// A poster for a context that the service keeps on behalf of another
// instance names its record and cache entries with a slot of that context
// in place of the fixed phase-2 hardware id, lists its ephemeral keys in the
// one list shared by all such contexts, and never reads, copies or deletes
// the records of the device's own instances (the legacy entries and
// the identity-provider details): one context can neither take nor replace
// another's key. Such a poster uses a cached key only once the key server
// gave its own token that device's key-wrapping key.
class Phase2LocalDeviceKeyPoster : public IDeviceKeyPoster,
                                   public Contextified,
                                   public LabelingLogger {
 public:
  // The cache belongs to the creator and must outlive the poster.
  // `cache_dir` holds the user's database, as the context opens it (in
  // memory for "" and ":memory:"). Without `record_slot` the poster keeps
  // the device's own records. `process` is what the posters of the
  // process know of the posts of stored records.
  Phase2LocalDeviceKeyPoster(GlobalContext* gctx, IDeviceSecretStorageCache& cache,
                             std::string cache_dir,
                             std::optional<std::string> record_slot = std::nullopt,
                             ProcessDevicePosts& process = ProcessDevicePosts::OfThisProcess());

  // The stored list that names the ephemeral keys of every poster with a
  // record slot.
  static std::string SlottedEphemeralList();

  void EnsureDeviceKey(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider,
                       const InitUserPersistentAuthOptions& options) override;
  // Stores the new key as pending, posts it, posts the DEVICE_ROTATE link,
  // rekeys the database and stores the new key as current, waiting for both
  // writes; whichever step fails, the stored record lets the next load pick
  // the key the chain holds. It rotates the key installed when its turn
  // begins. A failure before the link is posted leaves the old key
  // installed (a post reported failed counts as posted when the reloaded
  // chain names the new key); once the link is posted the new key is installed
  // even when the rekey or the last write then fails (which still throws),
  // and the record, left holding both keys, is resolved on the next turn
  // that loads it.
  void RotateDeviceKey(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) override;
  void ClearCache(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) override;
  // Queues the deletion of the legacy and phase-2 entries (also the flagged
  // phase-2 entry of an anonymous or ephemeral user, which then leaves its
  // list of ephemeral keys) and of the identity-provider details, then
  // ClearCache.
  std::shared_ptr<AwaitedDeletions> ClearDeviceKeyLocal(const std::shared_ptr<Context>& ctx,
                                                        DeviceKeyProvider& provider) override;
  // The phase-2 record of the signed-in options. A question that only
  // skips work takes it as this poster last read or wrote it: a load, the
  // making of a device, a mark and a rotation all leave it known, so that
  // such a question asks the host's store nothing once a device is
  // installed (a background run's question comes at no moment the host can
  // tell); it reads the record only when nothing is known of it since the
  // last clear. One that decides reads it every time. A record of another
  // device shows nothing. Within no turn: a rotation's records are marked
  // too.
  bool StoredRecordShowsDeviceOnChain(const std::shared_ptr<Context>& ctx,
                                      StandingUse use) override;
  // The phase-2 entry of the signed-in options and, for the device's own
  // records, the legacy entry a load falls back to without it.
  std::vector<std::string> KeyRecordNames() const override;
  // The generation a record of a device made by this release names until
  // the device is seen on its chain: generations on a chain start at 1.
  static constexpr std::uint32_t kNeverOnAChain = 0;
  // Reads the record from the store each time, within a turn, so that no
  // rotation's write comes between the read and the write. The mark counts
  // once the host's store took it: a write it failed or dropped is logged
  // and leaves the record unmarked, so that the next check writes it again.
  void MarkStoredRecordOnChain(const std::shared_ptr<Context>& ctx,
                               std::uint32_t generation) override;
  // Within a turn, each waiting until the host's store took the write.
  bool MarkStoredRecordBeforeItsFirstLink(const std::shared_ptr<Context>& ctx,
                                          std::uint32_t generation) override;
  void UnmarkStoredRecordAfterARefusal(const std::shared_ptr<Context>& ctx) override;

 private:
  // (legacy hardware id used or found on the key server, KWK).
  using KWKResult = std::pair<bool, SecretKeySeedBase>;

  // (true, the server's KWK), or (false, a fresh random KWK) only when the
  // server says it has none; every other failure propagates
  // (FetchKeyWrappingKeyOrNone).
  KWKResult fetchKWK(const std::shared_ptr<Context>& ctx, IRaradiverClient& client,
                     const std::string& identifier);
  // One operation's turn, waited for unless `ctx` is cancelled first
  // (ContextCanceledException) and given back with the lock. Worker threads
  // only.
  std::unique_lock<WorkerOnlyMutex> takeTurn(Context& ctx);
  // The cached KWK, else the server's for the device id, else the one for
  // the hardware id (found or fresh), which is then cached unless a clear
  // came meanwhile. Within a turn; fetches without the mutex.
  KWKResult ensureKWK(const std::shared_ptr<Context>& ctx, IRaradiverClient& client,
                      const JBDeviceID& device_id);
  void clearCachedKWK(const std::shared_ptr<Context>& ctx);
  // Installs `key` of `device_id` in `provider` and in the cache the
  // contexts share, unless a clear came since the count was `clears`: such
  // a clear counts as coming after the call under way, and one that comes
  // while the key is installed takes it out again. Whether the key stays
  // installed.
  bool installUnlessCleared(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider,
                            std::uint64_t clears, const InitUserPersistentAuthOptions& options,
                            const DeviceKey& key, const JBDeviceID& device_id);
  // How many clears there have been; a later value means a clear came.
  std::uint64_t clearCount();
  // What a phase-2 record said of its device's standing when this poster
  // last read or wrote it.
  struct KnownRecord {
    std::string name;
    JBDeviceID device;
    // None: an earlier release made the record, and named none whether or
    // not the device was on the chain.
    std::optional<std::uint32_t> generation;

    // Whether the record is `installed`'s and names its generation on the
    // chain.
    bool Marks(const JBDeviceID& installed) const;
    // Whether it shows `installed` on the chain: marked, or made without a
    // standing.
    bool Shows(const JBDeviceID& installed) const;
  };

  // The phase-2 record under `options`, parsed into `record`, and what is
  // now known of it (learnRecord); none when none is stored. A read the
  // store failed, and a stored record that does not parse, throw: neither
  // says whether there is a record, nor what it shows.
  std::optional<KnownRecord> readRecord(const std::shared_ptr<Context>& ctx,
                                        const InitUserPersistentAuthOptions& options,
                                        client::DeviceSecretStorageEncrypted& record);
  // `record` is what the store holds under `name`, until the next clear or
  // a later read or write; what is now known of it.
  KnownRecord learnRecord(const std::string& name,
                          const client::DeviceSecretStorageEncrypted& record);
  // Nothing is known of the record under `name` any more.
  void forgetRecord(const std::string& name);
  // What is known of the record under `name`; none when nothing is.
  std::optional<KnownRecord> knownRecord(const std::string& name);
  // Within a turn: writes `generation` into the installed device's record
  // and waits until the store took it (writeRecordAndWait, which throws and
  // keeps what is known of the record in step). A record that marks the
  // device on the chain already is written over only to take the mark back
  // (kNeverOnAChain). The record as read from the store before the write,
  // whichever device it is of; none when no record is stored. Nothing is
  // written unless it is of the installed device.
  std::optional<KnownRecord> writeStanding(const std::shared_ptr<Context>& ctx,
                                           std::uint32_t generation);
  // writeStanding within a turn of its own; a write that failed is logged
  // after `unstored`.
  void writeStandingInTurn(const std::shared_ptr<Context>& ctx, std::uint32_t generation,
                           const std::string& unstored);

  // The current key's stored bytes (a ciphertext, or the key itself for an
  // ephemeral user) and the record they came from; false when none is
  // readable. A record that only exists under the legacy name is copied to
  // the phase-2 name. A pending rotation is resolved against the chain.
  // Within a turn. `call_kwk` is the KWK of this call: a rotation gives its
  // own; otherwise it is fetched when first needed and handed back.
  bool loadDeviceKeyCiphertextFromSecretStoreLocked(const std::shared_ptr<Context>& ctx,
                                                    std::vector<uint8_t>& bytes,
                                                    client::DeviceSecretStorageEncrypted& record,
                                                    const InitUserPersistentAuthOptions& options,
                                                    std::optional<KWKResult>& call_kwk);
  // Picks field 1 or 2 of a record holding both by the device's key
  // generation on the freshly loaded chain, puts the user's file in
  // `storage` under the chosen key, and stores the choice as the only key.
  // `current_key` is field 1 opened and `pending_key` field 2, each none
  // when it does not open, at least one given; the first given signs the
  // load. The key the chain names must be one that opened, else the call
  // throws and the record keeps both keys. A failed load, a rollback below the
  // stored tail among them, propagates and changes nothing; false when the
  // chain lacks the device, shows it revoked or fits neither key.
  bool findDeviceInSigchain(const std::shared_ptr<Context>& ctx, std::vector<uint8_t>& bytes,
                            client::DeviceSecretStorageEncrypted& record,
                            const InitUserPersistentAuthOptions& options,
                            const std::optional<DeviceKey>& current_key,
                            const std::optional<DeviceKey>& pending_key,
                            TemporaryChainStorage& storage);
  // Puts `key` into a record's field in the form openStoredKey reads: in
  // the clear for an ephemeral user, whose KWK is not kept, else sealed
  // under `kwk`.
  static void StoreKeyIn(std::string* field, const DeviceKey& key, const SecretKeySeedBase& kwk,
                         const InitUserPersistentAuthOptions& options);
  // The stored key: in the clear for an ephemeral user, else opened under
  // `call_kwk` (fetched for the device id when none is given yet). None,
  // logged, when it does not open or parse.
  std::optional<DeviceKey> openStoredKey(const std::shared_ptr<Context>& ctx,
                                         const std::vector<uint8_t>& bytes,
                                         const JBDeviceID& device_id,
                                         const InitUserPersistentAuthOptions& options,
                                         std::optional<KWKResult>& call_kwk);
  std::optional<DeviceSecretStorage> loadDeviceKeyFromSecretStore(
      const std::shared_ptr<Context>& ctx, const InitUserPersistentAuthOptions& options);
  void postDeviceKey(const std::shared_ptr<Context>& ctx, IRaradiverClient& client,
                     const JBDeviceID& device_id, const DeviceKey& key,
                     const SecretKeySeedBase& kwk, const InitUserPersistentAuthOptions& options);
  // Posts the device the record `name` holds, one the key server has not
  // confirmed taking, through unconfirmed_posts_, with `write`, the
  // record's write when it is new: a refused post whose device the server
  // lacks deletes the record while it still is `stored` (DigestOfRecord),
  // one of unknown outcome keeps it. With `any_kwk`, any KWK the server
  // holds for the device confirms it (UnconfirmedDevicePosts::Post). Within
  // a turn.
  void postNewDevice(const std::shared_ptr<Context>& ctx, IRaradiverClient& client,
                     const std::string& name, const RecordDigest& stored,
                     std::unique_ptr<Task> write, const JBDeviceID& device_id, const DeviceKey& key,
                     const SecretKeySeedBase& kwk, const InitUserPersistentAuthOptions& options,
                     bool any_kwk = false);
  // Before a load serves the device of a record whose post is unconfirmed:
  // a device the key server holds under `posted`, the key-wrapping key
  // posted with it, is served as it is; one it lacks is posted again, the
  // same id and keys (postNewDevice), so that no second device of the user
  // is made while the first may land. A failed question, a device held
  // under another key-wrapping key and a record cleared meanwhile propagate
  // (UnconfirmedDevicePosts::Settle) and leave the post unconfirmed.
  // `stored` is the digest of what the store holds under `name`.
  void confirmUnconfirmedPost(const std::shared_ptr<Context>& ctx, const std::string& name,
                              const RecordDigest& stored, const JBDeviceID& device_id,
                              const DeviceKey& key, const SecretKeySeedBase& posted,
                              const InitUserPersistentAuthOptions& options);
  // Before a load serves a guest's device whose record no poster of the
  // process has the server's word on (another process stored it, and its
  // post may have been refused, lost or still be under way): served once
  // the key server holds the device, under any key-wrapping key (the
  // guest's key is stored in the clear, and the one posted is not known
  // here); else posted again, the same id and key, so that no second device
  // is made while the first may land. A failed question propagates and
  // serves nothing. `as_read`: the record's standing as it was read.
  void confirmUnheardGuest(const std::shared_ptr<Context>& ctx, const std::string& name,
                           const RecordDigest& stored,
                           const UnconfirmedDevicePosts::Standing& as_read,
                           const JBDeviceID& device_id, const DeviceKey& key,
                           const InitUserPersistentAuthOptions& options);
  DeviceSecretStorage makeAndPostDeviceKey(const std::shared_ptr<Context>& ctx,
                                           const InitUserPersistentAuthOptions& options);

  // The phase-2 entry's name for the user under `options`.
  std::string phase2Name(const InitUserPersistentAuthOptions& options) const;
  // The name of the entry an earlier release kept the device's own record
  // under, by the hardware id.
  std::string legacyName(const InitUserPersistentAuthOptions& options) const;
  // What stands for the hardware id in this poster's phase-2 entry and cache
  // entries.
  const std::string& slot() const;
  // The stored list that names this poster's ephemeral keys: the device's
  // own, or the one list of every slotted poster, so that the store's bound
  // holds over all the guest keys kept for other instances however many
  // slots they fill, and none of them pushes the device's own key out.
  std::string ephemeralList() const;
  // Whether the device's own legacy records and identity-provider details
  // are this poster's to read and delete.
  bool ownsDeviceRecords() const { return !record_slot_; }
  // The write of `value` under `name` in this poster's slot, an ephemeral
  // key listed in this poster's list. Every record this poster stores goes
  // through it: a slotted poster's writes never touch the device's own list.
  std::unique_ptr<Task> recordWrite(const std::string& name, const std::vector<uint8_t>& value,
                                    bool ephemeral) const;
  // A record's bytes as the secret store takes them, serialised straight
  // into the buffer the caller wipes: no text copy is left in freed memory.
  static std::vector<uint8_t> recordBytes(const client::DeviceSecretStorageEncrypted& record);
  // Queues the record's write under `name`; not waited for.
  void queueRecordWrite(const std::shared_ptr<Context>& ctx, const std::string& name,
                        const client::DeviceSecretStorageEncrypted& record, bool ephemeral);
  // The record's DigestOfRecord as the store holds it.
  static RecordDigest digestOf(const client::DeviceSecretStorageEncrypted& record);
  // Posts the DEVICE_ROTATE link naming `new_key` to `user`'s chain. A
  // post reported failed whose link the reloaded chain holds (its answer
  // went astray after the key server stored it) counts as posted; any other
  // failure propagates. Within a rotation's turn.
  void postRotateLink(const std::shared_ptr<Context>& ctx, const User& user,
                      const DeviceKey& new_key);
  // Queues the record's write and returns once the host has performed it,
  // the record then known; a write the host failed or dropped throws, and
  // leaves nothing known of the record.
  void writeRecordAndWait(const std::shared_ptr<Context>& ctx, const std::string& name,
                          const client::DeviceSecretStorageEncrypted& record,
                          bool ephemeral = false);

  // The batch limit of the loaders that read only the chain.
  static constexpr unsigned int kLoaderBatchLimit = 200;

  IDeviceSecretStorageCache& cache_;
  const std::string cache_dir_;
  const std::optional<std::string> record_slot_;
  // One operation at a time (takeTurn): a call that waits for it finds
  // what the one before it made.
  WorkerOnlyMutex turn_;
  UnconfirmedDevicePosts unconfirmed_posts_;
  // Guards the fields below; never held over a wait for the host.
  std::mutex mutex_;
  std::uint64_t clears_ = 0;
  std::optional<SecretKeySeedBase> cached_kwk_;
  std::optional<KnownRecord> known_record_;
};

}  // namespace jexobase
