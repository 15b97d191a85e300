#include <stdexcept>
#include <string>
#include <utility>

#include "api/meeting_key.h"
#include "client/meeting_crypto.pb.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/proto_serialize.h"
#include "core/require_worker_thread.h"
#include "core/set_meeting_value_exception.h"
#include "core/trace_logger.h"
#include "meeting/lpl.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "runtime/clock.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/meeting_tasks.h"
#include "util/duration_format.h"
#include "util/hex.h"
#include "util/time_format.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/wipers.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::lpl {

void Runner::OnKeyRotation(const std::shared_ptr<Context>& ctx, const std::uint32_t& generation,
                           const std::chrono::milliseconds& delay) {
  RequireWorkerThread(*ctx, "OnKeyRotation", __LINE__);
  const TraceLogger trace(ctx, "generation: " + hexEncodeIntWithPrefix(generation), this, __func__,
                          __LINE__);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_use_generation_ && *in_use_generation_ >= generation) {
      Log(ctx, nullptr, __func__, __LINE__,
          "(check in-use) ignoring old generation, currently in use: " +
              std::to_string(*in_use_generation_),
          LogLevel_Debug);
      return;
    }
    const std::optional<std::uint32_t> previous = in_use_generation_;
    in_use_generation_ = generation;
    // The leader's list belongs to the newest generation it started; its
    // next heartbeat announces it.
    if (is_leader_ && generation > state_->mk_seqno) {
      Log(ctx, nullptr, __func__, __LINE__,
          "setting generation: " + hexEncodeIntWithPrefix(generation), LogLevel_Debug);
      state_->mk_seqno = generation;
      wake = true;
    }
    drainRemovalQueueLocked(ctx);
    // A generation is in use only once the media crypto has its key; else
    // the rotation that comes with the key must not be ignored.
    if (!notifyKeyRotation(ctx, generation, delay)) {
      in_use_generation_ = previous;
    }
  }
  if (wake) {
    GetClock()->cond_notify_one(&cv_);
  }
}

bool Runner::notifyKeyRotation(const std::shared_ptr<Context>& ctx, std::uint32_t generation,
                               std::chrono::milliseconds delay) {
  Log(ctx, nullptr, __func__, __LINE__, "gen: " + std::to_string(generation), LogLevel_Debug);
  const std::string failed = "failed to notify Jexo app about key rotation: ";
  if (delay.count() < 0) {
    Log(ctx, nullptr, __func__, __LINE__,
        failed + "negative delay: " + std::to_string(delay.count()) + "ms", LogLevel_Error);
    return false;
  }
  const auto delay_ms = static_cast<std::uint64_t>(delay.count());
  try {
    media_crypto_->Schedule(generation, delay_ms);
    MeetingKey key = media_crypto_->GetMeetingKey(generation);
    const jexobox::util::BytesWiper key_wiper{&key.key};
    client::MeetingCryptoMessage message;
    auto* e2ee_mk = message.mutable_e2ee_mk();
    const jexobox::util::StringWiper message_key_wiper{e2ee_mk->mutable_key()};
    e2ee_mk->set_key(key.key.data(), key.key.size());
    e2ee_mk->set_generation(generation);
    e2ee_mk->set_delay_ms(delay_ms);
    e2ee_mk->set_meeting_id(meeting_desc_.meeting_id);
    e2ee_mk->set_meeting_uuid(meeting_desc_.meeting_uuid);
    std::string bytes = protoSerializeToString(message);
    const jexobox::util::StringWiper bytes_wiper{&bytes};
    mk_sender_.SendMeetingKeyMessage(ctx, bytes);
    GetManager()->PushTask(
        ctx, std::make_unique<OnKeyRotationTask>(app_, meeting_desc_, me_.get_participant(),
                                                 generation, delay_ms));
    std::call_once(mk_ready_once_, [&] {
      Log(ctx, nullptr, __func__, __LINE__, "send meeting key ready callback", LogLevel_Debug);
      GetManager()->PushTask(
          ctx, std::make_unique<OnMeetingKeyReadyTask>(app_, meeting_desc_, me_.get_participant()));
    });
    return true;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, failed + e.what(), LogLevel_Error);
    return false;
  }
}

void Runner::InitiateMCMCryptoSession(const std::shared_ptr<Context>& ctx,
                                      const std::uint64_t& id) {
  mk_sender_.SessionInitiated(ctx, id);
}

void Runner::EndMCMCryptoSession(const std::shared_ptr<Context>& ctx, const std::uint64_t& id) {
  mk_sender_.SessionDestructed(ctx, id);
}

void Runner::notifyKeyGenerationFromHeartbeatLocked(const std::shared_ptr<Context>& /*ctx*/,
                                                    const std::uint32_t& /*hb_gen*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase::lpl
