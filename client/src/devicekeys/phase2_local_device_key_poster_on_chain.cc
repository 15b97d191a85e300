// Whether the stored key record shows the device on its user's chain, and
// the mark that makes it so.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "devicekeys/phase2_local_device_key_poster.h"
#include "runtime/global_context.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

bool Phase2LocalDeviceKeyPoster::readRecord(const std::shared_ptr<Context>& ctx,
                                            const InitUserPersistentAuthOptions& options,
                                            client::DeviceSecretStorageEncrypted& record) {
  std::vector<uint8_t> value;
  const jexobox::util::BytesWiper wipe_value{&value};
  return unconfirmed_posts_.Read(ctx, *GetManager(), phase2Name(options), *GetClock(), value) &&
         record.ParseFromArray(value.data(), static_cast<int>(value.size()));
}

bool Phase2LocalDeviceKeyPoster::madeWithoutAStanding(
    const client::DeviceSecretStorageEncrypted& record) const {
  const JBDeviceID installed = GCtx()->GetJBDeviceIDAllowEmpty();
  return !record.has_key_generation() && !installed.empty() && record.device_id() == installed;
}

bool Phase2LocalDeviceKeyPoster::showsDeviceOnChain(
    const client::DeviceSecretStorageEncrypted& record) {
  const JBDeviceID installed = GCtx()->GetJBDeviceIDAllowEmpty();
  if (record.key_generation() == kNeverOnAChain || installed.empty() ||
      record.device_id() != installed) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  record_on_chain_ = true;
  return true;
}

bool Phase2LocalDeviceKeyPoster::StoredRecordShowsDeviceOnChain(
    const std::shared_ptr<Context>& ctx) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (record_on_chain_) return true;
  }
  // A guest's record holds its key in the clear.
  client::DeviceSecretStorageEncrypted record;
  const jexobox::util::StringWiper wipe_current{record.mutable_device_key()};
  const jexobox::util::StringWiper wipe_pending{record.mutable_new_device_key()};
  // A record without a standing may be of a device that was on the chain,
  // whose database went before any check marked it: it shows the device on
  // the chain until a check marks it, or the host deprovisions the device.
  return readRecord(ctx, GetInitAuthOptions(), record) &&
         (showsDeviceOnChain(record) || madeWithoutAStanding(record));
}

void Phase2LocalDeviceKeyPoster::MarkStoredRecordOnChain(const std::shared_ptr<Context>& ctx,
                                                         std::uint32_t generation) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (record_on_chain_) return;
  }
  const std::unique_lock<WorkerOnlyMutex> turn = takeTurn(*ctx);
  const InitUserPersistentAuthOptions options = GetInitAuthOptions();
  client::DeviceSecretStorageEncrypted record;
  const jexobox::util::StringWiper wipe_current{record.mutable_device_key()};
  const jexobox::util::StringWiper wipe_pending{record.mutable_new_device_key()};
  if (!readRecord(ctx, options, record) ||
      record.device_id() != GCtx()->GetJBDeviceIDAllowEmpty() || showsDeviceOnChain(record)) {
    return;
  }
  record.set_key_generation(generation);
  try {
    writeRecordAndWait(ctx, phase2Name(options), record, options.is_ephemeral);
  } catch (const std::exception& e) {
    // The device is on the chain whether or not its record says so.
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("the key record's mark was not stored: ") + e.what(), LogLevel_Default);
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  record_on_chain_ = true;
}

}  // namespace jexobase
