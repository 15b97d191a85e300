#include "contacts/contact_loader.h"

#include <optional>
#include <string>

#include "contacts/unreadable_contact_record.h"
#include "core/cannot_load_user_exception.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "core/trace_logger.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/user.h"
#include "zududur/cpp/public_key_hex.h"

namespace jexobase::contacts {
namespace {

constexpr const char* kFunc = "LoadAndVerifyContact";
constexpr int64_t kNanosPerHour = 3'600'000'000'000;

using raradiver::v1::ContactDeviceRecord;
using raradiver::v1::ContactUserRecord;

// The stored user record's history, or none without a record.
ParticipantContactHistory History(ContactHistoryStatus status,
                                  const std::optional<ContactUserRecord>& user_rec) {
  ParticipantContactHistory history;
  history.history_status = status;
  if (user_rec) {
    history.ctime = user_rec->ctime().time();
    history.mtime = user_rec->mtime().time();
    history.meeting_count = user_rec->meeting_count();
  }
  return history;
}

ParticipantContactHistory Undecided(ContactHistoryStatus status) { return History(status, {}); }

bool HoldsKey(const ContactDeviceRecord& record, const jexobox::signing::PublicKey& key) {
  return record.device_key().key() == std::string(key.begin(), key.end());
}

void RequireNonEmpty(const std::string& value, const std::string& what) {
  if (value.empty()) {
    throw ClientException(
        2, std::string(kFunc) + ": can't load contact info about user: " + what + " is empty",
        static_cast<InternalErrorExtendedCode>(113));
  }
}

}  // namespace

ContactLoader::ContactLoader(GlobalContext* gctx, IContactStorage* storage,
                             int64_t device_record_max_age)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "ContactLoader"),
      storage_(storage),
      device_record_max_age_(device_record_max_age) {}

// The device record caches a confirmation against the chain. One that is
// there but cannot be read confirms nothing: the device is checked against
// the chain as if never confirmed, and the refresh after that check rewrites
// the row. Refusing instead would refuse every load, with no write left to
// mend the row.
std::optional<ContactDeviceRecord> ContactLoader::StoredDeviceRecord(
    const std::shared_ptr<Context>& ctx, const UserID& uid, uint32_t cloud_id,
    const JBDeviceID& device_id) {
  try {
    return storage_->GetContactDeviceRecord(ctx, uid, cloud_id, device_id);
  } catch (const UnreadableContactRecord& e) {
    Log(ctx, nullptr, kFunc, __LINE__,
        std::string("device record cannot be read, checking against the chain: ") + e.what(),
        LogLevel_Info);
    return std::nullopt;
  }
}

ParticipantContactHistory ContactLoader::LoadAndVerifyContact(
    const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& participant,
    const LoadContactHistoryArg& arg) {
  if (ctx->IsCanceled()) return Undecided(ContactHistoryStatus::PENDING);

  const auto cloud_id = static_cast<uint32_t>(GetJBClient()->GetCloudID());
  const UserID uid = participant.get_uid();
  const bool is_self = uid == GCtx()->GetUID();
  RequireNonEmpty(participant.get_device_public_key_hex(), "device_public_key_hex");
  const JBDeviceID device_id = participant.get_untrusted_jb_device_id();
  RequireNonEmpty(device_id, "jb_device_id");

  const LoadUserArg load_arg = arg.GetLoadUserArg();
  const TraceLogger trace(ctx,
                          participant.printf_short() +
                              ", arg: no_sigchain: " + to_string(arg.NoSigchain()) +
                              " no_network: " + to_string(load_arg.NoNetwork()),
                          this, kFunc, __LINE__);
  const jexobox::signing::PublicKey claimed_key =
      EdDSAPublicKeyFromHex(participant.get_device_public_key_hex());

  // A recently confirmed device of a known user is answered from the store.
  const std::optional<ContactDeviceRecord> dev_rec =
      StoredDeviceRecord(ctx, uid, cloud_id, device_id);
  if (dev_rec) {
    if (!HoldsKey(*dev_rec, claimed_key)) {
      Log(ctx, nullptr, kFunc, __LINE__,
          "found dev_rec for uid: " + uid +
              " device: " + hexEncodeUnchecked(static_cast<const std::string&>(device_id)) +
              " but device key doesn't match",
          LogLevel_Debug);
    } else if (GetClock()->UTCnow() - dev_rec->mtime().time() <
               device_record_max_age_ * kNanosPerHour) {
      const std::optional<ContactUserRecord> user_rec =
          storage_->GetContactUserRecord(ctx, uid, cloud_id);
      if (user_rec) {
        Log(ctx, nullptr, kFunc, __LINE__, "valid dev_rec => known", LogLevel_Debug);
        return History(ContactHistoryStatus::KNOWN_CONTACT_AND_DEVICE, user_rec);
      }
    }
  }

  const std::optional<ContactUserRecord> user_rec =
      storage_->GetContactUserRecord(ctx, uid, cloud_id);
  if (!user_rec && !is_self) {
    Log(ctx, nullptr, kFunc, __LINE__, "no user_rec => unknown", LogLevel_Debug);
    return Undecided(ContactHistoryStatus::UNKNOWN_CONTACT);
  }
  if (arg.NoSigchain()) return Undecided(ContactHistoryStatus::PENDING);

  std::shared_ptr<const User> user;
  try {
    user = GetUserLoader()->LoadUser(ctx, load_arg);
    if (user_rec && user_rec->has_user_chain_tail() &&
        !user->IsAncestor(user_rec->user_chain_tail())) {
      Log(ctx, nullptr, kFunc, __LINE__,
          "stored tail " + user_rec->user_chain_tail().hash() + "is not an ancestor, aborting",
          LogLevel_Info);
      return Undecided(ContactHistoryStatus::UNKNOWN_CONTACT);
    }
  } catch (const CannotLoadUserException& e) {
    Log(ctx, nullptr, kFunc, __LINE__,
        std::string("CannotLoadUserException (will retry): ") + e.what(), LogLevel_Info);
    return Undecided(ContactHistoryStatus::PENDING);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, kFunc, __LINE__, std::string("unable to load user (no retry): ") + e.what(),
        LogLevel_Info);
    return Undecided(ContactHistoryStatus::UNKNOWN_CONTACT);
  }

  const std::optional<jexobox::signing::PublicKey> chain_key = user->GetDeviceSigningKey(device_id);
  if (!chain_key) {
    Log(ctx, nullptr, kFunc, __LINE__,
        "user doesn't have an active device with id: " + device_id.ToHexString(), LogLevel_Info);
    // Only a freshly fetched chain shows that the device is not there.
    return Undecided(load_arg.Freshness() == 0 ? ContactHistoryStatus::UNKNOWN_CONTACT
                                               : ContactHistoryStatus::PENDING);
  }
  if (!(*chain_key == claimed_key)) {
    Log(ctx, nullptr, kFunc, __LINE__,
        "device key from sigchain doesn't match argument for device id: " + device_id.ToHexString(),
        LogLevel_Info);
    return Undecided(ContactHistoryStatus::UNKNOWN_CONTACT);
  }

  raradiver::v1::DeviceID device;
  device.set_device_id(device_id);
  bool trusted = false;
  if (user_rec) {
    // A device met before is trusted; otherwise only one that was already on
    // the chain when the user was last recorded.
    trusted = dev_rec.has_value() || user->ContactSyncTrusts(user_rec->user_chain_tail(), device);
  } else {
    // Only the own participant gets here: its identity names the tail.
    raradiver::v1::LinkHash tail;
    tail.set_hash(participant.get_identity().get_id_info().info_1);
    trusted = user->ContactSyncTrusts(tail, device);
  }
  Log(ctx, nullptr, kFunc, __LINE__, std::string("loaded user; trusted = ") + (trusted ? "1" : "0"),
      LogLevel_Debug);

  if (!trusted) return History(ContactHistoryStatus::KNOWN_CONTACT_NEW_DEVICE, user_rec);
  storage_->UpdateContactDeviceRecord(ctx, uid, cloud_id, device_id, claimed_key,
                                      GetClock()->UTCnow());
  return History(ContactHistoryStatus::KNOWN_CONTACT_AND_DEVICE, user_rec);
}

}  // namespace jexobase::contacts
