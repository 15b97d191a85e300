// A peer whose claim of bob was refused (a forged token) claims him again
// with his own token while a genuine peer of bob holds a shadow of him. The
// refused shadow, now accepted, is served as an accepted claim is from the
// start: it shares the genuine peer's device, and no second device of bob
// reaches the key server. So do two genuine peers of bob whose shadows set
// up his device at once: the second waits for the first's post, then shares
// its device, or posts its own once the server refused that post. A post
// whose outcome is unknown (cut off at its deadline, lost in transport)
// leaves its device the one both share: the server's word on it decides
// whether it is posted again, never another in its place.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <string>

#include "client/rpc_requests.pb.h"
#include "service/hostile_peer_service_fixture.h"
#include "service/peer_pool_share.h"
#include "support/fake_key_server.h"
#include "support/hostile_peer.h"
#include "support/second_user.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::HostilePeer;
using testing::kBob;
using testing::kBobToken;
using testing::kForgedToken;

constexpr std::uint64_t kGenuinePeer = 7;
constexpr std::uint64_t kRefusedPeer = 8;
constexpr std::uint64_t kSecondGenuinePeer = 9;

// When the genuine peer signs in, against the refused peer's moves.
enum class GenuinePeer {
  // Before the forged claim.
  kUpBefore,
  // Between the forged claim and the claim with bob's own token.
  kUpAfter,
  // Its device's post is under way at the claim with bob's own token.
  kSigningInAtTheReclaim,
  // Claimed before the claim with bob's own token; both peers then ask for
  // their device at once, the genuine peer's post still under way.
  kPostingTogether,
};

// A row of a table of bob's shadows: the move it makes, and whether the
// peers claim him as guests.
template <typename Move>
struct BobsCase {
  const char* name;
  Move move;
  bool guest;
};

template <typename Move>
void PrintTo(const BobsCase<Move>& row, std::ostream* os) {
  *os << row.name;
}

using ReclaimCase = BobsCase<GenuinePeer>;

using Call = std::future<client::EnsureDeviceKeyRPCResponse>;

bool Ready(const Call& call) {
  return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Bob's shadows at the genuine server, his device's posts held there.
class BobsShadowsTest : public testing::HostilePeerServiceTest {
 protected:
  void SetUp() override {
    HostilePeerServiceTest::SetUp();
    host.RecordLines();
  }

  struct Together {
    Call* posting;
    Call* taking;
  };

  // `first` asks for bob's device key, its post held at the server, then
  // `second` asks too: returns once the second request has its context (it
  // then shares the device under way or posts its own), has posted, or is
  // answered. Both calls are left in flight.
  Together PostTogether(HostilePeer& first, HostilePeer& second) {
    host.server().HoldAnswers("deviceKey");
    Call* posting = &UnderWay(first.StartTakingDeviceKey(kBob));
    EXPECT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));
    const std::size_t served = contextsServed();
    Call* taking = &UnderWay(second.StartTakingDeviceKey(kBob));
    EXPECT_TRUE(pipe.PumpUntil([&] {
      return contextsServed() > served || host.server().HeldRequestIDs().size() > 1 ||
             Ready(*taking);
    }));
    return {posting, taking};
  }

  // Answers every post held, and those to come.
  void ReleasePosts() {
    host.server().HoldAnswers("deviceKey", false);
    (void)host.server().ReleaseHeld();
  }

  // Releases the posts: whether both calls are then answered.
  bool ReleasedBoth(const Together& calls) {
    ReleasePosts();
    return Answered(calls.posting) && Answered(calls.taking);
  }

  bool Answered(const Call* call) {
    return pipe.PumpUntil([&] { return Ready(*call); });
  }

 private:
  std::size_t contextsServed() const { return host.Lines("ServiceHandler", "GetUserGCtx").size(); }
};

template <typename Move>
class BobsShadowsTableTest : public BobsShadowsTest,
                             public ::testing::WithParamInterface<BobsCase<Move>> {};

class ServiceReclaimedShadowTest : public BobsShadowsTableTest<GenuinePeer> {};

TEST_P(ServiceReclaimedShadowTest, ARefusedShadowClaimedWithTheUsersTokenSharesTheGenuineDevice) {
  ASSERT_TRUE(host.InitAndSignIn());
  const HostilePeer::ClaimMode mode{.ephemeral = GetParam().guest};
  HostilePeer& genuine = AddHostilePeer(kGenuinePeer);
  HostilePeer& refused = AddHostilePeer(kRefusedPeer);
  HostilePeer::DeviceKeyAnswer genuine_key;
  const auto genuineSignsIn = [&] {
    ASSERT_TRUE(genuine.Claim(kBob, kBobToken, genuineAddress(), mode));
    genuine_key = genuine.TakeDeviceKey(kBob);
    ASSERT_TRUE(genuine_key) << "the genuine peer was not served";
  };

  if (GetParam().move == GenuinePeer::kUpBefore) genuineSignsIn();
  (void)refused.Claim(kBob, kForgedToken, genuineAddress(), mode);
  if (GetParam().move == GenuinePeer::kUpAfter) genuineSignsIn();
  if (GetParam().move == GenuinePeer::kSigningInAtTheReclaim) {
    ASSERT_TRUE(genuine.Claim(kBob, kBobToken, genuineAddress(), mode));
    host.server().HoldAnswers("deviceKey");
    std::future<client::EnsureDeviceKeyRPCResponse>& posting =
        UnderWay(genuine.StartTakingDeviceKey(kBob));
    ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));
    ASSERT_TRUE(refused.Claim(kBob, kBobToken, genuineAddress(), mode));
    host.server().HoldAnswers("deviceKey", false);
    (void)host.server().ReleaseHeld();
    ASSERT_TRUE(pipe.PumpUntil(
        [&] { return posting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    genuine_key = posting.get();
  } else if (GetParam().move == GenuinePeer::kPostingTogether) {
    ASSERT_TRUE(genuine.Claim(kBob, kBobToken, genuineAddress(), mode));
    ASSERT_TRUE(refused.Claim(kBob, kBobToken, genuineAddress(), mode));
    const Together calls = PostTogether(genuine, refused);
    ASSERT_TRUE(ReleasedBoth(calls));
    genuine_key = calls.posting->get();
    (void)calls.taking->get();
  } else {
    ASSERT_TRUE(refused.Claim(kBob, kBobToken, genuineAddress(), mode));
  }

  const HostilePeer::DeviceKeyAnswer taken = refused.TakeDeviceKey(kBob);
  ASSERT_TRUE(taken) << "the claim with bob's own token was not served";
  EXPECT_EQ(devicesPostedFor(kBob), 1u) << "a second device of bob was posted";
  EXPECT_TRUE(taken->device_key() == genuine_key->device_key())
      << "the reclaimed shadow does not share the genuine peer's device";
}

INSTANTIATE_TEST_SUITE_P(
    WhenTheGenuinePeerSignsIn, ServiceReclaimedShadowTest,
    ::testing::Values(
        ReclaimCase{"UpBeforePersistent", GenuinePeer::kUpBefore, false},
        ReclaimCase{"UpBeforeGuest", GenuinePeer::kUpBefore, true},
        ReclaimCase{"UpAfterPersistent", GenuinePeer::kUpAfter, false},
        ReclaimCase{"UpAfterGuest", GenuinePeer::kUpAfter, true},
        ReclaimCase{"SigningInAtTheReclaimPersistent", GenuinePeer::kSigningInAtTheReclaim, false},
        ReclaimCase{"SigningInAtTheReclaimGuest", GenuinePeer::kSigningInAtTheReclaim, true},
        ReclaimCase{"PostingTogetherPersistent", GenuinePeer::kPostingTogether, false},
        ReclaimCase{"PostingTogetherGuest", GenuinePeer::kPostingTogether, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two peers of bob claim him before either posts his device: the second asks
// for its device key while the first's post is under way.
enum class FirstPost {
  // The post goes through: the second shares its device.
  kDone,
  // The server refuses it: the second posts its own, once.
  kFails,
  // The server refuses it after storing it: the device it holds is the one
  // both peers share, never a second beside it.
  kRefusedAfterStoring,
  // The first peer's process ends while it runs, so that its answer reaches
  // nobody: the device it posted is still the one bob's shadows share.
  kPeerGone,
  // The second's caller's deadline passes first: it is answered with an
  // error, and leaves nothing held.
  kWaitersDeadline,
  // The second's claim was refused (a forged token): its shadow is its own,
  // and waits for nobody's post.
  kSecondForged,
  // As kWaitersDeadline, and the post cancelled at its deadline still
  // reached the server: the next request serves that device rather than
  // posting another that bob's shadows would share instead.
  kPostPastItsDeadlineServed,
  // The same, with a restart of the service before the next request.
  kPostPastItsDeadlineServedAfterARestart,
  // As kWaitersDeadline, and the server never took the post: the next
  // request posts the same device again, never another.
  kPostPastItsDeadlineNeverTaken,
  // The post's answers are lost in transport and the server never took
  // it: every later post, the second peer's too, names the same device.
  kLostInTransport,
  // As kLostInTransport, and the server then names a key-wrapping key for
  // the device other than the one posted: no peer is served it, and none
  // makes another, until the server holds the posted one.
  kLostInTransportHeldUnderAnotherKWK,
};

// Whether the first post's caller and the second peer's both end at their
// deadline.
bool PastTheDeadline(FirstPost move) {
  return move == FirstPost::kWaitersDeadline || move == FirstPost::kPostPastItsDeadlineServed ||
         move == FirstPost::kPostPastItsDeadlineServedAfterARestart ||
         move == FirstPost::kPostPastItsDeadlineNeverTaken;
}

bool LostInTransport(FirstPost move) {
  return move == FirstPost::kLostInTransport ||
         move == FirstPost::kLostInTransportHeldUnderAnotherKWK;
}

using FirstPostCase = BobsCase<FirstPost>;

class ServiceFirstDevicePostTest : public BobsShadowsTableTest<FirstPost> {};

TEST_P(ServiceFirstDevicePostTest, ASecondPeerOfTheUserWaitsForTheFirstPostUnderWay) {
  ASSERT_TRUE(host.InitAndSignIn());
  if (PastTheDeadline(GetParam().move)) host.UseManualClock();
  const HostilePeer::ClaimMode mode{.ephemeral = GetParam().guest};
  HostilePeer& first = AddHostilePeer(kGenuinePeer);
  HostilePeer& second = AddHostilePeer(kSecondGenuinePeer);
  ASSERT_TRUE(first.Claim(kBob, kBobToken, genuineAddress(), mode));
  const bool forged = GetParam().move == FirstPost::kSecondForged;
  (void)second.Claim(kBob, forged ? kForgedToken : kBobToken, genuineAddress(), mode);
  if (GetParam().move == FirstPost::kFails) {
    // An answer the request layer does not retry, to the first post alone.
    host.server().RefuseSignedInDeviceKeyPosts(
        testing::FakeKeyServer::Error(404, -1, "no such route"));
    host.server().AfterAnswering(
        "deviceKey", [this] { host.server().RefuseSignedInDeviceKeyPosts(std::nullopt); });
  } else if (GetParam().move == FirstPost::kRefusedAfterStoring) {
    host.server().LoseNextAnswer("deviceKey",
                                 testing::FakeKeyServer::Error(404, -1, "no such route"));
  }
  // Answers the request layer cannot tell from a post the server took.
  if (GetParam().move == FirstPost::kPostPastItsDeadlineNeverTaken) {
    host.server().RefuseSignedInDeviceKeyPosts(
        testing::FakeKeyServer::Error(500, 3, "try again later"));
  } else if (LostInTransport(GetParam().move)) {
    host.server().RefuseSignedInDeviceKeyPosts(
        testing::FakeHTTPAnswer::TransportError("connection reset"));
  }
  const Together calls = PostTogether(first, second);
  Call* const posting = calls.posting;
  Call* const taking = calls.taking;
  if (forged) {
    // Answered, or posting its own, while the first post is still held.
    EXPECT_TRUE(pipe.PumpUntil([&] {
      return Ready(*taking) || host.server().HeldRequestIDs().size() > 1;
    })) << "the forged claim waited for the genuine post";
  } else {
    EXPECT_FALSE(Ready(*taking)) << "the second peer did not wait for the first post";
    EXPECT_EQ(host.server().HeldRequestIDs().size(), 1u) << "the second peer posted at once";
  }

  switch (GetParam().move) {
    case FirstPost::kDone: {
      ASSERT_TRUE(ReleasedBoth(calls));
      const client::EnsureDeviceKeyRPCResponse made = posting->get();
      EXPECT_EQ(taking->get().device_key(), made.device_key())
          << "the second peer was served another device";
      EXPECT_EQ(devicesPostedFor(kBob), 1u);
      break;
    }
    case FirstPost::kFails:
      ASSERT_TRUE(ReleasedBoth(calls));
      EXPECT_ANY_THROW(posting->get());
      EXPECT_NO_THROW(taking->get()) << "the second peer was not served its own device";
      EXPECT_EQ(devicesPostedFor(kBob), 2u) << "the failed post, then the second peer's own once";
      break;
    case FirstPost::kRefusedAfterStoring: {
      ASSERT_TRUE(ReleasedBoth(calls));
      const client::EnsureDeviceKeyRPCResponse made = posting->get();
      EXPECT_EQ(taking->get().device_key(), made.device_key())
          << "the second peer was served another device";
      EXPECT_EQ(deviceIdsPostedFor(kBob).size(), 1u)
          << "a refused post the server stored gave way to a second device of bob";
      break;
    }
    case FirstPost::kPeerGone:
      pipe.FailSendsTo(kGenuinePeer);
      ReleasePosts();
      ASSERT_TRUE(Answered(taking));
      EXPECT_NO_THROW(taking->get());
      EXPECT_EQ(devicesPostedFor(kBob), 1u);
      break;
    case FirstPost::kWaitersDeadline:
    case FirstPost::kPostPastItsDeadlineServed:
    case FirstPost::kPostPastItsDeadlineServedAfterARestart:
    case FirstPost::kPostPastItsDeadlineNeverTaken:
    case FirstPost::kLostInTransport:
    case FirstPost::kLostInTransportHeldUnderAnotherKWK: {
      if (LostInTransport(GetParam().move)) {
        // Both end in the transport's failure: the second peer's turn comes
        // once the first post failed.
        ASSERT_TRUE(ReleasedBoth(calls));
        EXPECT_ANY_THROW(posting->get());
        EXPECT_ANY_THROW(taking->get());
      } else {
        // The poster asked first, so its caller's deadline passes too: both
        // requests end, answered with an error.
        host.clock().Advance(PeerPoolShare::kCallerDeadline + std::chrono::seconds(1));
        ASSERT_TRUE(Answered(taking)) << "the waiting request outlived its caller's deadline";
        EXPECT_ANY_THROW(taking->get());
        ReleasePosts();
        ASSERT_TRUE(Answered(posting));
        EXPECT_ANY_THROW(posting->get());
      }
      host.server().RefuseSignedInDeviceKeyPosts(std::nullopt);
      if (GetParam().move == FirstPost::kPostPastItsDeadlineServedAfterARestart) {
        pipe.Heartbeat();
        host.service().Uninit();
        ASSERT_TRUE(host.InitAndSignIn());
        ASSERT_TRUE(first.Claim(kBob, kBobToken, genuineAddress(), mode));
        ASSERT_TRUE(second.Claim(kBob, kBobToken, genuineAddress(), mode));
      }
      if (GetParam().move == FirstPost::kLostInTransportHeldUnderAnotherKWK) {
        const auto posted = host.server().PostedDeviceKeys().back();
        const std::string uid = posted.uid().uid();
        const std::string id = posted.device_id().device_id();
        host.server().SetKeyWrappingKey(uid, id, std::string(32, 'k'));
        EXPECT_FALSE(first.TakeDeviceKey(kBob)) << "a device held under another KWK was served";
        EXPECT_FALSE(second.TakeDeviceKey(kBob)) << "a device held under another KWK was served";
        EXPECT_EQ(deviceIdsPostedFor(kBob).size(), 1u) << "the device was replaced";
        host.server().SetKeyWrappingKey(uid, id, posted.kwk().key());
      }
      // Nothing of the wait is left: each peer is served again, one device
      // between them.
      const HostilePeer::DeviceKeyAnswer made = first.TakeDeviceKey(kBob);
      const HostilePeer::DeviceKeyAnswer shared = second.TakeDeviceKey(kBob);
      ASSERT_TRUE(made && shared);
      EXPECT_EQ(shared->device_key(), made->device_key());
      if (GetParam().move == FirstPost::kWaitersDeadline) break;
      EXPECT_EQ(deviceIdsPostedFor(kBob).size(), 1u)
          << "a post whose outcome was unknown gave way to another device of bob";
      if (GetParam().move == FirstPost::kPostPastItsDeadlineServed ||
          GetParam().move == FirstPost::kPostPastItsDeadlineServedAfterARestart) {
        EXPECT_EQ(devicesPostedFor(kBob), 1u)
            << "the server holds the device posted past its deadline, which nobody keeps";
      }
      break;
    }
    case FirstPost::kSecondForged:
      ASSERT_TRUE(ReleasedBoth(calls));
      EXPECT_NO_THROW(posting->get());
      EXPECT_ANY_THROW(taking->get()) << "a forged token was served a device of bob";
      EXPECT_EQ(devicesPostedFor(kBob), 1u);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachEnd, ServiceFirstDevicePostTest,
    ::testing::Values(
        FirstPostCase{"DonePersistent", FirstPost::kDone, false},
        FirstPostCase{"DoneGuest", FirstPost::kDone, true},
        FirstPostCase{"FailsPersistent", FirstPost::kFails, false},
        FirstPostCase{"RefusedAfterStoringPersistent", FirstPost::kRefusedAfterStoring, false},
        FirstPostCase{"RefusedAfterStoringGuest", FirstPost::kRefusedAfterStoring, true},
        FirstPostCase{"PeerGonePersistent", FirstPost::kPeerGone, false},
        FirstPostCase{"WaitersDeadlinePersistent", FirstPost::kWaitersDeadline, false},
        FirstPostCase{"SecondForgedPersistent", FirstPost::kSecondForged, false},
        FirstPostCase{"PostPastItsDeadlineServedPersistent", FirstPost::kPostPastItsDeadlineServed,
                      false},
        FirstPostCase{"PostPastItsDeadlineServedAfterARestartPersistent",
                      FirstPost::kPostPastItsDeadlineServedAfterARestart, false},
        FirstPostCase{"PostPastItsDeadlineNeverTakenPersistent",
                      FirstPost::kPostPastItsDeadlineNeverTaken, false},
        FirstPostCase{"LostInTransportPersistent", FirstPost::kLostInTransport, false},
        FirstPostCase{"LostInTransportHeldUnderAnotherKWKPersistent",
                      FirstPost::kLostInTransportHeldUnderAnotherKWK, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
