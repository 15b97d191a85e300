/*
 * Drives the facade through JexobaseTestHost as a host application would: Init, sign in, then
 * heartbeats pumped from the test thread. Work that a worker or a sign-in queues is carried out by
 * those pumps, so the tests pump until a condition holds before checking results. The fixture
 * signs in, looks up the user's GlobalContext and runs calls on a worker while the test thread
 * pumps. The tests cover sign-in with its guest retry, meetings, blocking worker reads, shutdown,
 * and what is rebuilt or kept across Uninit and Init.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/i_meeting.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "core/public_call.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/i_device_key_poster.h"
#include "facade/jexobase.h"
#include "identity/i_idp_manager.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"
#include "runtime/i_jexo_app_adapter.h"
#include "support/fake_meeting_app.h"
#include "support/for_object.h"
#include "support/held_meeting_object.h"
#include "support/jexobase_test_host.h"
#include "support/mock_raradiver_client.h"
#include "telemetry/telemetry.h"

namespace jexobase {
namespace {

using testing::FakeMeetingApp;
using testing::ForObject;
using testing::JexobaseTestHost;
using testing::MockRaradiverClient;
using ::testing::NiceMock;
using Bytes = std::vector<std::uint8_t>;

// Binding a reference reads nothing, so the order in which translation units initialise their
// statics does not matter here.
const UserID& kUID = JexobaseTestHost::kUID;
const std::string& kHardwareID = JexobaseTestHost::kHardwareID;

MeetingParticipant Me() {
  return MeetingParticipant(MeetingUserID(Bytes{7}), 1, kHardwareID,
                            ParticipantProfile{"Alice", 0});
}

class JexobaseEndToEndTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so tests may assume a successful
  // Init.
  void SetUp() override { ASSERT_TRUE(host.Init()); }

  // The count covers the host's whole life, not one sign-in: a second sign-in must pass 2, or the
  // first answer would satisfy the wait at once. A failed ASSERT here only returns from this
  // helper; the calling test goes on.
  void SignInAndWait(std::size_t answers = 1) {
    host.SignIn();
    ASSERT_TRUE(host.PumpUntilAnswers(answers));
    ASSERT_TRUE(host.app().InitAnswers().back().success) << host.app().InitAnswers().back().error;
  }
  // Looked up afresh on each use, so a call after a new Init does not go through a pointer kept
  // from before it.
  GlobalContext* User() { return host.facade().getUserGCtx(kUID); }
  // Runs `work` on a worker of its own while the test pumps, as the host's
  // main thread would, with a Context the facade's worker would make.
  void OnWorker(const std::function<void(const std::shared_ptr<Context>&)>& work) {
    // The Context is made inside the lambda, on the worker itself. Callers capture locals by
    // reference and read them right after, so this must not return before the work has ended.
    host.pump().RunWhilePumping([&] { work(FacadeCtx(Context::NewWorkerThreadContext)); });
  }
  // A Context made by `make` as the facade's own call makes one.
  std::shared_ptr<Context> FacadeCtx(std::shared_ptr<Context> (*make)(Context::SourceApplication)) {
    return ForObject(host.facade().lifecycle(), [make] { return make(Context::JB_MEETING); });
  }

  JexobaseTestHost host;
  FakeMeetingApp meeting_app;
  const MeetingDesc desc{"meeting-1", "instance-1", MeetingType::MASTER};
};

TEST_F(JexobaseEndToEndTest, SignInReachesTheHostWithTheDeviceKeyEnsured) {
  SignInAndWait();
  EXPECT_EQ(host.app().InitAnswers().front().error, "");
  EXPECT_TRUE(host.jexobase().GetHasDeviceKeyInSecretStore(kUID, kHardwareID));
  EXPECT_TRUE(host.server().HasDevice(
      kUID, host.facade().getUserDeviceKeyProvider(kUID)->GetDeviceKey().PublicSigningKey()));
  // The device secret is cached in the host's memory store.
  EXPECT_EQ(host.memory().Keys().size(), 1U);
  // The access token must not appear in the log, even after a successful sign-in.
  EXPECT_EQ(host.LogCount(JexobaseTestHost::kAccessToken), 0U);
}

TEST_F(JexobaseEndToEndTest, GuestRetryRunsOnTheNextHeartbeat) {
  // Only signed-in posts are refused, which leaves the guest retry free to succeed.
  host.server().RefuseSignedInDeviceKeyPosts(host.server().Error(403, 9, "not for you"));
  host.SignIn();
  ASSERT_TRUE(host.pump().PumpUntil(
      [&] { return host.LogCount("something went wrong, retrying as a guest") == 1; }));
  // The retry is queued for the host's main thread: only a Heartbeat runs it.
  const std::size_t posts = host.server().PostedDeviceKeys().size();
  // The first failure is not reported: the host hears only the outcome of the retry.
  EXPECT_TRUE(host.app().InitAnswers().empty());
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  EXPECT_GT(host.server().PostedDeviceKeys().size(), posts);
  EXPECT_TRUE(host.app().InitAnswers().front().success);
  EXPECT_TRUE(host.pump().PumpUntil([&] {
    for (const auto& event : host.server().Events()) {
      if (event.has_guest_retry_success() && event.guest_retry_success().uid().uid() == kUID) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(JexobaseEndToEndTest, CreateMeetingGivesAMeetingOfTheUser) {
  SignInAndWait();
  const auto made = host.jexobase().CreateMeeting(kUID, kHardwareID, desc, &meeting_app);
  ASSERT_TRUE(made.is_result()) << made.get_error().printf();
  const std::shared_ptr<IMeeting> meeting = made.get_result();
  ASSERT_NE(meeting, nullptr);
  EXPECT_EQ(meeting->GetMeetingDesc(), desc);

  // Its own leader publishes the meeting's feature flags through the host.
  meeting->Join(Me());
  meeting->SetLeader(Me());
  // The flags are written by a later heartbeat, so their arrival is polled for.
  EXPECT_TRUE(host.pump().PumpUntil([&] { return meeting_app.Value("ff").has_value(); }));
  meeting->Leave();
}

TEST_F(JexobaseEndToEndTest, WorkerReadsAreAnsweredOnAHeartbeat) {
  SignInAndWait();
  const testing::HeldMeetingObject held(*User()->GetManager(), meeting_app);
  meeting_app.SetMeetingValue("k", Bytes{1, 0xAA});
  host.memory().SetMemoryKV("m", Bytes{5});
  IJexoAppAdapter* ja = User()->GetJa();

  std::vector<Bytes> values;
  bool found = false;
  Bytes memory;
  OnWorker([&](const std::shared_ptr<Context>& ctx) {
    values = ja->GetMeetingValues(ctx, &meeting_app, desc, Me(), {"k", "absent"}, *g_systemClock);
    found = ja->MemoryStoreGet(ctx, "m", &memory, std::nullopt, *g_systemClock);
  });
  // The stored {1, 0xAA} comes back as {0xAA}: the leading byte is not part of the value handed
  // out. The absent key keeps its place as an empty entry, so results line up with the keys asked
  // for.
  EXPECT_EQ(values, (std::vector<Bytes>{Bytes{0xAA}, Bytes{}}));
  EXPECT_TRUE(found);
  EXPECT_EQ(memory, Bytes{5});
}

TEST_F(JexobaseEndToEndTest, ShutdownMeetingWakesAWaitingRead) {
  SignInAndWait();
  IJexoAppAdapter* ja = User()->GetJa();
  // This test never pumps, so no heartbeat can answer the read. Nothing waits for it to start
  // either, so the expected exception must come whether the shutdown falls before or during the
  // wait.
  std::future<void> read = std::async(std::launch::async, [&] {
    ja->GetMeetingValues(Context::NewWorkerThreadContext(Context::JB_MEETING), &meeting_app, desc,
                         Me(), {"k"}, *g_systemClock);
  });
  {
    // As the public call (the facade's Uninit) that shuts a meeting down.
    const PublicCall call;
    ja->ShutdownMeeting(Context::NewMainThreadContext(Context::JB_MEETING), desc, Me());
  }
  // Well before the adapter's own time-out.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THROW(read.get(), JexoAppMeetingShutdownException);
}

// The next sign-in after a new Init rebuilds what held the released Curly and
// cache; under ASan a stale one would be caught using freed memory here.
TEST_F(JexobaseEndToEndTest, SignInAfterReinitUsesTheNewFacadeObjects) {
  SignInAndWait();
  // Holding the first client keeps its address from being reused, so the inequality below proves
  // that a new one was built.
  const std::shared_ptr<IRaradiverClient> first_client = User()->GetJBClient();
  host.jexobase().Uninit();
  ASSERT_TRUE(host.Init());
  SignInAndWait(2);

  EXPECT_NE(User()->GetJBClient(), first_client);
  EXPECT_EQ(host.LogCount("running against"), 2U);
  EXPECT_EQ(host.LogCount("using idp proxy: "), 2U);
  EXPECT_EQ(User()->GetIdpManager()->GetProxyUrl(), "https://proxy.keyserver.test/");
  const std::size_t requests = host.server().Requests().size();
  OnWorker([&](const std::shared_ptr<Context>& ctx) {
    User()->GetJBClient()->GetKeyWrappingKey(ctx, kHardwareID);
    User()->GetDeviceKeyPoster()->ClearCache(ctx, *host.facade().getUserDeviceKeyProvider(kUID));
  });
  // The two worker calls together cost one server request, while clearing the cache shows up as
  // one delete in the host's memory store.
  EXPECT_EQ(host.server().Requests().size(), requests + 1);
  EXPECT_EQ(host.memory().log().Count("DeleteMemoryKV"), 1U);
  EXPECT_FALSE(host.jexobase().GetHasDeviceKeyInSecretStore(kUID, kHardwareID));

  // The first Init's telemetry stopped with its Uninit; the new one posts.
  User()->GetTelemetry()->QueueGuestRetrySuccess(FacadeCtx(Context::NewMainThreadContext), kUID);
  EXPECT_TRUE(host.pump().PumpUntil([&] { return !host.server().Events().empty(); }));
}

TEST_F(JexobaseEndToEndTest, ReinitKeepsTheClientTheHostSet) {
  auto owned = std::make_unique<NiceMock<MockRaradiverClient>>();
  // Taken before the move, since the facade owns the mock afterwards.
  MockRaradiverClient* client = owned.get();
  host.facade().setRaradiverClient(kUID, std::move(owned));
  host.jexobase().Uninit();
  ASSERT_TRUE(host.Init());

  // With no Times clause each call must come exactly once: the sign-in updates the host's client
  // instead of replacing it.
  EXPECT_CALL(*client, UpdateAccessToken(JexobaseTestHost::kAccessToken));
  EXPECT_CALL(*client, UpdateAddress(host.server().Address()));
  SignInAndWait();
  EXPECT_EQ(User()->GetJBClient().get(), client);
  // The test above sees this line once per sign-in; with a client set by the host it is not logged
  // at all.
  EXPECT_EQ(host.LogCount("running against"), 0U);
}

}  // namespace
}  // namespace jexobase
