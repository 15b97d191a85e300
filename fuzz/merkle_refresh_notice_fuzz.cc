// The backup-key reminder of the service user's chain refresh, over a user
// whose active and revoked devices and first device's age the input chooses
// and the reminder record the host-backed local storage hands back (absent,
// or the input's bytes). Whatever the record, the call asks for a reminder
// exactly when one active device is past the delay and the record does not
// decode to the user's total device count; after a reminder the record
// holds that count. An unreadable record is never a failure: the call
// throws only for a user without active device, and then asks nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/jb_device_id.h"
#include "client/identity_announcement.pb.h"
#include "core/context.h"
#include "devicekeys/device_key_provider.h"
#include "merkle_refresh_notice_input.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "service/merkle_refresh_task.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"
#include "sigchain/user_state_fixture.h"
#include "support/test_user_context.h"
#include "util/build_switches.h"
#include "zududur/cpp/device_key.h"

namespace {

using namespace jexobase;
using namespace jexobase::fuzz_input;

std::string deviceId(std::size_t i) { return "device-aaaaaaa" + std::to_string(10 + i); }

// Active devices first, the first of them `first_age` old and the others a
// month, then the revoked ones.
std::shared_ptr<const User> userWith(testing::TestUserContext& tc, int active, int revoked,
                                     std::int64_t first_age) {
  std::vector<testing::DeviceSpec> specs;
  for (int i = 0; i < active + revoked; ++i) {
    specs.push_back({static_cast<std::uint64_t>(i + 1), deviceId(i), 1, i < active});
  }
  client::UserChainState state = testing::UserChain(specs);
  const std::int64_t now = tc.clock.UTCnow();
  for (int i = 0; i < active + revoked; ++i) {
    const std::int64_t age = i == 0 ? first_age : 30 * kNoticeReminderDelay;
    (*state.mutable_devices())[i + 1].mutable_added_at()->mutable_timestamp()->set_time(now - age);
  }
  return std::make_shared<const User>(&tc.gctx, std::make_unique<user_sigchain::State>(state));
}

std::optional<std::string> storedRecord(testing::TestUserContext& tc) {
  std::vector<std::uint8_t> bytes;
  if (!localstorage::Permanent(&tc.gctx).Get(tc.ctx, needBackupKeyNotificationStorageKey(&tc.gctx),
                                             &bytes)) {
    return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.end());
}

// The count a record decodes to, if it decodes.
std::optional<std::uint64_t> decodedCount(const std::optional<std::string>& record) {
  client::NeedBackupKeyNotification decoded;
  if (!record || !decoded.ParseFromString(*record)) return std::nullopt;
  return decoded.device_count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  setIsTesting(true);
  const int active = data[0] & kNoticeActiveMask;
  const int revoked = (data[0] >> kNoticeRevokedShift) & kNoticeActiveMask;
  const std::int64_t first_age =
      kNoticeReminderDelay + static_cast<std::int8_t>(data[1]) * kNoticeAgeStep;
  const std::optional<std::string> record =
      (data[0] & kNoticeStored) != 0
          ? std::optional<std::string>(std::string(data + 2, data + size))
          : std::nullopt;

  testing::TestUserContext tc("alice");
  tc.OpenDatabaseInMemory();
  tc.gctx.setJBDeviceID(JBDeviceID(deviceId(0)));
  const std::string key = needBackupKeyNotificationStorageKey(&tc.gctx);
  if (record) {
    localstorage::Permanent(&tc.gctx).Set(tc.ctx, key,
                                          std::vector<std::uint8_t>(record->begin(), record->end()));
  }
  const std::shared_ptr<const User> user = userWith(tc, active, revoked, first_age);
  const auto total = static_cast<std::uint64_t>(active + revoked);
  DeviceKeyProvider provider{DeviceKey::KeyGen()};
  const MerkleRefreshTask task(&tc.gctx, &provider);

  bool threw = false;
  try {
    task.notifyNeedBackupKey(tc.ctx, user);
  } catch (const std::out_of_range&) {
    threw = true;
  }
  if (threw != (active == 0)) __builtin_trap();
  tc.manager.ExecuteQueue(Context::NewMainThreadContext(Context::JB_SERVICE), false);
  const std::size_t reminders = tc.app.log().Count("NotifyNeedBackupKey");
  const bool due = active == 1 && first_age >= kNoticeReminderDelay && decodedCount(record) != total;
  if (reminders != (due ? 1u : 0u)) __builtin_trap();
  const std::optional<std::string> after = storedRecord(tc);
  if (due ? decodedCount(after) != total : after != record) __builtin_trap();
  return 0;
}
