/*
 * Runs one meeting participant against a shared hub: Start signs the user in and creates the
 * meeting, and each Heartbeat then moves its traffic on. The participant's clock drives both the
 * facade and the dates of the test server keys.
 */
#include "support/facade_hub_participant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "core/context.h"
#include "devicekeys/device_key_provider.h"
#include "facade/jexobase.h"
#include "runtime/global_context.h"
#include "support/test_server_key.h"
#include "transport/server_keys.h"

namespace jexobase::testing {
namespace {

// In nanoseconds: 86,400 seconds times 1,000,000,000.
constexpr std::int64_t kDay = 24 * 3600 * 1'000'000'000LL;

}  // namespace

// The host takes its hardware id from `app.me`, so `app` must be constructed before it.
FacadeHubParticipant::FacadeHubParticipant(MeetingHub& hub, std::size_t index, UserID uid)
    : uid(std::move(uid)),
      app(hub, MeetingHub::ParticipantAt(index)),
      host(hub.server, app.me.hardware_id),
      hub_(hub) {}

// A failed assertion returns early and leaves `meeting_` unset.
void FacadeHubParticipant::Start() {
  host.RecordLines();
  ASSERT_TRUE(host.Init());
  host.facade().SetClock(uid, &clock);
  host.SignIn(uid, sign_in_options);
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  ASSERT_TRUE(host.app().InitAnswers().back().success) << host.app().InitAnswers().back().error;
  // The user trusts the test PKI, and through it the key that signs the
  // hub's key packs.
  host.facade().mutateUserGCtx(uid, [&](GlobalContext* gctx, DeviceKeyProvider*) {
    // Must precede the storing below, which fetches the ServerKeys back from the context.
    gctx->setServerKeys(std::make_unique<ServerKeys>(gctx, TestServerKeysSettings()));
    std::int64_t const now = clock.UTCnow();
    StoreTestServerKeys(*gctx->GetServerKeys(),
                        Context::NewWorkerThreadContext(Context::JB_MEETING), {&hub_.server_key},
                        now - kDay, now + kDay);
  });
  auto made = host.jexobase().CreateMeeting(uid, host.hardware_id(), hub_.desc, &app);
  ASSERT_TRUE(made.is_result()) << made.get_error().printf();
  meeting_ = made.get_result();
}

// Without a meeting the host still takes its turn.
void FacadeHubParticipant::Heartbeat() {
  if (meeting_) app.HandTo(*meeting_);
  host.Turn();
}

DeviceKey FacadeHubParticipant::deviceKey() {
  return host.facade().getUserDeviceKeyProvider(uid)->GetDeviceKey();
}

}  // namespace jexobase::testing
