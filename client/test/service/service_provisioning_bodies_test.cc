/*
 * Runs the two provisioning operations of a signed-in service against a fake key server and checks
 * what the host is told, which links are posted and what is logged. The common fixture gives the
 * user one contact e-mail, and its helpers count posts, contact lookups and failed listings. Tests
 * therefore take a count, call an operation and compare the count afterwards. One derived fixture
 * adds a library clock, so that waits for answers that never come can be run out by hand. Another
 * runs both operations against a chain that knows this device's id under another key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "api/ensure_device_is_provisioned_result.h"
#include "core/chain_type.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "service/signed_in_service.h"
#include "sigchain/user.h"
#include "support/manual_clock.h"
#include "support/scoped_system_clock.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeKeyServer;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordedCall;
using testing::ServiceTestHost;
using ::testing::StartsWith;
using Result = EnsureDeviceIsProvisionedResult::Result;

const std::string kUID = ServiceTestHost::kUID;
// Compared for equality with the whole message, so a change of wording or punctuation in the
// service fails the mismatch tests.
const std::string kMismatch = "device is not properly provisioned. log back in to retry.";

// Callers pass a temporary answer, which lives only to the end of the statement. They copy the
// result or read a field at once, and must not keep the reference.
const EnsureDeviceIsProvisionedResult& ResultOf(const RecordedCall& answer) {
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The streamed text is evaluated only on failure, so an empty error is not
  // dereferenced.
  EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
  return answer.As<EnsureDeviceIsProvisionedResult>();
}

class ServiceProvisioningBodiesTest : public testing::SignedInServiceTest {
 protected:
  void SetUp() override {
    // An override does not run the base's SetUp by itself, so it is called here before host_ is
    // used.
    testing::SignedInServiceTest::SetUp();
    raradiver::v1::GetUserContactInfoResponse info;
    info.add_emails()->set_email("alice@server.example");
    host_.server().SetUserContactInfo(kUID, info);
  }

  std::size_t Posted() { return host_.server().PostedLinks().size(); }
  // Counts the lookups since the host started, so a single figure says little: tests compare one
  // taken before an operation with one taken after it.
  std::size_t ContactLookups() {
    // Held in a local so that begin and end come from the same vector.
    const std::vector<testing::KeyServerRequest> requests = host_.server().Requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const auto& request) { return request.path == "userContactInfo"; });
  }
  // Fails this one path and leaves the chain's paths working, so that a listing can fail while a
  // device add still succeeds.
  void FailContactLookups() {
    host_.server().FailRequests("userContactInfo", FakeKeyServer::Error(404, 3, "no contact"));
  }
  // Returns the matching lines whole, with their level letter in front, which is why the tests
  // match from "E Failed".
  std::vector<std::string> LoadFailures() {
    std::vector<std::string> failures;
    // "operator()" is the function name inside any lambda, so lines of other lambdas can share
    // this label. The text search picks out the ones wanted.
    for (const std::string& line : host_.Lines("Service", "operator()")) {
      if (line.find("Failed LoadIdentityAndDevices: ") != std::string::npos) {
        failures.push_back(line);
      }
    }
    return failures;
  }
};

TEST_F(ServiceProvisioningBodiesTest, TheFirstDeviceProvisionsTheRootThenTheHostIsAskedForABackup) {
  const RecordedCall answer = ProvisionFirstDevice();
  ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
  // The request for a backup key is not part of the answer, so the host is pumped further until it
  // turns up.
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.app().log().Count("NotifyNeedBackupKey") == 1; }));
  const std::vector<std::string> ops = host_.app().log().Ops();
  const auto answered = std::find(ops.begin(), ops.end(), "OnProvisionFirstDevice");
  ASSERT_NE(answered, ops.end());
  // The search starts at the answer, not at the front of the log. With the count of one above,
  // this proves that the request came after the answer.
  EXPECT_NE(std::find(answered, ops.end(), "NotifyNeedBackupKey"), ops.end());
  EXPECT_EQ(store_.Chain(ChainType::USER, kUID).size(), 1u);
  EXPECT_THAT(host_.Lines("Service", "ProvisionFirstDevice"),
              ElementsAre("D provisionCurrentDevice returned: JUST_PROVISIONED"));

  // Once more on the provisioned device: refused, and no new request for a
  // backup key.
  const RecordedCall again = ProvisionFirstDevice();
  ASSERT_TRUE(again.error.has_value());
  EXPECT_EQ(again.error->get_error_code(), 2003);
  EXPECT_EQ(again.error->get_error_msg(),
            "internal error during ProvisionFirstDevice: Current device is already provisioned");
  // Gives a wrongly queued second request the chance to arrive. Without these turns the count
  // could still be 1 merely because nothing had been delivered.
  host_.pump().Pump(3);
  EXPECT_EQ(host_.app().log().Count("NotifyNeedBackupKey"), 1u);
  EXPECT_EQ(store_.Chain(ChainType::USER, kUID).size(), 1u);
}

TEST_F(ServiceProvisioningBodiesTest, AProvisionedDeviceIsLeftAsItIsAndLoadsNothing) {
  ASSERT_FALSE(ProvisionFirstDevice().error.has_value());
  // Taken after the first provisioning, which posts a link itself, so that only what the second
  // operation does is compared.
  const std::size_t posted = Posted();
  const std::size_t contact_lookups = ContactLookups();

  const EnsureDeviceIsProvisionedResult result = ResultOf(EnsureDeviceIsProvisioned());
  EXPECT_EQ(result.result, Result::ALREADY_PROVISIONED);
  // The server does have an e-mail to list, so the false flag and the empty list show that no
  // listing was made, not that it found nothing.
  EXPECT_FALSE(result.identity_and_devices_loaded);
  EXPECT_TRUE(result.identity_and_devices.emails.empty());
  EXPECT_EQ(Posted(), posted);
  EXPECT_EQ(ContactLookups(), contact_lookups);
}

TEST_F(ServiceProvisioningBodiesTest, WithoutAChainNoIdentityIsTrustedAndTheServersIsListed) {
  const EnsureDeviceIsProvisionedResult result = ResultOf(EnsureDeviceIsProvisioned());
  EXPECT_EQ(result.result, Result::NO_TRUSTED_IDENTITY);
  EXPECT_TRUE(result.identity_and_devices_loaded);
  EXPECT_THAT(result.identity_and_devices.emails,
              ElementsAre(Field(&IdentityEmail::value, "alice@server.example")));
  EXPECT_EQ(Posted(), 0u);
}

// Without a chain the listing's failure becomes the operation's error. After a successful add,
// tested further down, the same failure is only logged.
TEST_F(ServiceProvisioningBodiesTest, WithoutAChainAFailingListingFailsTheOperation) {
  FailContactLookups();
  const RecordedCall answer = EnsureDeviceIsProvisioned();
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_THAT(answer.error->get_error_msg(),
              StartsWith("internal error during EnsureDeviceIsProvisioned: "));
  EXPECT_THAT(LoadFailures(), ElementsAre(StartsWith("E Failed LoadIdentityAndDevices: ")));
  EXPECT_EQ(Posted(), 0u);
}

TEST_F(ServiceProvisioningBodiesTest, ADeviceMissingFromTheChainAddsItselfWithOneLink) {
  PostLaptopRoot();
  // Taken after the laptop's root, so the one link more is this device's own add, whether or not
  // that root was counted.
  const std::size_t posted = Posted();

  const EnsureDeviceIsProvisionedResult result = ResultOf(EnsureDeviceIsProvisioned());
  EXPECT_EQ(result.result, Result::JUST_PROVISIONED);
  EXPECT_EQ(Posted(), posted + 1);
  EXPECT_EQ(host_.server().PostedLinks().back().first, "device/add");
  ASSERT_TRUE(result.identity_and_devices_loaded);
  EXPECT_TRUE(result.identity_and_devices.has_current_device);
  // The list holds the laptop alone: the current device is reported by has_current_device and does
  // not appear among the others.
  EXPECT_THAT(result.identity_and_devices.devices,
              ElementsAre(Field(&BasicUserDeviceInfo::device_id, Laptop().id())));
  EXPECT_THAT(LoadFailures(), IsEmpty());
}

TEST_F(ServiceProvisioningBodiesTest, AFailingListingAfterTheAddLeavesTheDeviceAdded) {
  PostLaptopRoot();
  FailContactLookups();

  const EnsureDeviceIsProvisionedResult result = ResultOf(EnsureDeviceIsProvisioned());
  EXPECT_EQ(result.result, Result::JUST_PROVISIONED);
  EXPECT_FALSE(result.identity_and_devices_loaded);
  EXPECT_FALSE(result.identity_and_devices.has_current_device);
  // The laptop's root and this device's add: a failed listing does not undo the link already
  // posted.
  EXPECT_EQ(store_.Chain(ChainType::USER, kUID).size(), 2u);
  EXPECT_THAT(LoadFailures(), ElementsAre(StartsWith("E Failed LoadIdentityAndDevices: ")));
}

TEST_F(ServiceProvisioningBodiesTest, ALostRaceIsRetriedOnTheReloadedChain) {
  PostLaptopRoot();
  // Refuses a single post, so the first add fails and the next can pass.
  store_.RefusePosts(testing::FakeChainStorage::kNotNextLinkCode, 1);

  EXPECT_EQ(ResultOf(EnsureDeviceIsProvisioned()).result, Result::JUST_PROVISIONED);
  // Two adds were received, but the chain is 2 long with the laptop's root: the refused one left
  // no link.
  EXPECT_EQ(host_.server().Chains().post_device_add.Received().size(), 2u);
  EXPECT_EQ(store_.Chain(ChainType::USER, kUID).size(), 2u);
}

// The library's own clock, made before the host and gone after it: the
// limits of the waits for the host's answers run on it.
struct LibraryTime {
  // As a member of the test class this would be built after the base classes, and so after host_.
  // In a base listed first it is built before them and destroyed last.
  testing::ScopedSystemClock library_time_;
};

// Rows whose host leaves requests unanswered, on a library clock they move.
class ServiceUnansweredProvisioningTest : private LibraryTime,
                                          public ServiceProvisioningBodiesTest {
 protected:
  testing::ManualClock& libraryClock() { return library_time_.clock(); }
};

// A first device's root refused outright, and the chain load that tells
// whether a link of it landed all the same left unanswered: once that
// exchange's bound passes the host hears the refusal, and the record's mark stays, as
// after a load that failed. A chain then served empty is refused.
TEST_F(ServiceUnansweredProvisioningTest, ARefusedRootsChainLoadLeftUnansweredEndsAndKeepsTheMark) {
  host_.UseManualClock();
  FakeKeyServer& server = host_.server();
  server.FailRequests("user/root", FakeKeyServer::Error(403, 9, "refused"));
  server.HoldAnswers("sigchain");
  const std::size_t answers = host_.app().log().Count("OnProvisionFirstDevice");
  host_.service().ProvisionFirstDevice("first-1");
  // The loads that find no chain are answered; the one after the refusal
  // is not.
  const auto rootSent = [&] {
    const std::vector<testing::KeyServerRequest> requests = server.Requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const auto& request) { return request.path == "user/root"; });
  };
  // Each round waits for the root to go out or for a chain load to be held, and releases only in
  // the second case. Once the root is sent nothing more is released, so the load held next is the
  // one that follows the refusal.
  while (!rootSent()) {
    ASSERT_TRUE(host_.PumpUntil([&] { return rootSent() || !server.HeldRequestIDs().empty(); }));
    if (!rootSent()) server.ReleaseHeld();
  }
  ASSERT_TRUE(host_.PumpUntil([&] { return !server.HeldRequestIDs().empty(); }));
  // Moves the host's clock and the library's together, since the library's limits run on its own
  // clock and would not pass if only the host's moved.
  EXPECT_TRUE(host_.pump().PumpWithClocksUntil(
      [&] { return host_.app().log().Count("OnProvisionFirstDevice") == answers + 1; },
      {&host_.clock(), &libraryClock()}, std::chrono::minutes(2)))
      << "the host never heard of the refused root";
  // Holding is switched off before the release, or the chain loads of the next operation would be
  // held again.
  server.HoldAnswers("sigchain", false);
  server.ReleaseHeld();
  server.RestoreAnswers("user/root");
  EXPECT_EQ(store_.Chain(ChainType::USER, kUID).size(), 0u);

  // The chain is as empty as for a new device, which would get NO_TRUSTED_IDENTITY. The error here
  // comes from the mark kept in the key record.
  const RecordedCall provisioned = EnsureDeviceIsProvisioned();
  ASSERT_TRUE(provisioned.error.has_value());
  EXPECT_THAT(provisioned.error->get_error_msg(),
              HasSubstr("yet this device's key record shows it on the chain"));
}

// A host that answers no request at all: the provisioning ends, once the
// bound of the exchange under way passes, in an error that says it timed
// out, and posts nothing.
TEST_F(ServiceUnansweredProvisioningTest, AProvisioningTheHostLeavesUnansweredEndsInItsTimeOut) {
  host_.UseManualClock();
  host_.web().LeaveUnanswered();
  const std::size_t answers = host_.app().log().Count("OnProvisionFirstDevice");
  host_.service().ProvisionFirstDevice("first-1");
  ASSERT_TRUE(host_.pump().PumpWithClocksUntil(
      [&] { return host_.app().log().Count("OnProvisionFirstDevice") == answers + 1; },
      {&host_.clock(), &libraryClock()}, std::chrono::minutes(2)))
      << "the host never heard how the provisioning ended";
  const std::optional<RecordedCall> answer = host_.app().log().Last("OnProvisionFirstDevice");
  ASSERT_TRUE(answer && answer->error.has_value());
  EXPECT_THAT(answer->error->get_error_msg(), HasSubstr("did not resolve before timeout"));
  EXPECT_EQ(Posted(), 0u);
  // The request given up on was also cancelled at the host, not just forgotten.
  EXPECT_FALSE(host_.web().CanceledIDs().empty());
}

// Each operation on a device that the chain knows otherwise (another
// device rooted it under this device's id).
class ServiceProvisioningBodiesMismatchTest : public ServiceProvisioningBodiesTest,
                                              public ::testing::WithParamInterface<const char*> {
 protected:
  // The parameter is a char pointer, so it is made a string to compare the text and not the
  // address.
  RecordedCall Call() {
    return std::string(GetParam()) == "ProvisionFirstDevice" ? ProvisionFirstDevice()
                                                             : EnsureDeviceIsProvisioned();
  }
};

TEST_P(ServiceProvisioningBodiesMismatchTest, LogsOutBeforeAnsweringThatTheDeviceMustSignInAgain) {
  // Must come before the root is posted, so that the root carries this device's id with the
  // laptop's key.
  Laptop().env().gctx().setJBDeviceID(OwnId());
  PostLaptopRoot();
  const std::size_t posted = Posted();

  // The handlers run on the worker, before the answer is queued.
  const RecordedCall answer = Call();
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 1);
  EXPECT_EQ(answer.error->get_error_msg(), kMismatch);
  EXPECT_EQ(logouts_, 1);
  EXPECT_EQ(Posted(), posted);
  EXPECT_EQ(host_.app().log().Count("NotifyNeedBackupKey"), 0u);
}

// The operation's name serves as parameter and as test name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, ServiceProvisioningBodiesMismatchTest,
                         ::testing::Values("EnsureDeviceIsProvisioned", "ProvisionFirstDevice"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace jexobase
