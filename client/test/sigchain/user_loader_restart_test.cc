// A device that stops part-way through a load of its own user, then starts
// again on the same database file with a fresh loader and inbox: every
// inbox item is kept once and every new key is told once, with the keys of
// its seqno.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cannot_load_user_exception.h"
#include "runtime/db_test_support.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "support/device_process.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/recording_inbox_handler.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;
using ::testing::Contains;
using testing::DeviceIdentity;
using testing::DeviceProcess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TempDir;
using testing_util::ThrowsInternalError;

const std::string kUid = "alice";

class UserLoaderRestartTest : public ::testing::Test {
 protected:
  // A posts the root, B (the device that stops) adds itself and A approves
  // it; B has loaded all three links and told its service.
  UserLoaderRestartTest() {
    store_.SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true});
    Restart();
    a_.PostRoot(store_, "laptop");
    b_->LoadOwn()->PostDeviceAdd(b_->ctx(), {"phone", DeviceType::PHONE}, {});
    a_.LoadOwn()->PostDeviceApprove(a_.ctx(), {});
    b_->LoadOwn();
  }

  // Ends B's run without any further save and starts another on the same
  // file, whose service registers as the inbox's handler at once.
  void Restart() {
    b_.reset();
    b_ = std::make_unique<DeviceProcess>(server_, b_id_);
    service_ = std::make_unique<testing::RecordingInboxHandler>(
        &told_, sigchain_inbox::HandlerType::SERVICE);
    inbox().RegisterHandler(b_->ctx(), service_.get());
  }

  // C adds itself: link 4, with a review item and generation 3.
  void TabletAdds() { c_.LoadOwn()->PostDeviceAdd(c_.ctx(), {"tablet", DeviceType::TABLET}, {}); }

  SigchainInbox& inbox() { return b_->inbox(); }
  std::vector<uint64_t> Items() { return b_->InboxItemSeqnos(); }
  // The seqno of each key the service was told, in order.
  std::vector<uint64_t> KeySeqnosTold() const {
    std::vector<uint64_t> seqnos;
    for (const auto& call : told_.Calls("Handler::OnSigchainInboxNewPUK")) {
      seqnos.push_back(call.As<client::UserKeysAtSeqno>().seqno().seqno());
    }
    return seqnos;
  }
  std::string KeysTold(size_t i) const {
    return told_.Calls("Handler::OnSigchainInboxNewPUK")
        .at(i)
        .As<client::UserKeysAtSeqno>()
        .SerializeAsString();
  }
  std::vector<uint64_t> IdentityChangesTold() const {
    std::vector<uint64_t> seqnos;
    for (const auto& call : told_.Calls("Handler::OnSigchainIdentityOrDeviceChanged")) {
      seqnos.push_back(call.As<uint64_t>());
    }
    return seqnos;
  }

  testing::FakeKeyServer server_;
  testing::FakeChainStorage& store_ = server_.StoreChains();
  TempDir a_dir_, b_dir_, c_dir_;
  DeviceProcess a_{server_, testing::MakeDeviceIdentity(kUid, '\x01', a_dir_.str())};
  DeviceProcess c_{server_, testing::MakeDeviceIdentity(kUid, '\x03', c_dir_.str())};
  const DeviceIdentity b_id_ = testing::MakeDeviceIdentity(kUid, '\x02', b_dir_.str());
  testing::CallLog told_;  // across B's runs
  // B's service: each run's inbox holds it, so it goes after the last run.
  std::unique_ptr<testing::RecordingInboxHandler> service_;
  std::unique_ptr<DeviceProcess> b_;
};

// Link 5 (A approving the tablet) fails: the answer is refused, the user
// record stays at 3 and the inbox sees none of its links. The next run
// loads links 4 and 5 again and tells each once.
TEST_F(UserLoaderRestartTest, ARefusedAnswerLeavesTheInboxAsItWasAcrossAStop) {
  TabletAdds();
  a_.LoadOwn()->PostDeviceApprove(a_.ctx(), {});
  store_.EditAnswers([](const std::string&, v1::GetSigchainResponse& answer) {
    for (v1::LinkGeneric& link : *answer.mutable_user_chain()) {
      if (link.outer().seqno().seqno() == 5) link.mutable_inner()->back() ^= 1;
    }
  });
  told_.Clear();
  EXPECT_ANY_THROW(b_->LoadOwn());
  EXPECT_EQ(inbox().GetMaxSeqnoSeen(b_->ctx()), 3u);
  EXPECT_THAT(Items(), IsEmpty());
  EXPECT_THAT(told_.Ops(), IsEmpty());

  store_.EditAnswers(nullptr);
  Restart();
  EXPECT_THAT(KeySeqnosTold(), IsEmpty());
  const std::shared_ptr<const User> at_5 = b_->LoadOwn();
  EXPECT_EQ(at_5->GetSeqno(), 5u);
  EXPECT_THAT(Items(), ElementsAre(4u));
  EXPECT_THAT(KeySeqnosTold(), ElementsAre(5u));
  EXPECT_EQ(KeysTold(0), at_5->ToUserKeysAtSeqno().SerializeAsString());
  EXPECT_THAT(IdentityChangesTold(), ElementsAre(4u));
  EXPECT_THAT(testing::SeededGenerations(*at_5), ElementsAre(1u, 2u, 3u));

  // Once the flush is saved, a later run is told no key again.
  Restart();
  b_->LoadOwn();
  EXPECT_THAT(KeySeqnosTold(), ElementsAre(5u));
  EXPECT_THAT(Items(), ElementsAre(4u));
}

// Link 4 is observed and the user stored, then the load fails on the
// generation it needs: nothing was flushed.
TEST_F(UserLoaderRestartTest, AStopAfterTheUserWasStoredTellsTheNewKeyOnceAtTheNextStart) {
  TabletAdds();
  told_.Clear();
  EXPECT_THAT(
      [&] { b_->LoadOwn(LoadUserArg(UserID(kUid)).SetForceLatest().SetNeedKeyGeneration(9)); },
      ThrowsInternalError<CannotLoadUserException>(
          1, 38,
          "failed to load user: loaded user does not meet NeedKeyGeneration "
          "requirement: 9"));
  EXPECT_THAT(told_.Ops(), IsEmpty());
  EXPECT_THAT(Items(), ElementsAre(4u));

  Restart();
  EXPECT_THAT(KeySeqnosTold(), ElementsAre(4u));
  EXPECT_THAT(IdentityChangesTold(), ElementsAre(4u));
  const std::shared_ptr<const User> at_4 = b_->LoadOwn();
  EXPECT_EQ(at_4->GetSeqno(), 4u);
  EXPECT_EQ(KeysTold(0), at_4->ToUserKeysAtSeqno().SerializeAsString());
  // The stored user and the inbox agree: the load goes on from the tail.
  EXPECT_THAT(testing::LoggedMessages(b_->user().logger, "UserLoader", "preprocessLoadRequest"),
              Not(Contains(::testing::HasSubstr("out of sync"))));
  EXPECT_EQ(server_.Fetches().back().users.at(0).Arg(ChainType::USER)->low, 4u);
  EXPECT_THAT(KeySeqnosTold(), ElementsAre(4u));
  EXPECT_THAT(IdentityChangesTold(), ElementsAre(4u));
  EXPECT_THAT(Items(), ElementsAre(4u));
  EXPECT_THAT(testing::SeededGenerations(*at_4), ElementsAre(1u, 2u, 3u));

  Restart();
  EXPECT_THAT(KeySeqnosTold(), ElementsAre(4u));
}

}  // namespace
}  // namespace jexobase
