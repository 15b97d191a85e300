// Opening the per-user-key seed boxes of a key-server answer.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "core/labeling_logger.h"
#include "ipc/error_desc_to_exception.h"
#include "raradiver/v1/events.pb.h"
#include "runtime/global_context.h"
#include "sigchain/user_loader.h"
#include "sigchain/user_sigchain_state.h"
#include "telemetry/telemetry.h"

namespace jexobase {
namespace {

bool sealedToAny(const std::vector<DeviceKey>& keys, const raradiver::v1::UserKeyBox& box) {
  const std::string& receiver = box.receiver_key().key_bytes();
  return std::any_of(keys.begin(), keys.end(), [&](const DeviceKey& key) {
    const auto encryption = key.PublicEncryptionKey();
    return receiver == std::string(encryption.begin(), encryption.end());
  });
}

}  // namespace

void try_add_puk_seeds(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                       const std::vector<DeviceKey>& keys, user_sigchain::State& state,
                       const google::protobuf::RepeatedPtrField<raradiver::v1::UserKeyBox>& boxes) {
  const LabelingLogger log(gctx->GetLog(), "UserLoader");
  log.Log(ctx, nullptr, __func__, __LINE__,
          "processing: " + std::to_string(boxes.size()) + " user key boxes from the server",
          LogLevel_Debug);
  // The boxes none of the load's keys opened, with why, reported once every
  // box has been tried: whether a seed is held is known only then.
  std::vector<std::pair<const raradiver::v1::UserKeyBox*, ErrorDesc>> unopened;
  for (const raradiver::v1::UserKeyBox& box : boxes) {
    if (!box.has_ad()) {
      log.Log(ctx, nullptr, __func__, __LINE__, "Skipping non-PUK box", LogLevel_Debug);
      continue;
    }
    const ErrorOrResult<std::nullptr_t> added = state.add_puk_seed(keys, box);
    if (added.is_result()) {
      log.Log(ctx, nullptr, __func__, __LINE__,
              "Added PUK, gen=" + std::to_string(box.ad().g().generation()), LogLevel_Debug);
      continue;
    }
    unopened.emplace_back(&box, added.get_error());
  }
  for (const auto& [box, error] : unopened) {
    const std::string generation = std::to_string(box->ad().g().generation());
    // The key server keeps the boxes it sealed to keys this device has
    // since rotated away: one for a generation whose seed is held already
    // costs the load nothing, and reporting it on every load would report
    // each rotation again and again.
    if (!sealedToAny(keys, *box) &&
        state.GetPUKWithSeedGenerations().count(box->ad().g().generation()) != 0) {
      log.Log(ctx, nullptr, __func__, __LINE__,
              "Skipping PUK box generation " + generation + " sealed to a replaced key: seed held",
              LogLevel_Debug);
      continue;
    }
    // A box that does not open must not stop the load: the user stays
    // usable without that generation's seed.
    if (gctx->HasTelemetry()) {
      gctx->GetTelemetry()->QueueUnexpectedError(ctx, MeetingUserID(), UserID(), MeetingUserID(),
                                                 "", raradiver::v1::UE_PUK_UNBOX,
                                                 ipc_exim::ErrorDescToException(error));
    }
    log.Log(ctx, nullptr, __func__, __LINE__,
            "Failed to decrypt PUK seed box generation " + generation + " from " +
                hexEncodeUnchecked(box->sender_key().key_bytes()) + "; " + error.printf(),
            LogLevel_Default);
  }
}

}  // namespace jexobase
