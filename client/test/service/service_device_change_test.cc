// Revoking devices, renaming this device and rotating the per-user key and
// the device key, as the host asks the signed-in service for them, against
// the fake key server's chain store. Other devices of the user are
// ChainDevices on the same server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/access_loss_warning.h"
#include "api/device_info.h"
#include "client/rpc_requests.pb.h"
#include "core/chain_type.h"
#include "core/context.h"
#include "core/proto_bytes.h"
#include "devicekeys/device_key_provider.h"
#include "ipc/rpc_type.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "runtime/global_context.h"
#include "service/own_user.h"
#include "service/service.h"
#include "sigchain/user.h"
#include "support/chain_device.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/forged_side_chains.h"
#include "support/hostile_peer.h"
#include "support/logged_secrets.h"
#include "support/post_user_root.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/unrooted_user.h"

namespace jexobase {
namespace {

using testing::ChainDevice;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeChainStorage;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordedCall;
using testing::ServiceTestHost;

const std::string kUID = ServiceTestHost::kUID;
// Compared whole by ExpectError, not as a substring, so any change in the service's wording, the
// function names in it included, fails the tests that use it.
const std::string kAccessLossText =
    "internal error during RevokeDevice: checkAccessLoss: Revoking these devices would cause "
    "permanent data loss and requires acknowledgement.";

// The signed-in service of a user whose chain the fake key server keeps,
// with the e-mail chain every load of the own user verifies, and another
// device of the user, the phone. Seed boxes come back with the chain, so
// every device holds the per-user keys boxed for it.
class ServiceDeviceChangeTest : public ::testing::Test {
 protected:
  // The user is served before sign-in, so that the service finds it from its first request on, and
  // lines are recorded from before sign-in too. Nothing is provisioned here: each test picks who
  // roots the chain.
  void SetUp() override {
    testing::ServeUnrootedUser(store_, kUID);
    host_.RecordLines();
    ASSERT_TRUE(host_.InitAndSignIn());
  }

  // The service's device roots the chain; the phone adds itself and the
  // service approves it, so that both devices hold the same keys.
  void serviceRootsThenApprovesPhone() {
    // The root has to be posted first, since the phone adds itself to the chain it loads. The
    // approval at the end makes the chain stable again; without it the service refuses to rotate
    // the per-user key or to revoke, as AnUnreviewedDeviceHoldsBackNewKeysAfterTheChangeNotice
    // shows.
    provisionService(true);
    addPhone();
    onServiceWorker(
        [&](const std::shared_ptr<Context>& ctx) { ownChain(ctx)->PostDeviceApprove(ctx, {}); });
  }
  // The phone roots the chain and the service adds itself after it.
  void phoneRootsThenServiceJoins() {
    // The service then joins with `root` false, as the chain already has its first device. This
    // order is what makes revoking the phone a loss of access, where
    // serviceRootsThenApprovesPhone() leads to none.
    testing::PostUserRoot(store_, phone_.env().gctx(), phone_.ctx(), "phone");
    provisionService(false);
  }
  void provisionService(bool root) {
    onServiceWorker([&](const std::shared_ptr<Context>& ctx) {
      const auto provisioned = host_.impl().provisionCurrentDevice(ctx, root);
      ASSERT_TRUE(provisioned.is_result()) << provisioned.get_error().printf();
      // Demands that this very call put the device on the chain, so a device that was there
      // already fails the set-up instead of passing unnoticed.
      ASSERT_EQ(provisioned.get_result(),
                EnsureDeviceIsProvisionedResult::Result::JUST_PROVISIONED);
    });
  }
  void addPhone() {
    // Posts on a freshly loaded chain and leaves the new device unapproved; a test that needs a
    // stable chain has the service approve it afterwards.
    phone_.Load()->PostDeviceAdd(phone_.ctx(), {"phone", DeviceType::DESKTOP}, {});
  }

  // `work` on a thread of its own with a context of the service's device,
  // as the service's workers run, while the test thread plays the host.
  void onServiceWorker(const std::function<void(const std::shared_ptr<Context>&)>& work) {
    // Returns once `work` is done, so `work` may capture the caller's locals by reference and the
    // caller may read what it wrote.
    host_.pump().RunWhilePumping([&] { work(host_.WorkerCtx()); });
  }
  std::shared_ptr<const User> ownChain(const std::shared_ptr<Context>& ctx) {
    // Loads through the service's own global context, so the service itself sees what is new on
    // the chain. Some tests call this just for that effect, to have the host told of a device.
    return LoadLatestOwnUser(ctx, *host_.impl().GetGCtx());
  }
  // For the test thread. Code that already runs inside onServiceWorker() passes its context to the
  // other overload instead of starting a second worker.
  std::shared_ptr<const User> ownChain() {
    std::shared_ptr<const User> user;
    onServiceWorker([&](const std::shared_ptr<Context>& ctx) { user = ownChain(ctx); });
    return user;
  }
  bool revoked(const JBDeviceID& id) {
    // Revoked entries have to be allowed, or a revoked device would look like one that never was
    // on the chain. An id the chain doesn't know gives false, so a true result proves both that
    // the device was there and that it is no longer active.
    const auto entry =
        ownChain()->FindDeviceEntryByID(id, user_sigchain::ShouldAllowRevoked::kAllow);
    return entry.has_value() && !entry->active();
  }

  // Acknowledges nothing: where access would be lost, this form is answered with kAccessLossText.
  RecordedCall revoke(const std::vector<JBDeviceID>& ids) {
    return host_.Answer("OnRevokeDevice", [&] { host_.service().RevokeDevice("revoke", ids); });
  }
  // Acknowledges the loss of access as it was shown for the chain at `seqno`.
  RecordedCall revoke(const std::vector<JBDeviceID>& ids, std::uint64_t seqno) {
    return host_.Answer("OnRevokeDevice",
                        [&] { host_.service().RevokeDevice("revoke", ids, seqno, true); });
  }

  // The host's callbacks in order, without its request layer and log.
  std::vector<std::string> callbacks() {
    std::vector<std::string> ops = host_.app().log().Ops();
    // Log lines and web requests come in numbers no test here fixes; left in, they would break the
    // checks on exact order.
    std::erase_if(ops, [](const std::string& op) {
      return op == "WebServiceRequest" || op == "OnJexobaseLog";
    });
    return ops;
  }

  // Read straight from the fake's store: it sends no request, works while fetches are made to
  // fail, and doesn't let the service see a change early.
  std::size_t chainLength() { return store_.Chain(ChainType::USER, kUID).size(); }
  // Counts since the server was made, whoever sent the request and whether or not it was refused.
  // Where the set-up sends to the same path, take a count before the step under test and compare
  // the difference.
  std::size_t requestsTo(const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : host_.server().Requests()) count += request.path == path ? 1 : 0;
    return count;
  }
  std::vector<raradiver::v1::PostDeviceRevokeRequest> revokePosts() {
    std::vector<raradiver::v1::PostDeviceRevokeRequest> posts;
    for (const auto& request : host_.server().Requests()) {
      if (request.path == "device/revoke") posts.emplace_back().ParseFromString(request.arg);
    }
    return posts;
  }
  // Asks the live service, so a test that logs the device out takes the id beforehand.
  JBDeviceID ownId() { return host_.impl().GetJBDeviceID(); }

  // host_ stays first: store_ and phone_ are built from its server, and are gone before it when
  // the fixture is destroyed.
  ServiceTestHost host_;
  FakeChainStorage& store_ = host_.server().StoreChains();
  ChainDevice phone_{host_.server(), kUID, 0x02};
};

void ExpectSuccess(const RecordedCall& call) {
  // The error is read only when the expectation fails, that is when there is one, so the empty
  // optional of a success is never dereferenced.
  EXPECT_FALSE(call.error.has_value()) << call.error->printf();
}

void ExpectError(const RecordedCall& call, int code, const std::string& message) {
  // Leaves this helper when there is no error, which keeps the two reads below off an empty
  // optional. The calling test goes on.
  ASSERT_TRUE(call.error.has_value());
  EXPECT_EQ(call.error->get_error_code(), code);
  EXPECT_EQ(call.error->get_error_msg(), message);
}

TEST_F(ServiceDeviceChangeTest, RevokesAnotherDeviceOnceHoweverOftenItIsNamed) {
  serviceRootsThenApprovesPhone();
  const std::size_t length = chainLength();

  ExpectSuccess(revoke({phone_.id(), phone_.id()}));
  // Two ids of one device make one link, not two, and below it one post whose link names the phone
  // once.
  EXPECT_EQ(chainLength(), length + 1);
  const std::vector<raradiver::v1::PostDeviceRevokeRequest> posts = revokePosts();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].device_revoke_link().to_revoke_size(), 1);
  EXPECT_EQ(JBDeviceID(posts[0].device_revoke_link().to_revoke(0).device_id()), phone_.id());
  EXPECT_TRUE(revoked(phone_.id()));
  EXPECT_FALSE(revoked(ownId()));
  // The service's own device wasn't named, so it stays signed in. It also rooted the chain and
  // holds every key the phone does, so there is no loss to warn of.
  EXPECT_EQ(host_.app().log().Count("OnLogoutAndDeprovision"), 0u);
  EXPECT_EQ(host_.app().log().Count("OnAccessLossWarning"), 0u);
}

TEST_F(ServiceDeviceChangeTest, NothingLeftToRevokeSucceedsWithoutAPost) {
  serviceRootsThenApprovesPhone();
  ExpectSuccess(revoke({phone_.id()}));
  // Both baselines are taken after the real revocation; from here on neither may grow.
  const std::size_t length = chainLength();
  const std::size_t posts = requestsTo("device/revoke");

  const struct {
    const char* what;
    std::vector<JBDeviceID> ids;
  } cases[] = {
      {"none given", {}},
      {"already revoked", {phone_.id()}},
      {"already revoked, named twice", {phone_.id(), phone_.id()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSuccess(revoke(c.ids));
  }
  EXPECT_EQ(chainLength(), length);
  EXPECT_EQ(requestsTo("device/revoke"), posts);
  // Three cases, three lines: the revocation that did post leaves no line under this name, or the
  // count would be four.
  EXPECT_EQ(host_.Lines("Service", "RevokeDevice").size(), std::size(cases));
  EXPECT_THAT(host_.Lines("Service", "RevokeDevice"), Contains(HasSubstr("no devices to revoke")));
}

TEST_F(ServiceDeviceChangeTest, AnAccessLossCountsAsAcknowledgedOnlyForTheChainItWasShownOn) {
  // The phone holds data from before the service joined; revoking it loses
  // that data.
  phoneRootsThenServiceJoins();
  // The seqno the first warning has to carry. Say it is 4: the phone's rename below makes it 5, an
  // acknowledgement for 4 is refused with a new warning that carries 5, and one for 5 goes
  // through.
  const std::uint64_t shown = ownChain()->GetSeqno();
  // Drops what the set-up and the load above made the host hear, since the callbacks are matched
  // as a whole list next.
  host_.app().log().Clear();

  ExpectError(revoke({phone_.id()}), 20006, kAccessLossText);
  // The warning has to come before the answer, so that the host knows of the loss by the time it
  // learns of the refusal.
  EXPECT_THAT(callbacks(), ElementsAre("OnAccessLossWarning", "OnRevokeDevice"));
  std::vector<RecordedCall> warnings = host_.app().log().Calls("OnAccessLossWarning");
  ASSERT_EQ(warnings.size(), 1u);
  // The warning bears the id of the request that caused it, which lets the host match the two.
  EXPECT_THAT(warnings[0].ids, ElementsAre("revoke"));
  EXPECT_EQ(warnings[0].As<AccessLossWarning>().seqno, shown);

  // Meanwhile the phone changes the chain: the acknowledgement was for
  // another one.
  phone_.Load()->PostDeviceRename(phone_.ctx(), "phone-2");
  ExpectError(revoke({phone_.id()}, shown), 20006, kAccessLossText);
  warnings = host_.app().log().Calls("OnAccessLossWarning");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].As<AccessLossWarning>().seqno, shown + 1);
  EXPECT_FALSE(revoked(phone_.id()));

  ExpectSuccess(revoke({phone_.id()}, shown + 1));
  EXPECT_TRUE(revoked(phone_.id()));
  // Still the two from before: an acknowledgement that fits the chain brings no third warning.
  EXPECT_EQ(host_.app().log().Count("OnAccessLossWarning"), 2u);
}

TEST_F(ServiceDeviceChangeTest, ARetriedRevocationJudgesTheAcknowledgementOnTheReloadedChain) {
  phoneRootsThenServiceJoins();
  const std::uint64_t acknowledged = ownChain()->GetSeqno();
  // With the clock standing still, the service stays in its wait between attempts until the test
  // moves it on, which leaves room to change the chain in between.
  host_.UseManualClock();
  store_.RefusePosts(FakeChainStorage::kNotNextLinkCode, 1);
  host_.app().log().Clear();

  // Called directly and not through revoke(), which waits for the answer; none can come while the
  // clock stands still.
  host_.service().RevokeDevice("revoke", {phone_.id()}, acknowledged, true);
  // A waiter on the clock means that the first attempt was refused and the service is now waiting
  // for its second.
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.clock().waiters() > 0; }));
  // The chain moves on while the service waits to try again.
  phone_.Load()->PostDeviceRename(phone_.ctx(), "phone-2");
  ASSERT_TRUE(host_.pump().PumpWithClocksUntil(
      [&] { return host_.app().log().Count("OnRevokeDevice") > 0; }, {&host_.clock()}));

  ExpectError(*host_.app().log().Last("OnRevokeDevice"), 20006, kAccessLossText);
  const std::vector<RecordedCall> warnings = host_.app().log().Calls("OnAccessLossWarning");
  ASSERT_EQ(warnings.size(), 1u);
  // The first attempt was covered by the acknowledgement and warned of nothing. The second finds
  // the chain one link longer, so the same acknowledgement no longer counts.
  EXPECT_EQ(warnings[0].As<AccessLossWarning>().seqno, acknowledged + 1);
  // Just the refused post of the first attempt: the second stops at the warning, before it posts.
  EXPECT_EQ(requestsTo("device/revoke"), 1u);
}

TEST_F(ServiceDeviceChangeTest, AChainThatCannotBeLoadedChangesNothing) {
  serviceRootsThenApprovesPhone();
  const std::size_t length = chainLength();
  // Set after the chain is built, since provisioning and approving load it too.
  store_.FailFetches(testing::FakeKeyServer::Error(500, 1, "down"), FakeChainStorage::kEveryFetch);
  const struct {
    const char* callback;
    std::function<void()> start;
  } cases[] = {
      {"OnRevokeDevice", [&] { host_.service().RevokeDevice("change", {phone_.id()}); }},
      {"OnRenameDevice", [&] { host_.service().RenameDevice("change", "room-5"); }},
      {"OnRotatePUK", [&] { host_.service().RotatePUK("change"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callback);
    const RecordedCall call = host_.Answer(c.callback, c.start);
    // Any error will do here; what matters is that each request is answered and that, as the
    // length below shows, none posts on a chain it couldn't load.
    EXPECT_TRUE(call.error.has_value());
  }
  EXPECT_EQ(chainLength(), length);
}

TEST_F(ServiceDeviceChangeTest, RevokingTheCurrentDeviceLogsItOut) {
  serviceRootsThenApprovesPhone();
  const JBDeviceID own = ownId();
  // Taken after the set-up, whose own loads count as well.
  const std::size_t fetches = requestsTo("sigchain");

  ExpectSuccess(revoke({own}));
  // The logout may reach the host after the answer to the revocation, so it is waited for and not
  // read at once.
  ASSERT_TRUE(
      host_.PumpUntil([&] { return host_.app().log().Count("OnLogoutAndDeprovision") > 0; }));
  EXPECT_EQ(host_.app().log().Last("OnLogoutAndDeprovision")->As<UserID>(), kUID);
  // The revocation's own load, then the one that sees this device revoked.
  EXPECT_EQ(requestsTo("sigchain"), fetches + 2);
  // The phone looks at the chain because the service's device is logged out by now. Its load is a
  // sigchain request as well, so it has to stay below the count above.
  const auto entry =
      phone_.Load()->FindDeviceEntryByID(own, user_sigchain::ShouldAllowRevoked::kAllow);
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->active());
}

TEST_F(ServiceDeviceChangeTest, ARevocationThatAnotherDeviceMadeMeanwhileIsNotPostedAgain) {
  serviceRootsThenApprovesPhone();
  host_.UseManualClock();
  // The service's post loses the race against the phone's.
  store_.RefusePosts(FakeChainStorage::kNotNextLinkCode, 1);
  // Not through revoke(), for the answer can't come before the clock is moved.
  host_.service().RevokeDevice("revoke", {phone_.id()});
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.clock().waiters() > 0; }));
  // The single refusal is used up by the service's post, so this one is accepted. The service then
  // reloads the chain, finds the phone revoked already, has nothing left to post and answers with
  // success.
  phone_.Load()->PostDeviceRevoke(phone_.ctx(), {phone_.id()});

  ASSERT_TRUE(host_.pump().PumpWithClocksUntil(
      [&] { return host_.app().log().Count("OnRevokeDevice") > 0; }, {&host_.clock()}));
  ExpectSuccess(*host_.app().log().Last("OnRevokeDevice"));
  // The service's refused post and the phone's.
  EXPECT_EQ(requestsTo("device/revoke"), 2u);
  EXPECT_THAT(host_.Lines("Service", "RevokeDevice"),
              ElementsAre(HasSubstr("no devices to revoke")));
}

// How the key server refuses the first posts of a revocation or a rename,
// and what the host is told.
struct RefusalCase {
  const char* name;
  bool rename;  // else a revocation of the phone
  int api_code;
  // How many posts are refused before the server accepts one again; kEveryPost means it never
  // does.
  int refusals;
  // Posts that reach the server, refused ones included: two refusals and then a success make 3.
  std::size_t posts;
  std::optional<int> error_code;  // none: success
};
// Makes gtest print a case by its name and not as raw bytes. It is found by argument-dependent
// lookup, so it has to stay in the namespace of RefusalCase.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ServiceDeviceChangeRefusalTest : public ServiceDeviceChangeTest,
                                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ServiceDeviceChangeRefusalTest, OnlyTransientRefusalsAreRetriedOnTheReloadedChain) {
  const RefusalCase& c = GetParam();
  serviceRootsThenApprovesPhone();
  host_.UseManualClock();
  const std::string path = c.rename ? "device/rename" : "device/revoke";
  const std::string callback = c.rename ? "OnRenameDevice" : "OnRevokeDevice";
  const std::size_t length = chainLength();
  // Set after the chain is built, or the refusals would hit the set-up's own posts.
  store_.RefusePosts(c.api_code, c.refusals);

  if (c.rename) {
    host_.service().RenameDevice("change", "room-5");
  } else {
    host_.service().RevokeDevice("change", {phone_.id()});
  }
  // Moves the manual clock while pumping, so that the waits between attempts pass without real
  // time.
  ASSERT_TRUE(host_.pump().PumpWithClocksUntil(
      [&] { return host_.app().log().Count(callback) > 0; }, {&host_.clock()}));
  const RecordedCall call = *host_.app().log().Last(callback);

  // No baseline is needed, as the set-up posts to neither path. With code 35 refused twice there
  // are 3 posts; refused without end, 5 and no more; with code 18, a single one.
  EXPECT_EQ(requestsTo(path), c.posts);
  if (c.error_code) {
    ASSERT_TRUE(call.error.has_value());
    EXPECT_EQ(call.error->get_error_code(), *c.error_code);
    EXPECT_THAT(call.error->get_error_msg(), HasSubstr("post refused by the test"));
    // However many attempts were made, a change that ends in an error leaves no link behind.
    EXPECT_EQ(chainLength(), length);
  } else {
    ExpectSuccess(call);
    EXPECT_EQ(chainLength(), length + 1);
  }
}

// Codes 27 and 35 are retried and 18 is not. The host can tell the two failures apart: error 2
// after the last of five attempts, error 1 for a refusal that wasn't retried. The names become
// test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ServiceDeviceChangeRefusalTest,
    ::testing::Values(
        RefusalCase{"RevokeRetriedAfterALostRace", false, 27, 1, 2, std::nullopt},
        RefusalCase{"RevokeRetriedWhileTheServerIsBusy", false, 35, 2, 3, std::nullopt},
        RefusalCase{"RevokeGivesUpAfterFiveAttempts", false, 27, FakeChainStorage::kEveryPost, 5,
                    2},
        RefusalCase{"RevokePermanentRefusal", false, 18, 1, 1, 1},
        RefusalCase{"RenameRetriedAfterALostRace", true, 27, 1, 2, std::nullopt},
        RefusalCase{"RenameGivesUpAfterFiveAttempts", true, 35, FakeChainStorage::kEveryPost, 5, 2},
        RefusalCase{"RenamePermanentRefusal", true, 18, 1, 1, 1}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(ServiceDeviceChangeTest, RenamingTakesNamesOfOneTo256Bytes) {
  provisionService(true);
  const std::string invalid =
      "internal error during RenameDevice: device_rename: invalid device name";
  const struct {
    std::string name;
    std::optional<std::string> error;
  } cases[] = {
      {std::string(256, 'n'), std::nullopt},
      {std::string(257, 'n'), invalid},
      {"", invalid},
  };
  // The valid name goes first, so that the name read back at the end also shows that neither
  // refused one replaced it.
  for (const auto& c : cases) {
    // The length tells the cases apart better than 256 equal letters would.
    SCOPED_TRACE(c.name.size());
    const std::size_t length = chainLength();
    const RecordedCall call =
        host_.Answer("OnRenameDevice", [&] { host_.service().RenameDevice("rename", c.name); });
    if (c.error) {
      ExpectError(call, 1, *c.error);
      EXPECT_EQ(chainLength(), length);
    } else {
      ExpectSuccess(call);
      EXPECT_EQ(chainLength(), length + 1);
    }
  }
  std::string shown;
  onServiceWorker([&](const std::shared_ptr<Context>& ctx) {
    // Already on a worker, hence the overload that takes the context. The name comes from a
    // freshly loaded chain, not from what the request was given.
    const std::shared_ptr<const User> user = ownChain(ctx);
    shown = user->ToBasicUserDeviceInfo(ctx, user->DeviceEntry(ownId())).name;
  });
  EXPECT_EQ(shown, std::string(256, 'n'));
}

TEST_F(ServiceDeviceChangeTest, APUKRotationBoxesTheNewGenerationForEveryActiveDevice) {
  serviceRootsThenApprovesPhone();
  // Compared with the generation after the rotation, so the test doesn't depend on how many the
  // set-up makes.
  const std::uint32_t before = ownChain()->GetLatestPUKPublicHalf(false)->Generation();

  ExpectSuccess(host_.Answer("OnRotatePUK", [&] { host_.service().RotatePUK("rotate"); }));
  EXPECT_EQ(requestsTo("puk/rotate"), 1u);
  EXPECT_EQ(ownChain()->GetLatestPUKPublicHalf(false)->Generation(), before + 1);
  // The seed, and not just the public half, shows that the new generation was boxed for the phone
  // and that the phone could open it.
  const std::optional<PUK> phones = phone_.Load()->GetLatestPUKWithSeed(false);
  ASSERT_TRUE(phones.has_value());
  EXPECT_EQ(phones->Generation().generation(), before + 1);
}

// A device the service has not reviewed joined the chain: what would give
// the user a new key is refused until the host has had the service review
// the chain, and the host hears of the change first.
TEST_F(ServiceDeviceChangeTest, AnUnreviewedDeviceHoldsBackNewKeysAfterTheChangeNotice) {
  provisionService(true);
  addPhone();
  // Counts the phone's link, so the check at the end covers just the two refused requests.
  const std::size_t length = chainLength();
  const struct {
    const char* callback;
    std::function<void()> start;
    const char* message;
  } cases[] = {
      {"OnRotatePUK", [&] { host_.service().RotatePUK("change"); },
       "internal error during RotatePUK: puk_rotate: cannot rotate PUK when sigchain is unstable"},
      {"OnRevokeDevice", [&] { host_.service().RevokeDevice("change", {phone_.id()}); },
       "internal error during RevokeDevice: device_revoke: cannot rotate PUK when sigchain is "
       "unstable"},
  };
  // The service has seen the phone join, and the host has heard of it.
  ownChain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callback);
    // Cleared for each case: the notice has to come again with each refused request, though the
    // host heard of the phone before the loop.
    host_.app().log().Clear();
    // Revoking is held back by the same rule as rotating, because it gives the user a new key too;
    // only the prefix of the message differs.
    ExpectError(host_.Answer(c.callback, c.start), 20001, c.message);
    const std::vector<std::string> ops = callbacks();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "OnIdentityOrDeviceChanged"), 1);
    // Keeps `ops.end() - 2` below within the vector.
    ASSERT_GE(ops.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(ops.end() - 2, ops.end()),
                ElementsAre("OnIdentityOrDeviceChanged", c.callback));
  }
  EXPECT_EQ(chainLength(), length);
}

TEST_F(ServiceDeviceChangeTest, ARotatedDeviceKeyIsTheOneTheDeviceSignsInWithNextTime) {
  provisionService(true);
  // Good up to Uninit() only. After the second sign-in the provider is asked for again, as this
  // reference need not outlive the first.
  DeviceKeyProvider& provider = *host_.impl().GetDeviceKeyProvider();
  const jexobox::signing::PublicKey old_key = provider.GetDeviceKey().PublicSigningKey();

  ExpectSuccess(
      host_.Answer("OnRotateDeviceKey", [&] { host_.service().RotateDeviceKey("rotate"); }));
  const jexobox::signing::PublicKey new_key = provider.GetDeviceKey().PublicSigningKey();
  // Were the keys equal, the comparisons after the next sign-in would pass without any rotation.
  ASSERT_NE(new_key, old_key);

  // Signing out and in again makes the service take its key from what it stored, not from the
  // provider it just updated.
  host_.service().Uninit();
  ASSERT_TRUE(host_.InitAndSignIn());
  EXPECT_EQ(host_.impl().GetDeviceKeyProvider()->GetDeviceKey().PublicSigningKey(), new_key);
  EXPECT_EQ(ownChain()->GetDeviceSigningKey(ownId()), new_key);
}

// The service's device key rotated on the host's request, with a peer
// instance of the service's user and one of another user.
class ServiceDeviceKeyRotationTest : public ServiceDeviceChangeTest {
 protected:
  void SetUp() override {
    ServiceDeviceChangeTest::SetUp();
    // Only the peer of the service's own user is signed in. The service is signed in before it, by
    // the base class, and provisioned after it, so that there is a device on the chain whose key
    // can rotate.
    own_.SignIn(host_.server().Address(), ServiceTestHost::kAccessToken);
    provisionService(true);
  }

  // Returns a copy, so a key taken before a rotation still holds the old one afterwards.
  DeviceKey serviceKey() { return host_.impl().GetDeviceKeyProvider()->GetDeviceKey(); }
  RecordedCall rotate() {
    // Waiting for one answer more than before, and not for any, keeps an earlier rotation's answer
    // from being taken for this one's.
    const std::size_t before = host_.app().log().Count("OnRotateDeviceKey");
    host_.service().RotateDeviceKey("rotate");
    // Pumps through the pipe, so that the peers' frames move along with the host's callbacks.
    // ASSERT_TRUE can't be used here, as it needs a function that returns void.
    EXPECT_TRUE(
        pipe_.PumpUntil([&] { return host_.app().log().Count("OnRotateDeviceKey") > before; }));
    return *host_.app().log().Last("OnRotateDeviceKey");
  }
  std::vector<client::UpdateDeviceKeyRPCRequest> keyUpdatesTo(std::uint64_t peer) {
    return pipe_.RequestsTo<RpcType::UpdateDeviceKey, client::UpdateDeviceKeyRPCRequest>(peer);
  }

  static constexpr std::uint64_t kOwnPeer = 7;
  static constexpr std::uint64_t kOtherPeer = 8;
  // Has to stay above own_ and other_, which refer to peers it makes.
  testing::ServicePeerPipe pipe_{host_};
  testing::PeerInstance& own_ = pipe_.AddPeer(kOwnPeer, kUID, "hw-peer-7");
  testing::PeerInstance& other_ = pipe_.AddPeer(kOtherPeer, "bob", "hw-peer-8");
};

TEST_F(ServiceDeviceKeyRotationTest, TheNewKeyReachesTheChainTheKeyServerTheStoreAndOwnPeers) {
  const DeviceKey old_key = serviceKey();

  ExpectSuccess(rotate());
  const DeviceKey new_key = serviceKey();
  ASSERT_NE(new_key.PublicSigningKey(), old_key.PublicSigningKey());
  EXPECT_THAT(host_.Lines("Service", "RotateDeviceKey"),
              ElementsAre(HasSubstr("rotated successfully")));
  EXPECT_TRUE(host_.server().HasDevice(kUID, new_key.PublicSigningKey()));
  EXPECT_EQ(ownChain()->GetDeviceSigningKey(ownId()), new_key.PublicSigningKey());

  // The answer to the host doesn't wait for the peers, so the update may still be on its way.
  ASSERT_TRUE(pipe_.PumpUntil([&] { return !keyUpdatesTo(kOwnPeer).empty(); }));
  const std::vector<client::UpdateDeviceKeyRPCRequest> updates = keyUpdatesTo(kOwnPeer);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].uid(), kUID);
  // The peer gets the whole serialized key, not just its public half, which is why the other
  // user's peer must receive nothing and why the logs are searched below.
  EXPECT_EQ(updates[0].device_key(), bytesToProtoBytes(new_key.Serialize()));
  EXPECT_THAT(keyUpdatesTo(kOtherPeer), IsEmpty());

  // The service and the peer that received the key are the two that handled it, so both logs are
  // searched, for the old key's secrets as well as the new one's.
  const std::string logs = testing::JoinedLines({&host_.lines(), &own_.user.logger});
  for (const DeviceKey& key : {old_key, new_key}) {
    for (const std::string& secret : testing::DeviceKeySecrets(key)) {
      testing::ExpectNotLogged(logs, secret);
    }
  }
}

TEST_F(ServiceDeviceKeyRotationTest, AFailedRotationIsLoggedAndKeepsTheKey) {
  const DeviceKey old_key = serviceKey();
  host_.server().FailRequests("device/rotate",
                              testing::FakeKeyServer::Error(400, 10, "rotation refused"));

  const RecordedCall call = rotate();
  ASSERT_TRUE(call.error.has_value());
  EXPECT_THAT(call.error->get_error_msg(), HasSubstr("rotation refused"));
  // Lines are looked up by the name of the function that logged them. The failure is logged from a
  // lambda, whose name is `operator()`; the success line would stand under RotateDeviceKey.
  EXPECT_THAT(host_.Lines("Service", "operator()"),
              Contains(HasSubstr("unable to rotate device key: <error code:" +
                                 std::to_string(call.error->get_error_code()) + ">: ")));
  EXPECT_THAT(host_.Lines("Service", "RotateDeviceKey"), IsEmpty());
  // The service and the chain have to agree on the old key. Had just one of them changed, the
  // device would sign with a key the chain doesn't list.
  EXPECT_EQ(serviceKey().PublicSigningKey(), old_key.PublicSigningKey());
  EXPECT_EQ(ownChain()->GetDeviceSigningKey(ownId()), old_key.PublicSigningKey());
  EXPECT_THAT(keyUpdatesTo(kOwnPeer), IsEmpty());
}

// The service's first sign-in fails; a hostile peer then names the service's
// user (the request that once completed the service's context with a deaf
// inbox); the retried sign-in succeeds. When another device of the user
// joins the chain, the host is told.
class ServiceDeviceChangeAfterFailedSignInTest : public ServiceDeviceChangeTest {
 protected:
  // Replaces the base class's set-up without calling it, since that one demands that the first
  // sign-in succeed. What it serves and records is therefore repeated here.
  void SetUp() override {
    testing::ServeUnrootedUser(store_, kUID);
    host_.RecordLines();
    host_.Init();
    // Refuses the device key, so the first sign-in fails after Init() has gone through.
    host_.server().FailRequests("deviceKey",
                                testing::FakeKeyServer::Error(404, 3, "no such thing"));
    host_.SignIn();
    ASSERT_TRUE(host_.PumpUntilAnswers(1));
    ASSERT_FALSE(host_.app().InitAnswers()[0].success);
    host_.server().RestoreAnswers("deviceKey");
    (void)hostile_.NameUser(kUID);
    host_.SignIn();
    // Answers are counted from the start, so the second sign-in's is the second and stands at
    // index 1.
    ASSERT_TRUE(host_.PumpUntilAnswers(2));
    ASSERT_TRUE(host_.app().InitAnswers()[1].success) << host_.app().InitAnswers()[1].error;
  }

  // Declared before hostile_, which sends through it.
  testing::ServicePeerPipe pipe_{host_};
  testing::HostilePeer hostile_{pipe_, 8};
};

TEST_F(ServiceDeviceChangeAfterFailedSignInTest, TheRetriedSignInsHostHearsOfANewDevice) {
  provisionService(true);
  // Provisioning the service's own device may have told the host of a change already; the wait
  // below must count just the phone's.
  host_.app().log().Clear();
  addPhone();
  // The phone posts straight to the server, so the service learns of it by this load.
  ownChain();
  ASSERT_TRUE(
      host_.PumpUntil([&] { return host_.app().log().Count("OnIdentityOrDeviceChanged") > 0; },
                      std::chrono::seconds(5)))
      << "the host was never told that the phone joined";
}

}  // namespace
}  // namespace jexobase
