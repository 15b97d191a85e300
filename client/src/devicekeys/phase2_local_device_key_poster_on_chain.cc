// Whether the stored key record shows the device on its user's chain, and
// the mark that makes it so.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "devicekeys/device_key_post.h"
#include "devicekeys/phase2_local_device_key_poster.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {
namespace {

constexpr auto kKeyRecordUnreadable = static_cast<InternalErrorExtendedCode>(195);
constexpr auto kKeyRecordNotStored = static_cast<InternalErrorExtendedCode>(197);
constexpr auto kKeyRecordOfAnotherDevice = static_cast<InternalErrorExtendedCode>(198);
constexpr auto kNoDeviceInstalled = static_cast<InternalErrorExtendedCode>(199);

// Refuses a first link's mark for the installed device unless the record
// read before it, of the device `stored` (none when no record is stored),
// is that device's: each cause with its own code.
void refuseUnlessOfTheInstalled(const std::optional<JBDeviceID>& stored,
                                const JBDeviceID& installed) {
  if (installed.empty()) {
    throw ClientException(1, "no device key is installed: no link of it is posted",
                          kNoDeviceInstalled);
  }
  if (!stored) {
    throw ClientException(1, "the device's key record is not stored: no link of it is posted",
                          kKeyRecordNotStored);
  }
  if (*stored != installed) {
    throw ClientException(
        1, "the key record stored is of another device: no link of this one is posted",
        kKeyRecordOfAnotherDevice);
  }
}

}  // namespace

bool Phase2LocalDeviceKeyPoster::KnownRecord::Marks(const JBDeviceID& installed) const {
  return !installed.empty() && device == installed && generation && *generation != kNeverOnAChain;
}

bool Phase2LocalDeviceKeyPoster::KnownRecord::Shows(const JBDeviceID& installed) const {
  return !installed.empty() && device == installed && (!generation || Marks(installed));
}

Phase2LocalDeviceKeyPoster::KnownRecord Phase2LocalDeviceKeyPoster::learnRecord(
    const std::string& name, const client::DeviceSecretStorageEncrypted& record) {
  KnownRecord known{name, JBDeviceID(record.device_id()), std::nullopt};
  if (record.has_key_generation()) known.generation = record.key_generation();
  const std::lock_guard<std::mutex> lock(mutex_);
  known_record_ = known;
  return known;
}

void Phase2LocalDeviceKeyPoster::forgetRecord(const std::string& name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (known_record_ && known_record_->name == name) known_record_.reset();
}

std::optional<Phase2LocalDeviceKeyPoster::KnownRecord> Phase2LocalDeviceKeyPoster::knownRecord(
    const std::string& name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!known_record_ || known_record_->name != name) return std::nullopt;
  return known_record_;
}

std::optional<Phase2LocalDeviceKeyPoster::KnownRecord> Phase2LocalDeviceKeyPoster::readRecord(
    const std::shared_ptr<Context>& ctx, const InitUserPersistentAuthOptions& options,
    client::DeviceSecretStorageEncrypted& record) {
  const std::string name = phase2Name(options);
  std::vector<uint8_t> value;
  const jexobox::util::BytesWiper wipe_value{&value};
  if (!unconfirmed_posts_.Read(ctx, *GetManager(), name, *GetClock(), value)) return std::nullopt;
  // Read as none, a damaged record would show a device that was on a chain
  // as one never on any.
  if (!record.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
    throw ClientException(1,
                          "the device's key record does not parse: its standing on the chain is "
                          "unknown",
                          kKeyRecordUnreadable);
  }
  return learnRecord(name, record);
}

std::vector<std::string> Phase2LocalDeviceKeyPoster::KeyRecordNames() const {
  const InitUserPersistentAuthOptions options = GetInitAuthOptions();
  std::vector<std::string> names = {phase2Name(options)};
  if (ownsDeviceRecords()) names.push_back(legacyName(options));
  // The host's store knows them under the names the manager hands it.
  const bool dev = SignedInKeyServerClient(*GCtx(), __func__)->IsDev();
  for (std::string& name : names) name = get_ss_key_with_prefix(name, dev);
  return names;
}

bool Phase2LocalDeviceKeyPoster::StoredRecordShowsDeviceOnChain(const std::shared_ptr<Context>& ctx,
                                                                StandingUse use) {
  const InitUserPersistentAuthOptions options = GetInitAuthOptions();
  const JBDeviceID installed = GCtx()->GetJBDeviceIDAllowEmpty();
  // Another instance over the same store may have marked the record since
  // this poster knew it, or the host removed it: only an answer that skips
  // work may rest on what this poster knew.
  if (use == StandingUse::kSkipsWork) {
    if (const std::optional<KnownRecord> known = knownRecord(phase2Name(options))) {
      return known->Shows(installed);
    }
  }
  // A guest's record holds its key in the clear.
  client::DeviceSecretStorageEncrypted record;
  const jexobox::util::StringWiper wipe_current{record.mutable_device_key()};
  const jexobox::util::StringWiper wipe_pending{record.mutable_new_device_key()};
  // A record without a standing may be of a device that was on the chain,
  // whose database went before any check marked it: it shows the device on
  // the chain until a check marks it, or the host deprovisions the device.
  const std::optional<KnownRecord> read = readRecord(ctx, options, record);
  return read && read->Shows(installed);
}

std::optional<Phase2LocalDeviceKeyPoster::KnownRecord> Phase2LocalDeviceKeyPoster::writeStanding(
    const std::shared_ptr<Context>& ctx, std::uint32_t generation) {
  const InitUserPersistentAuthOptions options = GetInitAuthOptions();
  const JBDeviceID installed = GCtx()->GetJBDeviceIDAllowEmpty();
  client::DeviceSecretStorageEncrypted record;
  const jexobox::util::StringWiper wipe_current{record.mutable_device_key()};
  const jexobox::util::StringWiper wipe_pending{record.mutable_new_device_key()};
  const std::optional<KnownRecord> read = readRecord(ctx, options, record);
  if (!read || installed.empty() || read->device != installed) return read;
  // A mark stays as it is, a rotation's generation among them; only taking
  // it back writes over it.
  if (generation != kNeverOnAChain && read->Marks(installed)) return read;
  record.set_key_generation(generation);
  writeRecordAndWait(ctx, phase2Name(options), record, options.is_ephemeral);
  return read;
}

void Phase2LocalDeviceKeyPoster::writeStandingInTurn(const std::shared_ptr<Context>& ctx,
                                                     std::uint32_t generation,
                                                     const std::string& unstored) {
  const std::unique_lock<WorkerOnlyMutex> turn = takeTurn(*ctx);
  try {
    writeStanding(ctx, generation);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, unstored + e.what(), LogLevel_Default);
  }
}

void Phase2LocalDeviceKeyPoster::MarkStoredRecordOnChain(const std::shared_ptr<Context>& ctx,
                                                         std::uint32_t generation) {
  // The device is on the chain whether or not its record says so. Another
  // instance over the same store may have taken back a mark this poster
  // wrote or read: the store's record decides, and only one without the
  // mark is written.
  writeStandingInTurn(ctx, generation, "the key record's mark was not stored: ");
}

bool Phase2LocalDeviceKeyPoster::MarkStoredRecordBeforeItsFirstLink(
    const std::shared_ptr<Context>& ctx, std::uint32_t generation) {
  const std::unique_lock<WorkerOnlyMutex> turn = takeTurn(*ctx);
  const std::optional<KnownRecord> before = writeStanding(ctx, generation);
  const JBDeviceID installed = GCtx()->GetJBDeviceIDAllowEmpty();
  refuseUnlessOfTheInstalled(before ? std::optional<JBDeviceID>(before->device) : std::nullopt,
                             installed);
  return before->Shows(installed);
}

void Phase2LocalDeviceKeyPoster::UnmarkStoredRecordAfterARefusal(
    const std::shared_ptr<Context>& ctx) {
  // Left marked, the device counts as one that may be on a chain: a chain
  // denied to it is refused, never taken as none.
  writeStandingInTurn(ctx, kNeverOnAChain, "the key record's mark was not taken back: ");
}

}  // namespace jexobase
