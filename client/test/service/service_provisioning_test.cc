/*
 * Tests the service's inner provisioning steps: provisioning the current device, asking whether it
 * is provisioned, checking an access loss and dismissing the inbox. The fixture signs in a user
 * with an empty chain and counts logouts through a registered handler. Its helpers start a step,
 * pump the host until a new answer is in the app's log and return that answer. A second device of
 * the same user, made on demand, writes the links that put the service's device in the state
 * wanted. The parameterised fixture arranges three such states that must end in a logout and a new
 * sign-in.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/access_loss_warning.h"
#include "core/chain_type.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/global_context.h"
#include "service/service.h"
#include "service/service_run_async.h"
#include "service/service_tasks.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "support/chain_device.h"
#include "support/for_object.h"
#include "support/forged_side_chains.h"
#include "support/post_user_root.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::ChainDevice;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeChainStorage;
using testing::ForgedSideChains;
using testing::ForObject;
using ::testing::HasSubstr;
using testing::RecordedCall;
using testing::ServiceTestHost;
using Result = EnsureDeviceIsProvisionedResult::Result;

const std::string kUID = ServiceTestHost::kUID;
const std::string kMismatch = "device is not properly provisioned. log back in to retry.";

// The signed-in service of a user whose e-mail chain the key server serves
// (every load of the own user verifies it) and who has no user chain yet.
class ServiceProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ForgedSideChains sides = testing::MakeForgedSideChains(kUID);
    store_.PutChain(ChainType::EMAIL, ForgedSideChains::kEmail, sides.email);
    store_.AssignSideChains(kUID, {"", "", ForgedSideChains::kEmail});
    // Stored as an empty chain before sign-in, so the chain sizes in the tests count from zero.
    store_.PutChain(ChainType::USER, kUID, {});
    host_.RecordLines();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a host
    // that is not signed in.
    ASSERT_TRUE(host_.InitAndSignIn());
    host_.impl().GCtx()->RegisterOnLogoutAndDeprovisionHandler("0-test", [this] { ++logouts_; });
  }

  // provisionCurrentDevice on a service worker, as the operations run it.
  RecordedCall provision(bool provision_root) {
    // Earlier calls in the same test leave answers in the log, so the wait is for the count to
    // grow past this one.
    const std::size_t before = host_.app().log().Count("OnEnsureDeviceIsProvisioned");
    Service& service = host_.impl();
    ForObject(service.lifecycle(), [&service, provision_root] {
      service.runAsync<EnsureDeviceIsProvisionedResult, OnEnsureDeviceIsProvisionedTask>(
          "p", "provision",
          [&service, provision_root](const std::shared_ptr<Context>& ctx)
              -> ErrorOrResult<EnsureDeviceIsProvisionedResult, ErrorDesc> {
            const auto result = service.provisionCurrentDevice(ctx, provision_root);
            if (!result.is_result()) return result.get_error();
            // Only the result is filled in and the listing keeps its defaults, so tests that use
            // this helper read nothing else.
            EnsureDeviceIsProvisionedResult out;
            out.result = result.get_result();
            return out;
          });
    });
    EXPECT_TRUE(host_.PumpUntil(
        [&] { return host_.app().log().Count("OnEnsureDeviceIsProvisioned") > before; }));
    // The count has just grown, so the last entry is the answer to this call.
    return *host_.app().log().Last("OnEnsureDeviceIsProvisioned");
  }
  static Result resultOf(const RecordedCall& answer) {
    EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
    return answer.As<EnsureDeviceIsProvisionedResult>().result;
  }

  RecordedCall deviceIsProvisioned() {
    const std::size_t before = host_.app().log().Count("OnDeviceIsProvisioned");
    host_.service().DeviceIsProvisioned("d");
    EXPECT_TRUE(
        host_.PumpUntil([&] { return host_.app().log().Count("OnDeviceIsProvisioned") > before; }));
    return *host_.app().log().Last("OnDeviceIsProvisioned");
  }

  // Links are numbered from 1 without gaps, so after a full dismissal this equals the chain's
  // length.
  std::uint64_t dismissedUpTo() {
    return host_.impl().GCtx()->GetSigchainInbox()->GetMaxSeqnoDismissed(host_.WorkerCtx());
  }
  DeviceKey ownKey() { return host_.impl().GetDeviceKeyProvider()->GetDeviceKey(); }
  JBDeviceID ownId() { return host_.impl().GetJBDeviceID(); }

  // Another device of the user, with its own id and key unless changed.
  ChainDevice& otherDevice() {
    if (!other_) other_ = std::make_unique<ChainDevice>(host_.server(), kUID, 0x02);
    return *other_;
  }
  void postOtherRoot() {
    testing::PostUserRoot(store_, otherDevice().env().gctx(), otherDevice().ctx(), "phone");
  }

  // Must be declared before store_, which is initialised from it, and before other_, which is
  // built on its server and so is destroyed first.
  ServiceTestHost host_;
  FakeChainStorage& store_ = host_.server().StoreChains();
  std::unique_ptr<ChainDevice> other_;
  int logouts_ = 0;
};

TEST_F(ServiceProvisioningTest, WithoutAChainTheDeviceIsNotProvisionedAndNoIdentityIsTrusted) {
  const RecordedCall provisioned = deviceIsProvisioned();
  ASSERT_FALSE(provisioned.error.has_value()) << provisioned.error->printf();
  EXPECT_FALSE(provisioned.As<bool>());

  // Told not to post a root, the device has no chain to join, so it stops without posting.
  EXPECT_EQ(resultOf(provision(false)), Result::NO_TRUSTED_IDENTITY);
  EXPECT_TRUE(host_.server().PostedLinks().empty());
  EXPECT_THAT(host_.Lines("Service", "deviceIsProvisioned"),
              Contains(HasSubstr(kUID + " has no sigchain")));
}

TEST_F(ServiceProvisioningTest, TheFirstDeviceProvisionsTheRootAndDismissesItFromTheInbox) {
  EXPECT_EQ(resultOf(provision(true)), Result::JUST_PROVISIONED);
  ASSERT_EQ(store_.Chain(ChainType::USER, kUID).size(), 1u);
  // The root is link 1, and the device that posted it is not left with it as news in the inbox.
  EXPECT_EQ(dismissedUpTo(), 1u);

  const RecordedCall provisioned = deviceIsProvisioned();
  ASSERT_FALSE(provisioned.error.has_value()) << provisioned.error->printf();
  EXPECT_TRUE(provisioned.As<bool>());
  // Provisioned already: nothing more is posted.
  const std::size_t posted = host_.server().PostedLinks().size();
  // The flag is false here, but with the device on the chain the answer no longer depends on
  // posting.
  EXPECT_EQ(resultOf(provision(false)), Result::ALREADY_PROVISIONED);
  EXPECT_EQ(host_.server().PostedLinks().size(), posted);
  EXPECT_EQ(logouts_, 0);
}

TEST_F(ServiceProvisioningTest, ADeviceMissingFromTheChainAddsItselfAfterTheTail) {
  postOtherRoot();
  // One root and six renames make 7 links, so the device's add becomes link 8. The user is loaded
  // anew each round to build on the link before.
  for (int i = 1; i <= 6; ++i) {
    otherDevice().Load()->PostDeviceRename(otherDevice().ctx(), "phone-" + std::to_string(i));
  }
  ASSERT_EQ(store_.Chain(ChainType::USER, kUID).size(), 7u);
  const std::size_t posted = host_.server().PostedLinks().size();

  EXPECT_EQ(resultOf(provision(false)), Result::JUST_PROVISIONED);
  EXPECT_EQ(host_.server().PostedLinks().size(), posted + 1);
  EXPECT_EQ(store_.Chain(ChainType::USER, kUID).size(), 8u);
  EXPECT_EQ(dismissedUpTo(), 8u);
  // A single line with seqno 8: the inbox is dismissed once up to the tail, not link by link.
  EXPECT_THAT(host_.Lines("Service", "dismissSigchainInbox"),
              ElementsAre(HasSubstr("Dismissing inbox seqno=8")));
  EXPECT_TRUE(deviceIsProvisioned().As<bool>());
}

TEST_F(ServiceProvisioningTest, ARootLostToAnotherDeviceIsFollowedByADeviceAdd) {
  store_.ProvisionAtOnce(kUID);
  postOtherRoot();

  // Asks for a root although the other device has one. The attempt fails, the device adds itself
  // instead, and the chain ends with two links: the other's root and this add.
  EXPECT_EQ(resultOf(provision(true)), Result::JUST_PROVISIONED);
  const auto chain = store_.Chain(ChainType::USER, kUID);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(dismissedUpTo(), 2u);
  EXPECT_THAT(host_.Lines("Service", "provisionCurrentDevice"),
              Contains(HasSubstr("Failed to provision root, will continue and try to post "
                                 "DeviceAdd")));
  EXPECT_TRUE(deviceIsProvisioned().As<bool>());
}

TEST_F(ServiceProvisioningTest, AMismatchAnsweredToTheHostLogsOutAndDeprovisions) {
  // Set before the root is posted, since the root records the id the other device has at that
  // moment.
  otherDevice().env().gctx().setJBDeviceID(ownId());
  postOtherRoot();

  // Merely asking is enough to log out. An empty chain gives a plain false, while a chain that
  // contradicts this device gives an error.
  const RecordedCall answer = deviceIsProvisioned();
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 1);
  EXPECT_EQ(answer.error->get_error_msg(), kMismatch);
  EXPECT_EQ(logouts_, 1);
}

// Declared ahead because MismatchCase points to a member of this class, while the class needs
// MismatchCase complete for its base.
class ServiceProvisioningMismatchTest;

// The three ways a chain can know this device otherwise than it knows
// itself, the line that names each, and how often the user is logged out
// (loading a chain that revokes this device logs out by itself first).
struct MismatchCase {
  const char* name;
  void (ServiceProvisioningMismatchTest::*arrange)();
  const char* line;
  int logouts;
};
// Lets the test library print a failing row by its name instead of its raw bytes.
void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

// The arranging methods are public because the table below, outside the class, takes their
// addresses.
class ServiceProvisioningMismatchTest : public ServiceProvisioningTest,
                                        public ::testing::WithParamInterface<MismatchCase> {
 public:
  // Puts this device's id on the chain with the other device's key.
  void useOwnId() {
    otherDevice().env().gctx().setJBDeviceID(ownId());
    postOtherRoot();
  }
  // The reverse: this device's key on the chain under the other device's id.
  void useOwnKey() {
    otherDevice().UseKey(ownKey());
    postOtherRoot();
  }
  // The service's own device on the chain, revoked by the other device as
  // it reviews the chain.
  void addOwnDeviceAndHaveItRevoked() {
    // The reviewing device needs the per-user key seeds it boxed for itself.
    store_.SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true});
    postOtherRoot();
    // The device must first be on the chain as an active one, or there would be nothing for the
    // other device to revoke.
    ASSERT_EQ(resultOf(provision(false)), Result::JUST_PROVISIONED);
    otherDevice().Load()->PostDeviceApprove(otherDevice().ctx(), {ownId()});
  }
};

TEST_P(ServiceProvisioningMismatchTest, LogsOutDeprovisionsAndAsksForANewSignIn) {
  (this->*GetParam().arrange)();
  // Taken after the arrangement, because the revoked case posts links of its own while it is set
  // up.
  const std::size_t posted = host_.server().PostedLinks().size();

  const RecordedCall answer = provision(false);
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 1);
  EXPECT_EQ(answer.error->get_error_msg(), kMismatch);
  EXPECT_EQ(logouts_, GetParam().logouts);
  EXPECT_EQ(host_.server().PostedLinks().size(), posted);
  // Code and message are the same for the three cases, so only the logged line tells which check
  // found the mismatch.
  EXPECT_THAT(host_.Lines("Service", "deviceIsProvisioned"), Contains(HasSubstr(GetParam().line)));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ServiceProvisioningMismatchTest,
    ::testing::Values(MismatchCase{"SameIdOtherKey", &ServiceProvisioningMismatchTest::useOwnId,
                                   "device key mismatch on the sigchain : device_id:", 1},
                      MismatchCase{"SameKeyOtherId", &ServiceProvisioningMismatchTest::useOwnKey,
                                   "device id mismatch on the sigchain, device_pub_key: ", 1},
                      MismatchCase{
                          "RevokedDevice",
                          &ServiceProvisioningMismatchTest::addOwnDeviceAndHaveItRevoked,
                          "device not listed as active on the sigchain, reporting mismatch", 2}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) { return info.param.name; });

TEST_F(ServiceProvisioningTest, AnAccessLossMustBeAcknowledgedForTheCurrentChain) {
  struct Case {
    const char* what;
    // Absent means nothing is lost. Zero is a loss like any other and still needs acknowledging,
    // so presence must be tested, not the value.
    std::optional<std::uint64_t> loss;
    bool acknowledged;
    std::uint64_t acknowledged_seqno;
    std::optional<AccessLossWarning> warning;
  };
  constexpr std::uint64_t kCurrent = 5;
  // With the chain at 5, an acknowledgement given for 4 is refused and the warning names 5; one
  // given for 5 passes. A loss of 0 is reported as 0, the other one as 255.
  const std::vector<Case> cases = {
      {"no loss", std::nullopt, false, 0, std::nullopt},
      {"unacknowledged", 1700000000, false, 0, AccessLossWarning{255, kCurrent}},
      {"nothing survives, unacknowledged", 0, false, 0, AccessLossWarning{0, kCurrent}},
      {"acknowledged for an older chain", 1700000000, true, 4, AccessLossWarning{255, kCurrent}},
      {"acknowledged for this chain", 1700000000, true, kCurrent, std::nullopt},
  };
  const std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the warnings of the rows before, so the count below belongs to this row alone.
    host_.app().log().Clear();
    const auto check = [&] {
      host_.impl().checkAccessLoss(ctx, "revoke-1", c.loss, c.acknowledged, c.acknowledged_seqno,
                                   kCurrent);
    };
    if (c.warning) {
      try {
        check();
        // Reached only if the check returned normally. An exception of another type is not caught
        // here and fails the test too.
        ADD_FAILURE() << "no refusal";
      } catch (const ClientException& e) {
        EXPECT_EQ(e.get_error_code(), 20006);
        EXPECT_EQ(e.get_error_msg(),
                  "checkAccessLoss: Revoking these devices would cause permanent data loss and "
                  "requires acknowledgement.");
      }
    } else {
      EXPECT_NO_THROW(check());
    }
    // The warning reaches the host through its queue, apart from the exception. In rows that
    // expect none, the turns let a wrong one show itself.
    host_.pump().Pump(2);
    const std::vector<RecordedCall> warnings = host_.app().log().Calls("OnAccessLossWarning");
    // Fatal on purpose: warnings[0] is read below and must exist.
    ASSERT_EQ(warnings.size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_THAT(warnings[0].ids, ElementsAre("revoke-1"));
      EXPECT_EQ(warnings[0].As<AccessLossWarning>().access_loss, c.warning->access_loss);
      EXPECT_EQ(warnings[0].As<AccessLossWarning>().seqno, c.warning->seqno);
    }
  }
}

TEST(ServiceProvisioningInboxTest, DismissingWithoutASignedInUserThrows) {
  ServiceTestHost host;
  // Init without signing in, which is why this test makes its own host: the fixture above signs in
  // during set-up.
  host.Init();
  EXPECT_ANY_THROW(
      host.impl().dismissSigchainInbox(Context::NewWorkerThreadContext(Context::JB_SERVICE), 1));
}

}  // namespace
}  // namespace jexobase
