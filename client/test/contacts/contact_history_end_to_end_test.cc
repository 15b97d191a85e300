// A meeting recorded as contact history and read back: the recorder writes
// a verified participant met long enough, the loader confirms that device
// against the participant's chain from the key server once, and answers from
// the store alone while the confirmation is fresh.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "contacts/contact_loader.h"
#include "contacts/contact_recorder.h"
#include "contacts/sql_contact_storage.h"
#include "core/chain_type.h"
#include "core/hex.h"
#include "sigchain/user.h"
#include "support/fake_key_server.h"
#include "support/forged_puk.h"
#include "support/forged_user_chain.h"
#include "support/key_server_test_env.h"
#include "support/participant_builder.h"
#include "support/served_chain_user_loader.h"
#include "support/stub_user_loader.h"
#include "support/test_user_context.h"

namespace jexobase::testing {
namespace {

using ::testing::IsEmpty;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kWindowHours = 24;
constexpr int64_t kJoined = 1'800'000'000 * kSecond;

TEST(ContactHistoryEndToEndTest, ARecordedMeetingMakesAKnownContactAndDevice) {
  TestUserContext alice("alice");
  alice.OpenDatabaseInMemory();
  alice.InstallRecordingInbox();
  alice.clock.Set(kJoined);
  FakeKeyServer server;
  KeyServerTestEnv env(alice, server, DeviceKey::KeyGen());
  alice.gctx.setUserLoader(std::make_unique<ServedChainUserLoader>(&alice.gctx));
  const std::shared_ptr<Context> ctx = env.WorkerCtx();

  UserChainForger bob("bob");
  const ForgeDevice laptop = MakeForgeDevice(0x11);
  server.StoreChains().PutChain(ChainType::USER, "bob",
                                {bob.Append(bob.Root(laptop, ForgePuk(1).advert))});
  const ParticipantInfoUser bob_in_meeting =
      ParticipantBuilder("bob")
          .UniqueID(7)
          .DeviceID(JBDeviceID(laptop.id))
          .DeviceKeyHex(hexEncodeUnchecked(laptop.signing.kid.key_bytes()))
          .Build();
  const ParticipantInfoUser alice_in_meeting = ParticipantBuilder("alice").UniqueID(1).Build();

  contacts::SQLContactStorage store(&alice.gctx);
  {
    // The meeting: bob joins, his chains are verified, he stays 20 minutes.
    contacts::ContactRecorder recorder(&alice.gctx, &store, alice_in_meeting.get_participant());
    recorder.RecordParticipantInfo(ctx, MakeParticipantInfo({alice_in_meeting, bob_in_meeting}));
    const FPSigchainTails tails =
        alice.gctx.GetUserLoader()->LoadUser(ctx, LoadUserArg(UserID("bob")))->GetFPTails();
    recorder.SetVerifiedTails(ctx, bob_in_meeting, tails.GetHash(ChainType::USER),
                              tails.GetHash(ChainType::ACCOUNT));
    alice.clock.Set(kJoined + 20 * 60 * kSecond);
    recorder.RecordParticipantInfo(ctx, MakeParticipantInfo({alice_in_meeting}, {bob_in_meeting}));
    recorder.Shutdown(ctx);
  }

  // A later meeting: the recorded device is confirmed against bob's chain.
  const int64_t later = kJoined + 48 * kHour;
  alice.clock.Set(later);
  contacts::ContactLoader loader(&alice.gctx, &store, kWindowHours);
  const contacts::LoadContactHistoryArg arg(bob_in_meeting);
  const ParticipantContactHistory first = loader.LoadAndVerifyContact(ctx, bob_in_meeting, arg);
  EXPECT_EQ(first.history_status, ContactHistoryStatus::KNOWN_CONTACT_AND_DEVICE);
  EXPECT_EQ(first.ctime, kJoined);
  EXPECT_EQ(first.mtime, kJoined);
  EXPECT_EQ(first.meeting_count, 1u);
  const uint32_t cloud_id = static_cast<uint32_t>(alice.gctx.GetJBClient()->GetCloudID());
  EXPECT_EQ(store.GetContactDeviceRecord(ctx, UserID("bob"), cloud_id, JBDeviceID(laptop.id))
                ->mtime()
                .time(),
            later);

  // Within the window the store alone answers: no chain is loaded.
  auto stub = std::make_unique<StubUserLoader>();
  const StubUserLoader& no_chains = *stub;
  alice.gctx.setUserLoader(std::move(stub));
  alice.clock.Set(later + kHour);
  const ParticipantContactHistory second = loader.LoadAndVerifyContact(ctx, bob_in_meeting, arg);
  EXPECT_EQ(second.history_status, ContactHistoryStatus::KNOWN_CONTACT_AND_DEVICE);
  EXPECT_EQ(second.ctime, kJoined);
  EXPECT_EQ(second.meeting_count, 1u);
  EXPECT_THAT(no_chains.Loads(), IsEmpty());
}

}  // namespace
}  // namespace jexobase::testing
