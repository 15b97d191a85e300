// The host's way back from a side chain the key server restarted from a new
// root over the tail this device stored: the own user's loads refuse it,
// naming the chain, the tail and the root; the host acknowledges that tail
// and root through IService, and the next load takes the restarted chain.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/chain_type.h"
#include "core/error_or_result.h"
#include "core/hex.h"
#include "runtime/acknowledged_restarts.h"
#include "runtime/global_context.h"
#include "service/service.h"
#include "support/acknowledgement_offers.h"
#include "support/before_host_call.h"
#include "support/fake_chain_storage.h"
#include "support/forged_side_chains.h"
#include "support/long_run_rounds.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"
#include "support/unrooted_user.h"

namespace jexobase {
namespace {

using ::testing::AllOf;
using testing::ForgedSideChains;
using ::testing::HasSubstr;
using testing::RecordedCall;
using testing::ServiceTestHost;

const std::string kUID = ServiceTestHost::kUID;

class ServiceRestartedChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ServeUnrootedUser(store_, kUID);
    ASSERT_TRUE(host_.InitAndSignIn());
    const RecordedCall rooted = host_.Answer("OnProvisionFirstDevice",
                                             [&] { host_.service().ProvisionFirstDevice("root"); });
    ASSERT_FALSE(rooted.error.has_value()) << rooted.error->printf();
    ASSERT_FALSE(ListingError().has_value());
    // The key server restarts the e-mail chain from a new root.
    store_.PutChain(ChainType::EMAIL, ForgedSideChains::kEmail,
                    testing::ForgeEmailChain(ForgedSideChains::kEmail, kUID, 1));
  }

  // The own user's listing after an answer the service cannot parse, which
  // makes it load the user from scratch; its error, if any.
  std::optional<std::string> ListingError() {
    host_.server().FailNextRequests("sigchain",
                                    testing::FakeHTTPAnswer::Status(200, std::string(1, '\0')), 1);
    const RecordedCall answer = host_.Answer(
        "OnGetIdentityAndDevices", [&] { host_.service().GetIdentityAndDevices("list"); });
    if (!answer.error) return std::nullopt;
    return answer.error->printf();
  }
  std::optional<std::string> Acknowledge(const std::string& chain,
                                         const testing::OfferedAcknowledgement& offer) {
    const ErrorOrResult<std::nullptr_t> answer =
        host_.service().AcknowledgeRestartedChain(UserID(kUID), chain, offer.tail, offer.root);
    if (answer.is_result()) return std::nullopt;
    return answer.get_error().printf();
  }
  // The stored tail and root the refusal offers, as the host reads them.
  static testing::OfferedAcknowledgement OfferedBy(const std::string& refusal) {
    const std::optional<testing::OfferedAcknowledgement> offered = testing::OfferIn(refusal);
    EXPECT_NE(offered, std::nullopt) << refusal;
    return offered.value_or(testing::OfferedAcknowledgement{});
  }

  ServiceTestHost host_;
  testing::FakeChainStorage& store_ = host_.server().StoreChains();
};

TEST_F(ServiceRestartedChainTest,
       TheHostAcknowledgesTheStoredTailTheRefusalNamesAndTheNextLoadTakesIt) {
  const std::optional<std::string> refused = ListingError();
  ASSERT_TRUE(refused.has_value());
  EXPECT_THAT(*refused, AllOf(HasSubstr("not found on current chain: EMAIL"),
                              HasSubstr("AcknowledgeRestartedChain")));
  const testing::OfferedAcknowledgement offered = OfferedBy(*refused);
  const std::string& tail = offered.tail;
  EXPECT_THAT(ListingError(), ::testing::Optional(*refused));

  // What names another chain is refused at once; another tail is taken and
  // lets nothing through.
  const struct {
    const char* name;
    std::string chain;
    std::string tail;
    bool refused_at_once;
  } others[] = {
      {"TheUserChain", "USER", tail, true},
      {"AChainNoKeyServerRestarts", "MEMBERSHIP", tail, true},
      {"AnotherTail", "EMAIL", std::string(tail.size(), '0'), false},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    const std::optional<std::string> answer = Acknowledge(other.chain, {other.tail, offered.root});
    if (other.refused_at_once) {
      EXPECT_THAT(answer, ::testing::Optional(HasSubstr("nothing acknowledged")));
    } else {
      EXPECT_EQ(answer, std::nullopt);
    }
    EXPECT_THAT(ListingError(), ::testing::Optional(*refused));
  }

  EXPECT_EQ(Acknowledge("EMAIL", offered), std::nullopt);
  EXPECT_EQ(ListingError(), std::nullopt);
  EXPECT_EQ(ListingError(), std::nullopt);
}

// An acknowledgement lasts as long as the service's context: after Uninit
// the call is refused, and once the service runs again the load refuses
// naming the same tail until the host acknowledges it anew.
TEST_F(ServiceRestartedChainTest, AnAcknowledgementDoesNotOutliveTheServicesRun) {
  const std::optional<std::string> refused = ListingError();
  ASSERT_TRUE(refused.has_value());
  const testing::OfferedAcknowledgement offered = OfferedBy(*refused);
  ASSERT_EQ(Acknowledge("EMAIL", offered), std::nullopt);
  host_.service().Uninit();
  EXPECT_NE(Acknowledge("EMAIL", offered), std::nullopt);

  ASSERT_TRUE(host_.InitAndSignIn());
  EXPECT_THAT(ListingError(), ::testing::Optional(*refused));
  EXPECT_EQ(Acknowledge("EMAIL", offered), std::nullopt);
  EXPECT_EQ(ListingError(), std::nullopt);
}

// The host acknowledges from inside a host call the load makes (its
// key-server request), on another host thread or on a library thread: the
// call answers at once, and the load under way takes the restart.
TEST_F(ServiceRestartedChainTest, AnAcknowledgementFromInsideTheLoadsHostCallTakes) {
  const struct {
    const char* name;
    void (*on)(const std::function<void()>&);
  } kThreads[] = {
      {"AnotherHostThread", testing::OnAnotherThread},
      {"ALibraryThread", testing::OnALibraryThread},
  };
  std::uint8_t restarts = 1;
  for (const auto& thread : kThreads) {
    SCOPED_TRACE(thread.name);
    const std::optional<std::string> refused = ListingError();
    ASSERT_TRUE(refused.has_value());
    const testing::OfferedAcknowledgement offered = OfferedBy(*refused);
    std::optional<std::string> answer = "no acknowledgement made";
    const testing::BeforeHostCall before(testing::BeforeHostCall::Thread::kThisOne, nullptr, [&] {
      thread.on([&] { answer = Acknowledge("EMAIL", offered); });
    });
    EXPECT_EQ(ListingError(), std::nullopt);
    EXPECT_TRUE(before.Landed());
    EXPECT_EQ(answer, std::nullopt);
    store_.PutChain(ChainType::EMAIL, ForgedSideChains::kEmail,
                    testing::ForgeEmailChain(ForgedSideChains::kEmail, kUID, ++restarts));
  }
}

// Rounds of a restart the host acknowledges and the own load takes, settled
// in the service's database, each in a service run of its own and then
// again within one run, N then 4N: each costs the host one refusal and one
// acknowledgement, and the threads, file descriptors, files and the
// acknowledgements held come back to where the first round left them.
TEST_F(ServiceRestartedChainTest, RoundsOfAcknowledgedRestartsGiveBackWhatTheFirstLeft) {
  for (const bool restarts_the_service : {true, false}) {
    SCOPED_TRACE(restarts_the_service ? "EachInARunOfItsOwn" : "WithinOneRun");
    std::uint8_t root = 1;
    const auto round = [&](std::size_t) {
      store_.PutChain(ChainType::EMAIL, ForgedSideChains::kEmail,
                      testing::ForgeEmailChain(ForgedSideChains::kEmail, kUID, root++));
      const std::optional<std::string> refused = ListingError();
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(Acknowledge("EMAIL", OfferedBy(*refused)), std::nullopt);
      EXPECT_EQ(ListingError(), std::nullopt);
      if (restarts_the_service) {
        host_.service().Uninit();
        ASSERT_TRUE(host_.InitAndSignIn());
      }
    };
    round(0);
    const auto files = [&] {
      std::size_t count = 0;
      for ([[maybe_unused]] const auto& entry :
           std::filesystem::recursive_directory_iterator(host_.cache_dir())) {
        ++count;
      }
      return count;
    };
    const auto held = [&] {
      return host_.impl().GetGCtx()->RestartsAcknowledged().HeldBytesForTests();
    };
    const std::size_t first_files = files();
    const std::size_t first_held = held();
    const std::size_t descriptors = testing::OpenDescriptorCount();
    const std::size_t threads = testing::ThreadCount();
    testing::RunNThen4NRounds(2, round, [&](std::size_t) {
      EXPECT_EQ(files(), first_files);
      EXPECT_EQ(held(), first_held);
      EXPECT_LE(testing::CountOnceAtMost(testing::OpenDescriptorCount, descriptors), descriptors);
      EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
    });
  }
}

// The host acknowledges the tail and root its refusal offered, and the key
// server then serves the own user's e-mail chain from another root: its own,
// swapped in after the acknowledgement (also once the service ran again and
// the host acknowledged anew), or the chain the restart taken left. Each
// listing is refused, naming that root; the root acknowledged is taken.
TEST_F(ServiceRestartedChainTest, OnlyTheRootTheHostAcknowledgedIsTaken) {
  const auto serve = [&](std::uint8_t restarts) {
    const auto chain = testing::ForgeEmailChain(ForgedSideChains::kEmail, kUID, restarts);
    store_.PutChain(ChainType::EMAIL, ForgedSideChains::kEmail, chain);
    return hexEncodeUnchecked(chain.front().link_hash);
  };
  const auto refusedFor = [&](const std::string& tail, const std::string& root) {
    return ::testing::Optional(
        AllOf(HasSubstr("is from another root than this chain's"),
              HasSubstr(testing::AcknowledgementOffered(kUID, "EMAIL", tail, root))));
  };
  const std::optional<std::string> refused = ListingError();
  ASSERT_TRUE(refused.has_value());
  const testing::OfferedAcknowledgement offered = OfferedBy(*refused);
  ASSERT_EQ(Acknowledge("EMAIL", offered), std::nullopt);
  const std::string swapped = serve(2);
  EXPECT_THAT(ListingError(), refusedFor(offered.tail, swapped));

  host_.service().Uninit();
  ASSERT_TRUE(host_.InitAndSignIn());
  ASSERT_EQ(Acknowledge("EMAIL", offered), std::nullopt);
  EXPECT_THAT(ListingError(), refusedFor(offered.tail, swapped));
  EXPECT_EQ(serve(1), offered.root);
  EXPECT_EQ(ListingError(), std::nullopt);

  // The chain that restart left, served again over the tail it stored.
  const std::string left = serve(0);
  const std::optional<std::string> after = ListingError();
  ASSERT_TRUE(after.has_value());
  const std::string floor = OfferedBy(*after).tail;
  serve(3);
  const testing::OfferedAcknowledgement next = OfferedBy(ListingError().value_or(""));
  EXPECT_EQ(next.tail, floor);
  ASSERT_EQ(Acknowledge("EMAIL", next), std::nullopt);
  EXPECT_EQ(serve(0), left);
  EXPECT_THAT(ListingError(), refusedFor(floor, left));
  serve(3);
  EXPECT_EQ(ListingError(), std::nullopt);
}

TEST_F(ServiceRestartedChainTest, AnAcknowledgementBeforeSignInIsRefused) {
  ServiceTestHost signed_out;
  EXPECT_THAT(signed_out.service().AcknowledgeRestartedChain(UserID(kUID), "EMAIL", "00", "00"),
              ::testing::Property(&ErrorOrResult<std::nullptr_t>::is_result, false));
}

}  // namespace
}  // namespace jexobase
