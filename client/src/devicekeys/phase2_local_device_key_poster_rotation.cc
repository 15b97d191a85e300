// The rotation and the clearing of the phase-2 device key.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/protocol_constants.h"
#include "core/trace_logger.h"
#include "devicekeys/device_key_post.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/ephemeral_key_list_tasks.h"
#include "devicekeys/keyed_worker_clone.h"
#include "devicekeys/phase2_local_device_key_poster.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/db/conn.h"
#include "runtime/db/user_db.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/secret_store_tasks.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"
#include "util/secret_store_keys.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

constexpr auto kNoDeviceKeyToRotate = static_cast<InternalErrorExtendedCode>(66);
constexpr auto kRecordOfAnotherDevice = static_cast<InternalErrorExtendedCode>(136);

}  // namespace

void Phase2LocalDeviceKeyPoster::RotateDeviceKey(const std::shared_ptr<Context>& caller,
                                                 DeviceKeyProvider& provider) {
  // The rotation reads with the key it replaces, the one installed when
  // its turn begins: a rotation asked for during another one replaces the
  // key that one leaves. Inside its own window a read with the settled key
  // would wait for the rotation itself.
  const std::unique_lock<WorkerOnlyMutex> turn = takeTurn(*caller);
  std::optional<KeyedWorkerClone> keyed;
  if (std::optional<DeviceKey> installed = provider.GetDeviceKeyAllowNone()) {
    keyed.emplace(caller, *installed);
  }
  const std::shared_ptr<Context>& ctx = keyed ? keyed->get() : caller;
  const TraceLogger trace(ctx, "RotateDeviceKey", this, __func__, __LINE__);
  const JBDeviceID device_id = GCtx()->GetJBDeviceID();
  const std::uint64_t clears = clearCount();
  const std::shared_ptr<IRaradiverClient> client = SignedInKeyServerClient(*GCtx(), __func__);
  const SecretKeySeedBase kwk = ensureKWK(ctx, *client, device_id).second;

  const InitUserPersistentAuthOptions options = GetInitAuthOptions();
  std::vector<uint8_t> current;
  const jexobox::util::BytesWiper wipe_current{&current};
  client::DeviceSecretStorageEncrypted record;
  std::optional<KWKResult> call_kwk = KWKResult(false, kwk);
  if (!loadDeviceKeyCiphertextFromSecretStoreLocked(ctx, current, record, options, call_kwk)) {
    throw ClientException(1, "RotateDeviceKey: cannot rotate device without device key",
                          kNoDeviceKeyToRotate);
  }
  if (record.device_id() != device_id) {
    throw ClientException(1,
                          "RotateDeviceKey: current device id does not match device secret storage",
                          kRecordOfAnotherDevice);
  }

  const UserID uid = GCtx()->GetUID();
  const std::shared_ptr<const User> user =
      GetUserLoader()->LoadUser(ctx, LoadUserArg(uid).SetForceLatest());
  const uint32_t generation =
      user->find_device_by_id(device_id, user_sigchain::ShouldAllowRevoked::kRefuse)
          .key_generation();

  const DeviceKey new_key = DeviceKey::KeyGen();

  // Until the key, the link and the rekey are done, field 1 keeps the key
  // the chain accepts, so a crash at any point leaves a usable record.
  // Reads with the installed key wait from here until the new one is
  // installed, or the rotation fails: the link may be posted before then.
  const DeviceKeyProvider::Rotation rotation(provider);
  const std::string name = phase2Name(options);
  client::DeviceSecretStorageEncrypted pending;
  const jexobox::util::StringWiper wipe_pending_current{pending.mutable_device_key()};
  const jexobox::util::StringWiper wipe_pending_new{pending.mutable_new_device_key()};
  pending.set_key_generation(generation);
  jexobox::util::AssignSecret(pending.mutable_device_key(), current.data(), current.size());
  // In the form the current key has: a guest's loads read theirs in the clear.
  StoreKeyIn(pending.mutable_new_device_key(), new_key, kwk, options);
  pending.set_device_id(device_id);
  writeRecordAndWait(ctx, name, pending);

  postDeviceKey(ctx, *client, device_id, new_key, kwk, InitUserPersistentAuthOptions());
  Log(ctx, nullptr, __func__, __LINE__, "posting DEVICE_ROTATE link", LogLevel_Default);
  postRotateLink(ctx, *user, new_key);
  // The chain names the new key from here on: whatever fails later, the
  // rotation is past its point of no return and installs the new key,
  // reporting the failure afterwards. The record then still holds both
  // keys, so the next resolution (the next rotation's turn, or a restart)
  // rekeys the file if need be and stores the new key alone.
  std::exception_ptr unfinished;
  try {
    Log(ctx, nullptr, __func__, __LINE__, "rekeying sqlite DB", LogLevel_Default);
    {
      std::vector<uint8_t> db_key = db::UserDBKey(new_key);
      const jexobox::util::BytesWiper wipe_db_key{&db_key};
      GetDBConn()->Rekey(db_key);
    }
    client::DeviceSecretStorageEncrypted done;
    const jexobox::util::StringWiper wipe_done{done.mutable_device_key()};
    done.set_key_generation(generation + 1);
    jexobox::util::AssignSecret(done.mutable_device_key(), pending.new_device_key().data(),
                                pending.new_device_key().size());
    done.set_device_id(device_id);
    writeRecordAndWait(ctx, name, done);
  } catch (...) {
    unfinished = std::current_exception();
    Log(ctx, nullptr, __func__, __LINE__,
        ExceptionToErrorDesc("RotateDeviceKey: the rotation's link is posted but its end failed",
                             unfinished)
            .printf(),
        LogLevel_Default);
  }

  // A clear that came meanwhile counts as coming after the rotation: it
  // leaves neither the old key nor the new one installed.
  if (installUnlessCleared(ctx, provider, clears, options, new_key, device_id)) {
    Log(ctx, nullptr, __func__, __LINE__,
        "device key uid: " + uid + " hw_id: " + GCtx()->GetHardwareID() +
            " dk: " + new_key.PublicSigningKeyHex() +
            " dk_seccode: " + new_key.PublicSigningKeySecurityCode(),
        LogLevel_Info);
  }
  if (unfinished) std::rethrow_exception(unfinished);
}

void Phase2LocalDeviceKeyPoster::postRotateLink(const std::shared_ptr<Context>& ctx,
                                                const User& user, const DeviceKey& new_key) {
  std::exception_ptr failed;
  try {
    user.PostDeviceRotate(ctx, new_key);
    return;
  } catch (...) {
    failed = std::current_exception();
  }
  // Only the chain is read, as at a restart: the own user's duties would
  // want the generations the link may have sealed to the new key.
  std::shared_ptr<const User> reloaded;
  try {
    UserLoader loader(GCtx(), kLoaderBatchLimit, UserLoader::OwnUserDuties::kSkip);
    reloaded = loader.LoadUser(ctx, LoadUserArg(GCtx()->GetUID()).SetForceLatest());
  } catch (...) {
    Log(ctx, nullptr, __func__, __LINE__,
        ExceptionToErrorDesc("the rotation's link is unconfirmed, reloading the chain failed",
                             std::current_exception())
            .printf(),
        LogLevel_Default);
    std::rethrow_exception(failed);
  }
  const std::optional<client::UserSigchainDeviceEntry> device = reloaded->FindDeviceEntryByID(
      GCtx()->GetJBDeviceID(), user_sigchain::ShouldAllowRevoked::kRefuse);
  if (!device ||
      SigningKeyVerifyingOnly(device->keys().signing()).PublicKey() != new_key.PublicSigningKey()) {
    std::rethrow_exception(failed);
  }
  Log(ctx, nullptr, __func__, __LINE__,
      ExceptionToErrorDesc("the rotation's link posting reported a failure, but the chain names "
                           "the new key",
                           failed)
          .printf(),
      LogLevel_Default);
}

void Phase2LocalDeviceKeyPoster::writeRecordAndWait(
    const std::shared_ptr<Context>& ctx, const std::string& name,
    const client::DeviceSecretStorageEncrypted& record, bool ephemeral) {
  std::vector<uint8_t> value = recordBytes(record);
  const jexobox::util::BytesWiper wipe_value{&value};
  // A write the host failed or dropped breaks the promise: the caller ends
  // here rather than go on with a record that is not stored. A dropped one
  // may still land, so the record is known again only once read.
  try {
    unconfirmed_posts_.QueueAndWait(ctx, *GetManager(), name, recordWrite(name, value, ephemeral),
                                    *GetClock());
  } catch (...) {
    forgetRecord(name);
    throw;
  }
  learnRecord(name, record);
}

std::shared_ptr<AwaitedDeletions> Phase2LocalDeviceKeyPoster::ClearDeviceKeyLocal(
    const std::shared_ptr<Context>& ctx, DeviceKeyProvider& provider) {
  Log(ctx, nullptr, __func__, __LINE__, "clearing device key", LogLevel_Info);
  const UserID uid = GCtx()->GetUID();
  const std::string hardware_id = GCtx()->GetHardwareID();
  const InitUserPersistentAuthOptions defaults;
  std::vector<std::string> names = {phase2Name(defaults)};
  // The device's own instances left these; a context kept for another
  // instance has none of its own.
  if (ownsDeviceRecords()) {
    names.insert(names.begin(), getSecretStoreKeyForDeviceKey(uid, hardware_id, defaults));
    names.push_back(getSecretStoreKeyForIdpDetails(uid, hardware_id));
  }
  // An anonymous or ephemeral user's entry has a name of its own; an
  // ephemeral key in it is in the clear.
  const InitUserPersistentAuthOptions stored = GetInitAuthOptions();
  if (stored.is_anonymous && !stored.is_ephemeral) names.push_back(phase2Name(stored));
  std::vector<std::pair<std::string, std::unique_ptr<SecretStoreDeletion>>> deletions;
  for (const std::string& name : names) {
    deletions.emplace_back(name, std::make_unique<SecretStoreDeleteTask>(name));
  }
  // An ephemeral key leaves its list only once its delete landed.
  if (stored.is_ephemeral) {
    deletions.emplace_back(phase2Name(stored), std::make_unique<UnlistEphemeralDeviceKeyTask>(
                                                   ephemeralList(), phase2Name(stored)));
  }
  auto awaited = std::make_shared<AwaitedDeletions>();
  for (auto& [name, deletion] : deletions) {
    unconfirmed_posts_.QueueSignOutDeletion(ctx, *GetManager(), *this, *awaited, name,
                                            std::move(deletion));
  }
  unconfirmed_posts_.Clear();
  IDeviceKeyPoster& poster = *this;
  poster.ClearCache(ctx, provider);
  return awaited;
}

}  // namespace jexobase
