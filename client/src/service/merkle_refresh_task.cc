#include "service/merkle_refresh_task.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/init_user_persistent_auth_options.h"
#include "client/identity_announcement.pb.h"
#include "client/sigchains.pb.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error_desc.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "core/protobuf_parse_exception.h"
#include "core/time_format.h"
#include "core/trace_logger.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/i_device_key_poster.h"
#include "runtime/global_context.h"
#include "runtime/localstorage/kv_store_key_prefixes.h"
#include "runtime/manager.h"
#include "service/no_chain_to_a_device_on_it.h"
#include "service/service_tasks.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user.h"
#include "util/user_has_no_sigchain.h"

namespace jexobase {

namespace {

constexpr std::int64_t kNanosPerDay = 86'400LL * 1'000'000'000LL;
// How long a device key is used before the task rotates it.
constexpr std::int64_t kDeviceKeyLifetime = 365 * kNanosPerDay;
// How old the single device of a user must be before the backup-key reminder.
constexpr std::int64_t kBackupKeyReminderDelay = 5 * kNanosPerDay;

// time + delay, held at the end of the range: the times come from the key
// server's chain.
std::int64_t later(std::int64_t time, std::int64_t delay) {
  if (time > std::numeric_limits<std::int64_t>::max() - delay) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return time + delay;
}

}  // namespace

MerkleRefreshTask::MerkleRefreshTask(GlobalContext* gctx, DeviceKeyProvider* provider)
    : Contextified(gctx),
      LabelingLogger(Contextified::GetLog(), "MerkleRefreshTask"),
      provider_(provider),
      kv_store_(gctx) {}

MerkleRefreshTask::~MerkleRefreshTask() = default;

background_task::BackgroundTaskSettings MerkleRefreshTask::Settings() const { return settings_; }

void MerkleRefreshTask::Run(const std::shared_ptr<Context>& ctx) {
  const TraceLogger trace(ctx, "", this, __func__, __LINE__);
  const auto debug = [&](int line, const std::string& message) {
    Log(ctx, nullptr, "Run", line, message, LogLevel_Debug);
  };
  const UserID uid = GCtx()->GetUID();
  if (uid.empty()) {
    debug(__LINE__, "no uid, aborting");
    return;
  }
  if (!GCtx()->HasUserLoader()) {
    debug(__LINE__, "no user loader, aborting");
    return;
  }
  const InitUserPersistentAuthOptions options = GetInitAuthOptions();
  if (options.is_ephemeral || options.is_anonymous) {
    debug(__LINE__, "auth options specify not to use identity, aborting");
    return;
  }
  std::shared_ptr<const User> user;
  try {
    user = GetUserLoader()->LoadUser(ctx,
                                     LoadUserArg(uid).SetForceLatest().SetEscrowForceLatest(true));
    rotateDeviceKeyIfNeeded(ctx, user);
  } catch (const UserHasNoSigchain&) {
    // Denied to a device that was on the chain, the refresh fails and says
    // why; a device never on a chain has none to refresh. Either way it
    // refreshes nothing.
    RefuseNoChainToADeviceOnIt(ctx, *this, *this, "Run", IDeviceKeyPoster::StandingUse::kSkipsWork);
    debug(__LINE__, "no sigchain, aborting");
    return;
  }
  debug(__LINE__, user->ToDebugString(ctx));
}

void MerkleRefreshTask::rotateDeviceKeyIfNeeded(const std::shared_ptr<Context>& ctx,
                                                const std::shared_ptr<const User>& user) const {
  const client::UserSigchainDeviceEntry entry = user->DeviceEntry(GCtx()->GetJBDeviceID());
  const std::int64_t added_at = entry.added_at().timestamp().time();
  const std::int64_t rotated_at = entry.rotated_at().timestamp().time();
  const std::int64_t key_added_at = rotated_at < 1 ? added_at : rotated_at;
  const std::int64_t rotate_at = later(key_added_at, kDeviceKeyLifetime);
  Log(ctx, nullptr, __func__, __LINE__,
      "device added at: " + fmtTime(added_at) + " key added at: " + fmtTime(key_added_at) +
          ", now: " + fmtTime(GetClock()->UTCnow()) + ", rotate_at: " + fmtTime(rotate_at),
      LogLevel_Debug);
  if (GetClock()->UTCnow() < rotate_at) {
    Log(ctx, nullptr, __func__, __LINE__, "aborting auto device rotate", LogLevel_Debug);
    return;
  }
  Log(ctx, nullptr, __func__, __LINE__, "performing device rotation", LogLevel_Default);
  try {
    GetDeviceKeyPoster()->RotateDeviceKey(ctx, *provider_);
    provider_->BindContext(*ctx);
  } catch (...) {
    const ErrorDesc error = ExceptionToErrorDesc(__func__, std::current_exception());
    Log(ctx, nullptr, __func__, __LINE__, "unable to rotate device key: " + error.printf(),
        LogLevel_Default);
    throw;
  }
}

void MerkleRefreshTask::notifyNeedBackupKey(const std::shared_ptr<Context>& ctx,
                                            const std::shared_ptr<const User>& user) const {
  const auto debug = [&](int line, const std::string& message) {
    Log(ctx, nullptr, "notifyNeedBackupKey", line, message, LogLevel_Debug);
  };
  const std::vector<client::UserSigchainDeviceEntry> active = user->GetActiveDevices();
  if (active.size() >= 2) {
    debug(__LINE__,
          "user has " + std::to_string(active.size()) + " devices, aborting backup key notif");
    return;
  }
  const std::int64_t added_at = active.at(0).added_at().timestamp().time();
  const std::int64_t notify_at = later(added_at, kBackupKeyReminderDelay);
  debug(__LINE__, "device added_at: " + fmtTime(added_at) + ", now: " +
                      fmtTime(GetClock()->UTCnow()) + ", notify_at: " + fmtTime(notify_at));
  if (GetClock()->UTCnow() < notify_at) {
    debug(__LINE__, "aborting backup key notif");
    return;
  }

  debug(__LINE__, "checking backup key notification local storage");
  const std::string key = needBackupKeyNotificationStorageKey(GCtx());
  std::vector<std::uint8_t> stored;
  const bool found = kv_store_.Get(ctx, key, &stored);
  const std::uint64_t device_count = user->GetAllDevices().size();
  if (found) {
    try {
      const auto last = protoParseFromString<client::NeedBackupKeyNotification>(
          std::string(stored.begin(), stored.end()));
      if (last.device_count() == device_count) {
        debug(__LINE__, "skipping duplicate backup key notif for total_device_count: " +
                            std::to_string(device_count));
        return;
      }
    } catch (const ProtobufParseException& e) {
      debug(__LINE__,
            "unable to parse notif: " + e.get_error_msg() + " " + hexEncodeUnchecked(stored));
    }
  }

  GetManager()->PushTask(ctx, std::make_unique<NotifyNeedBackupKeyTask>());
  client::NeedBackupKeyNotification record;
  record.set_device_count(device_count);
  const std::string bytes = protoSerializeToString(record);
  kv_store_.Set(ctx, key, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string needBackupKeyNotificationStorageKey(GlobalContext* gctx) {
  return NeedBackupKeyNotificationPrefix + "-" + gctx->GetUID() + "-" +
         gctx->GetJBDeviceID().ToHexString();
}

}  // namespace jexobase
