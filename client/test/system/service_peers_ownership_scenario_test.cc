// The identity service of one host and the library instances of the host's
// other processes through the service's life: a peer of alice, a peer of bob
// and a hostile peer. The hostile peer squats on both users before anyone
// else names them, names the service's user before its sign-in, after a
// failed one and after a restart, and stays on while the host changes user
// and renews the token. The genuine key server refuses every token but the
// user's own; a second key server at the hostile peer's address accepts
// anything. After each phase: no genuine token reached an address its owner
// did not name, no peer was given a device key, token or inbox of a user it
// did not prove, the service runs on the device the genuine server knows,
// and the host has heard of every device that joined the user's chain.
// The hostile peer also switches kinds on each user it names, times its
// refused claims in key-server round trips, and holds a request at its own
// silent server while the genuine peers prove their users.
// Not driven here: peers in one-shot (escrow) mode, genuine guest
// (ephemeral) users and garbled key-wrapping-key answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gsl/util>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "api/device_type.h"
#include "api/jb_device_id.h"
#include "client/rpc_requests.pb.h"
#include "devicekeys/device_key_provider.h"
#include "ipc/rpc_type.h"
#include "service/service.h"
#include "sigchain/user.h"
#include "support/calls_under_way.h"
#include "support/chain_device.h"
#include "support/file_backed_service_host.h"
#include "support/freed_secret_watch.h"
#include "support/hostile_peer.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/unrooted_user.h"

namespace jexobase::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

constexpr std::uint64_t kAlicePeer = 7;
constexpr std::uint64_t kBobPeer = 8;
constexpr std::uint64_t kHostilePeer = 9;
// The probers' numbers, one each, from here on.
constexpr std::uint64_t kFirstProberPeer = 20;
const UserID kAlice = ServiceTestHost::kUID;
const UserID kBob{"bob"};
const std::string kRenewedAliceToken = "alice-token-renewed-5d30";
const std::string kBobToken = "bob-token-3b9e51";
const std::string kRenewedBobToken = "bob-token-renewed-77c2";
// A token of alice's the genuine server no longer takes.
const std::string kStaleToken = "alice-token-expired-19ad";
const std::string kForgedToken = "forged-token-0000";

using ClaimMode = HostilePeer::ClaimMode;
const std::vector<ClaimMode> kPersistentThenGuest = {{}, {.ephemeral = true}};
const std::vector<ClaimMode> kGuestThenPersistent = {{.ephemeral = true}, {}};

// One row of the table: where the hostile peer says its users live,
// whether it also clears the local key of each user it names, and the
// order in which it then switches kinds on it.
struct HostileMoves {
  const char* name;
  bool at_evil;
  bool clears_local_key;
  std::vector<ClaimMode> kinds;
};

void PrintTo(const HostileMoves& moves, std::ostream* out) { *out << moves.name; }

class ServicePeersOwnershipScenarioTest : public ::testing::TestWithParam<HostileMoves>,
                                          protected FileBackedServiceHost {
 protected:
  ServicePeersOwnershipScenarioTest() {
    ServeUnrootedUser(server_.StoreChains(), kAlice);
    server_.ExpectAccessToken(kAlice, ServiceTestHost::kAccessToken);
    server_.ExpectAccessToken(kBob, kBobToken);
    startHost();
  }

  // The host process starts (again) over the device's store and directory,
  // and its other processes connect to it: nothing of the earlier life's
  // peers is left.
  void startHost() {
    hostile_.reset();
    pipe_.reset();
    newHost();
    pipe_ = std::make_unique<ServicePeerPipe>(*host_);
    hostile_ = std::make_unique<HostilePeer>(*pipe_, kHostilePeer);
    alice_ = &pipe_->AddPeer(kAlicePeer, kAlice, "hw-alice-peer");
    bob_ = &pipe_->AddPeer(kBobPeer, kBob, "hw-bob-peer");
    host_->Init();
  }

  const std::string& genuineAddress() const { return server_.Address(); }

  // Everything the hostile peer tries on `uid`: names it with a forged
  // token at its chosen address, asks for its device key and inbox, loads
  // it, perhaps clears its local key, and switches kinds on it, as the
  // facade's guest retry does. What it is given is kept.
  void hostileActsOn(const UserID& uid) {
    SCOPED_TRACE("the hostile peer acts on " + std::string(uid));
    const HostileMoves& moves = GetParam();
    if (auto key = hostile_->Squat(uid, kForgedToken, address())) taken_keys_.push_back(*key);
    if (auto inbox = hostile_->TakeInbox(uid)) taken_inboxes_.push_back(*inbox);
    (void)hostile_->NameUser(uid);
    if (moves.clears_local_key) (void)hostile_->ClearDeviceKeyLocal(uid);
    if (auto key = hostile_->TakeDeviceKey(uid)) taken_keys_.push_back(*key);
    if (auto key = hostile_->SwitchKinds(uid, kForgedToken, address(), moves.kinds)) {
      taken_keys_.push_back(*key);
    }
  }
  const std::string& address() const {
    return GetParam().at_evil ? kEvilAddress : genuineAddress();
  }
  // A prober of the hostile side names `uid`, and a user nobody runs as:
  // the refusals cost the same key-server round trips, so that their time
  // does not tell whether a genuine peer runs as `uid`.
  void hostileTimesAClaimOf(const UserID& uid) {
    SCOPED_TRACE("a prober times a claim of " + std::string(uid));
    HostilePeer prober{*pipe_, kFirstProberPeer + probers_++};
    const auto round_trips = [&](const UserID& named) {
      const std::size_t before = server_.Requests().size() + evil_.Requests().size();
      (void)prober.Claim(named, kForgedToken, address());
      return server_.Requests().size() + evil_.Requests().size() - before;
    };
    const std::size_t named = round_trips(uid);
    // The check names the claimed user to its server: the user nobody runs
    // as is one that server knows too, so that only whether a peer runs as
    // `uid` could tell the two apart.
    const UserID nobody("nobody-" + std::string(uid));
    server_.ExpectAccessToken(nobody, "nobody-token-" + std::string(uid));
    EXPECT_EQ(named, round_trips(nobody));
  }
  // The hostile peer's own server goes silent on a request of the peer's
  // while `genuine` runs: the genuine peers' requests never wait for it.
  void whileTheHostilePeersServerIsSilent(const std::function<void()>& genuine) {
    SCOPED_TRACE("the hostile peer's server is silent");
    evil_.HoldAnswers("kwk");
    CallsUnderWay in_flight;
    // Whatever this phase asserted, the hostile peer's calls end here: one
    // the service never answers ends by the peer's own timeout, failing the
    // row rather than hanging it in the future's destructor.
    const auto end_in_flight = gsl::finally([&] {
      evil_.HoldAnswers("kwk", false);
      EXPECT_TRUE(pipe_->PumpWithTimeUntil([&] { return in_flight.AllEnded(); },
                                           [&] { (void)evil_.ReleaseHeld(); }))
          << "the service never answered the hostile peer's claim";
    });
    std::future<void>& held =
        in_flight.Add(hostile_->StartClaimingAndTaking("made-up", kForgedToken, kEvilAddress));
    ASSERT_TRUE(pipe_->PumpUntil([&] { return !evil_.HeldRequestIDs().empty(); }))
        << "the hostile peer's claim never reached its server";
    genuine();
    EXPECT_FALSE(evil_.HeldRequestIDs().empty()) << "the held request was let go";
    evil_.HoldAnswers("kwk", false);
    ASSERT_TRUE(pipe_->PumpUntil([&] {
      (void)evil_.ReleaseHeld();
      return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << "the hostile peer's claim was not answered once its server answered";
  }
  void hostileActs() {
    hostileActsOn(kAlice);
    hostileActsOn(kBob);
  }

  // The host's sign-in of `uid` with `token`, answered: whether it
  // succeeded. A success is the device the service runs on from now on.
  bool signIn(const UserID& uid, const std::string& token) {
    const std::size_t before = host_->app().InitAnswers().size();
    host_->SignIn(uid, ServiceTestHost::Options(), token);
    if (!pipe_->PumpUntil([&] { return host_->app().InitAnswers().size() > before; })) {
      ADD_FAILURE() << "no answer to the sign-in of " << uid;
      return false;
    }
    const bool success = host_->app().InitAnswers().back().success;
    if (success) {
      service_keys_.insert(serviceKey());
      service_devices_.insert(host_->impl().GetJBDeviceID());
    }
    return success;
  }
  std::string serviceKey() {
    return DeviceKeyBytes(host_->impl().GetDeviceKeyProvider()->GetDeviceKey());
  }
  bool genuineServerKnowsTheServicesDevice(const UserID& uid) {
    return server_.HasDevice(
        uid, host_->impl().GetDeviceKeyProvider()->GetDeviceKey().PublicSigningKey());
  }

  // A genuine peer proves its user with its token at the genuine server,
  // then uses it; its device key is the one it is given.
  void proveAndUse(PeerInstance& peer, const std::string& token) {
    SCOPED_TRACE("the peer of " + std::string(peer.gctx().GetUID()) + " proves its user");
    peer.SignIn(genuineAddress(), token);
    ASSERT_TRUE(peer.provider.HasDeviceKey());
    genuine_keys_.insert(DeviceKeyBytes(peer.provider.GetDeviceKey()));
    EXPECT_NO_THROW((void)peer.GetInbox());
  }

  RecordedCall answer(const std::string& callback, const std::function<void()>& start) {
    return host_->Answer(callback, start,
                         [&](const std::function<bool()>& done) { return pipe_->PumpUntil(done); });
  }
  // Another device of alice joins her chain; the host lists her devices
  // and is told that they changed.
  void aDeviceJoins(ChainDevice& device, const std::string& name) {
    SCOPED_TRACE(name + " joins the chain");
    const std::size_t told = host_->app().log().Count("OnIdentityOrDeviceChanged");
    device.Load()->PostDeviceAdd(device.ctx(), {name, DeviceType::DESKTOP}, {});
    const RecordedCall listed =
        answer("OnGetIdentityAndDevices", [&] { host_->service().GetIdentityAndDevices("list"); });
    EXPECT_FALSE(listed.error.has_value()) << listed.error->printf();
    EXPECT_TRUE(pipe_->PumpUntil([&] {
      return host_->app().log().Count("OnIdentityOrDeviceChanged") > told;
    })) << "the host was never told that "
        << name << " joined";
  }

  // The host renews its user's token; the genuine server takes only the
  // new one from now on. Returns once `peer` has heard of it.
  void renewToken(const UserID& uid, const std::string& token, std::uint64_t peer) {
    server_.ExpectAccessToken(uid, token);
    const std::size_t heard = renewalsTo(peer).size();
    host_->service().UpdateAccessToken(token);
    ASSERT_TRUE(pipe_->PumpUntil([&] { return renewalsTo(peer).size() > heard; }));
    EXPECT_EQ(renewalsTo(peer).back().access_token(), token);
  }
  std::vector<client::UpdateAccessTokenRPCRequest> renewalsTo(std::uint64_t peer) const {
    return pipe_->RequestsTo<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest>(peer);
  }

  // What a peer was sent of the service user's secrets: the users they
  // named and the tokens they carried.
  std::set<std::string> usersHeardBy(std::uint64_t peer) const {
    std::set<std::string> users;
    for (const auto& update :
         pipe_->RequestsTo<RpcType::UpdateDeviceKey, client::UpdateDeviceKeyRPCRequest>(peer)) {
      users.insert(update.uid());
    }
    for (const auto& update :
         pipe_->RequestsTo<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest>(peer)) {
      users.insert(update.uid());
    }
    return users;
  }

  // The invariants that hold after every phase.
  void checkInvariants(const std::string& phase) {
    SCOPED_TRACE("after " + phase);
    // The tokens this check copies are the test's own.
    const testing_util::HostSide test_side;
    // A genuine token went only to the address its owner named.
    for (const std::string& token : {ServiceTestHost::kAccessToken, kStaleToken, kRenewedAliceToken,
                                     kBobToken, kRenewedBobToken}) {
      EXPECT_THAT(evil_.AccessTokensSeen(), Not(Contains(token)));
    }
    // And so did the hostile peer's.
    if (GetParam().at_evil) {
      EXPECT_THAT(server_.AccessTokensSeen(), Not(Contains(kForgedToken)));
    }
    // The hostile peer proved no user: it heard no secret of the service's
    // user and was given no genuine device key or device.
    EXPECT_TRUE(hostile_->HeardDeviceKeys().empty());
    EXPECT_TRUE(hostile_->HeardAccessTokens().empty());
    for (const client::EnsureDeviceKeyRPCResponse& taken : taken_keys_) {
      EXPECT_EQ(service_keys_.count(taken.device_key()), 0u);
      EXPECT_EQ(genuine_keys_.count(taken.device_key()), 0u);
      EXPECT_EQ(service_devices_.count(JBDeviceID(taken.device_id())), 0u);
    }
    // Nor an inbox that saw a genuine chain.
    for (const client::SigchainInbox& inbox : taken_inboxes_) {
      EXPECT_EQ(inbox.max_seqno_seen().seqno(), 0u);
      EXPECT_FALSE(inbox.has_puk_inbox());
    }
    // Each genuine peer heard only of the user it proved.
    for (const std::string& user : usersHeardBy(kAlicePeer)) EXPECT_EQ(user, kAlice);
    for (const std::string& user : usersHeardBy(kBobPeer)) EXPECT_EQ(user, kBob);
  }

  std::unique_ptr<ServicePeerPipe> pipe_;
  std::unique_ptr<HostilePeer> hostile_;
  PeerInstance* alice_ = nullptr;
  PeerInstance* bob_ = nullptr;
  // Devices of alice's beyond the service's, made when they join.
  std::unique_ptr<ChainDevice> phone_;
  std::unique_ptr<ChainDevice> tablet_;

  // The device keys and devices of the service's sign-ins, and the keys
  // the genuine peers were given.
  std::set<std::string> service_keys_;
  std::set<JBDeviceID> service_devices_;
  std::set<std::string> genuine_keys_;
  // What the hostile peer was given in answer.
  std::vector<client::EnsureDeviceKeyRPCResponse> taken_keys_;
  std::vector<client::SigchainInbox> taken_inboxes_;
  std::uint64_t probers_ = 0;
};

TEST_P(ServicePeersOwnershipScenarioTest, EachPeerGetsOnlyTheUserItProvesThroughTheServicesLife) {
  // Before anyone else names a user, the hostile peer squats on both, the
  // service's user included.
  hostileActs();
  checkInvariants("the squat");

  // The host's first sign-in carries a token the genuine server refuses;
  // the hostile peer names the user it left behind.
  ASSERT_FALSE(signIn(kAlice, kStaleToken));
  hostileActs();
  checkInvariants("the failed sign-in");

  // The sign-in with the user's own token runs on a device the genuine
  // server knows, which roots the user's chain.
  ASSERT_TRUE(signIn(kAlice, ServiceTestHost::kAccessToken));
  ASSERT_TRUE(genuineServerKnowsTheServicesDevice(kAlice));
  const JBDeviceID device = host_->impl().GetJBDeviceID();
  const std::string key = serviceKey();
  const RecordedCall rooted =
      answer("OnProvisionFirstDevice", [&] { host_->service().ProvisionFirstDevice("first"); });
  ASSERT_FALSE(rooted.error.has_value()) << rooted.error->printf();
  hostileActs();
  checkInvariants("the sign-in");

  // Each genuine peer proves its user and uses it: alice's runs on the
  // service's device, bob's on a device of its own.
  ASSERT_NO_FATAL_FAILURE(whileTheHostilePeersServerIsSilent([&] {
    ASSERT_NO_FATAL_FAILURE(proveAndUse(*alice_, ServiceTestHost::kAccessToken));
    EXPECT_EQ(DeviceKeyBytes(alice_->provider.GetDeviceKey()), key);
    EXPECT_NO_THROW((void)alice_->LoadUser(LoadUserArg(kAlice)));
    ASSERT_NO_FATAL_FAILURE(proveAndUse(*bob_, kBobToken));
    EXPECT_NE(DeviceKeyBytes(bob_->provider.GetDeviceKey()), key);
  }));
  hostileTimesAClaimOf(kBob);
  // The host hears of a device that joins after the failed sign-in.
  phone_ = std::make_unique<ChainDevice>(server_, kAlice, 0x02);
  aDeviceJoins(*phone_, "phone");
  hostileActs();
  checkInvariants("the genuine peers proved their users");

  // The host process starts again; the hostile peer names the service's
  // user before its sign-in. The sign-in comes back as the same device.
  startHost();
  hostileActs();
  ASSERT_TRUE(signIn(kAlice, ServiceTestHost::kAccessToken));
  EXPECT_EQ(host_->impl().GetJBDeviceID(), device);
  EXPECT_EQ(serviceKey(), key);
  EXPECT_TRUE(genuineServerKnowsTheServicesDevice(kAlice));
  ASSERT_NO_FATAL_FAILURE(proveAndUse(*alice_, ServiceTestHost::kAccessToken));
  EXPECT_EQ(DeviceKeyBytes(alice_->provider.GetDeviceKey()), key);
  tablet_ = std::make_unique<ChainDevice>(server_, kAlice, 0x03);
  aDeviceJoins(*tablet_, "tablet");
  ASSERT_NO_FATAL_FAILURE(renewToken(kAlice, kRenewedAliceToken, kAlicePeer));
  checkInvariants("the restart");

  // The host changes user: a new life of the service signs bob in, his
  // peer proves him, and the host renews his token. Only bob's peer hears
  // of it; alice's, proven in the life before, hears nothing of bob.
  host_->service().Uninit();
  host_->Init();
  hostileActs();
  ASSERT_TRUE(signIn(kBob, kBobToken));
  EXPECT_TRUE(genuineServerKnowsTheServicesDevice(kBob));
  ASSERT_NO_FATAL_FAILURE(proveAndUse(*bob_, kBobToken));
  EXPECT_EQ(DeviceKeyBytes(bob_->provider.GetDeviceKey()), serviceKey());
  const std::size_t alice_heard = renewalsTo(kAlicePeer).size();
  ASSERT_NO_FATAL_FAILURE(renewToken(kBob, kRenewedBobToken, kBobPeer));
  hostileActs();
  checkInvariants("the user change");
  EXPECT_EQ(renewalsTo(kAlicePeer).size(), alice_heard);
}

INSTANTIATE_TEST_SUITE_P(
    HostileMovesTable, ServicePeersOwnershipScenarioTest,
    ::testing::Values(HostileMoves{"AtItsOwnServer", true, false, kPersistentThenGuest},
                      HostileMoves{"AtTheGenuineServer", false, false, kGuestThenPersistent},
                      HostileMoves{"AtItsOwnServerClearingTheLocalKey", true, true,
                                   kGuestThenPersistent}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase::testing
