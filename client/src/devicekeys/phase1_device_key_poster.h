#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/labeling_logger.h"
#include "devicekeys/i_device_key_poster.h"
#include "devicekeys/i_device_secret_storage_cache.h"
#include "devicekeys/unconfirmed_device_posts.h"
#include "runtime/contextified.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

class Task;

// The device-key poster of the meeting facade and the phone runner. It keeps
// one device key per user and hardware id in the host's secret store,
// encrypted under a key-wrapping key (KWK) that it generates itself and
// hands to the key server with the public key; reading the key back takes
// the server's answer for the hardware id. An ephemeral user's key is
// stored in the clear. Secret-store writes and deletions are queued to the
// host's main thread and not waited for.
//
// No lock: its callers run its operations for one user on one worker thread
// at a time. Another context or host object of the user has a poster of its
// own over the same store: what either learns of a record's post holds for
// both (UnconfirmedDevicePosts).
class Phase1DeviceKeyPoster : public IDeviceKeyPoster, public Contextified, public LabelingLogger {
 public:
  // The cache belongs to the creator and must outlive the poster. `process`
  // is what the posters of the process know of the posts of stored records.
  Phase1DeviceKeyPoster(GlobalContext* gctx, IDeviceSecretStorageCache& cache,
                        ProcessDevicePosts& process = ProcessDevicePosts::OfThisProcess());

  void EnsureDeviceKey(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider,
                       const InitUserPersistentAuthOptions& options) override;
  // Phase 1 keeps its key: always ClientException 1/130.
  void RotateDeviceKey(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) override;
  void ClearCache(const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) override;
  std::shared_ptr<AwaitedDeletions> ClearDeviceKeyLocal(const std::shared_ptr<Context>& ctx,
                                                        DeviceKeyProvider& provider) override;

 private:
  // None when no readable key is stored: none at all, a record whose post
  // the server refused (UnconfirmedDevicePosts::Of, which waits for one
  // under way), no KWK on the server, a value that does not decrypt, or a
  // key record of the old format. A KWK
  // answer that cannot be read (FetchKeyWrappingKeyOrNone) propagates. A
  // key opens only under the KWK the server holds, which confirms its post;
  // a guest's, in the clear, whose post this process has not seen
  // confirmed (unconfirmed, or another process's) is posted again first
  // (postStoredKey).
  std::optional<DeviceKey> loadDeviceKeyFromSecretStore(
      const std::shared_ptr<Context>& ctx, const InitUserPersistentAuthOptions& options);
  std::optional<DeviceKey> decryptStoredKey(const std::shared_ptr<Context>& ctx,
                                            const std::vector<uint8_t>& value);
  // Makes a key and a KWK and posts it with the key's write
  // (postStoredKey).
  DeviceKey makeAndPostDeviceKey(const std::shared_ptr<Context>& ctx,
                                 const InitUserPersistentAuthOptions& options);
  // Posts the key the entry `name` holds, one the key server has not
  // confirmed taking, through unconfirmed_posts_, with `write`, the entry's
  // write when it is new: a refused post deletes the entry while it still
  // is `stored` (DigestOfRecord), one of unknown outcome keeps it. Errors
  // propagate.
  void postStoredKey(const std::shared_ptr<Context>& ctx, IRaradiverClient& client,
                     const std::string& name, const RecordDigest& stored,
                     std::unique_ptr<Task> write, const DeviceKey& key,
                     const SecretKeySeedBase& kwk, const InitUserPersistentAuthOptions& options);
  void postDeviceKey(const std::shared_ptr<Context>& ctx, IRaradiverClient& client,
                     const DeviceKey& key, const SecretKeySeedBase& kwk,
                     const InitUserPersistentAuthOptions& options);

  IDeviceSecretStorageCache& cache_;
  UnconfirmedDevicePosts unconfirmed_posts_;
  // How many clears there have been; a later value means a clear came.
  std::atomic<std::uint64_t> clears_{0};
  // The record the last load or making posted (postStoredKey), if any.
  std::optional<RecordDigest> posted_;
};

}  // namespace jexobase
