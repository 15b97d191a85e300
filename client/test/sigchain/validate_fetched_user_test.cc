// A key server's answer for one user verified on top of the user held: the
// user chain link by link, the side chains the request asks for, the
// stored-tail alarm, the request's requirements, and what is stored when.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/cannot_load_user_exception.h"
#include "core/client_exception.h"
#include "core/hex.h"
#include "raradiver/schema_test_support.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "util/user_has_no_sigchain.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_util::ThrowsInternalError;
using C = ForgedSideChains;
using schema_test::Deterministic;

// A user's chain made of a root and then renames of the first device.
struct RenamedChain {
  explicit RenamedChain(const std::string& uid, uint8_t device_byte = 0x41, size_t length = 3)
      : forger(uid, 0), first(MakeForgeDevice(device_byte)) {
    links.push_back(
        forger.Append(forger.Root(first, ForgePuk(1).advert, "laptop", 1, {C::kEmail})));
    while (links.size() < length) {
      links.push_back(
          forger.Append(forger.Rename(first, "name-" + std::to_string(links.size()), 1)));
    }
  }
  v1::GetSigchainResponse Answer(size_t from = 0, size_t to = SIZE_MAX) const {
    v1::GetSigchainResponse response;
    AddLinks(response.mutable_user_chain(), links, from, to);
    return response;
  }

  UserChainForger forger;
  ForgeDevice first;
  std::vector<ForgedLink> links;
};

class ValidateFetchedUserTest : public FetchedUserTest {};

TEST_F(ValidateFetchedUserTest, HeldLinksAreSkippedAndOnlyNewOnesVerified) {
  RenamedChain chain(C::kUid, 0x41, 12);
  user_.clock.Set(1000);
  Verified first = Verify(LoadUserArg(UserID(C::kUid)), chain.Answer(0, 10));
  first.Rethrow();
  ASSERT_EQ(first.user->GetSeqno(), 10u);

  // Links 11 and 12 come without seqno: they count on from link 8's.
  v1::GetSigchainResponse answer = chain.Answer(7);
  answer.mutable_user_chain(3)->mutable_outer()->clear_seqno();
  answer.mutable_user_chain(4)->mutable_outer()->clear_seqno();
  user_.clock.Set(2000);
  const size_t before = Logged("validateFetchedUser").size();
  Verified second = Verify(LoadUserArg(UserID(C::kUid)), answer, first.user);
  second.Rethrow();

  std::vector<std::string> lines = Logged("validateFetchedUser");
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
  EXPECT_THAT(lines, ::testing::IsSupersetOf({
                         "processing chain of size: 5",
                         "last user seqno: 10",
                         "skip user link [seqno:8 type:USER_DEVICE_RENAME]",
                         "skip user link [seqno:9 type:USER_DEVICE_RENAME]",
                         "skip user link [seqno:10 type:USER_DEVICE_RENAME]",
                         "consume user link seqno:11 type:USER_DEVICE_RENAME",
                         "consume user link seqno:12 type:USER_DEVICE_RENAME",
                         "new user state is at seqno 12",
                     }));
  EXPECT_EQ(second.user->GetSeqno(), 12u);
  const std::optional<client::UserChainState> stored = StoredUser(C::kUid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->chain_state().seqno().seqno(), 12u);
  EXPECT_EQ(stored->chain_state().cached_at().time(), 2000);
  EXPECT_EQ(StoredTail(ChainType::USER, C::kUid), chain.links[11].link_hash);

  // Nothing new: only the time of this verification changes.
  user_.clock.Set(3000);
  Verify(LoadUserArg(UserID(C::kUid)), v1::GetSigchainResponse(), second.user).Rethrow();
  EXPECT_EQ(StoredUser(C::kUid)->chain_state().cached_at().time(), 3000);
  EXPECT_EQ(StoredUser(C::kUid)->chain_state().seqno().seqno(), 12u);
}

TEST_F(ValidateFetchedUserTest, RefusalsBeforeTheUserChainStoreNothing) {
  RenamedChain chain(C::kUid);
  RenamedChain other("user-2");
  const LoadUserArg arg{UserID(C::kUid)};
  Verified bob = Verify(LoadUserArg(UserID("user-2")), other.Answer());
  bob.Rethrow();
  const std::vector<std::string> user_tails = {"user-2"};

  v1::GetSigchainResponse no_seqno = chain.Answer();
  no_seqno.mutable_user_chain(0)->mutable_outer()->clear_seqno();
  v1::GetSigchainResponse tampered = chain.Answer();
  tampered.mutable_user_chain(2)->mutable_outer()->mutable_prev()->set_hash(std::string(32, 'x'));
  LoadUserArg no_uid{UserID(C::kUid)};
  no_uid.SetUID(UserID());

  struct Case {
    const char* name;
    LoadUserArg arg;
    v1::GetSigchainResponse answer;
    std::shared_ptr<User> held;
    std::function<void(const Verified&)> check;
  };
  const std::vector<Case> cases = {
      {"held user of another id", arg, chain.Answer(), bob.user,
       [](const Verified& v) {
         EXPECT_THAT([&] { v.Rethrow(); },
                     ThrowsInternalError<InternalError>(
                         1, 120, "programmer error: user does not match arg."));
       }},
      {"no uid", no_uid, chain.Answer(), nullptr,
       [](const Verified& v) {
         EXPECT_THAT([&] { v.Rethrow(); }, ThrowsInternalError<ClientException>(
                                               1, 120,
                                               "consume_user_chain: expected uid to be present in "
                                               "process_initial_link"));
       }},
      {"no chain", arg, v1::GetSigchainResponse(), nullptr,
       [](const Verified& v) {
         EXPECT_THAT([&] { v.Rethrow(); },
                     ThrowsInternalError<UserHasNoSigchain>(
                         2, 19, HasSubstr("user has no sigchain, uid: user-1")));
       }},
      {"first link without seqno", arg, no_seqno, nullptr,
       [](const Verified& v) {
         EXPECT_THAT([&] { v.Rethrow(); },
                     ThrowsInternalError<ClientException>(
                         1, 120,
                         "consume_user_chain: Invalid seqno in the first link in user "
                         "subchain: 0"));
       }},
      {"link refused", arg, tampered, nullptr,
       [](const Verified& v) { EXPECT_THROW(v.Rethrow(), InternalError); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verified v = Verify(c.arg, c.answer, c.held);
    c.check(v);
    // The load context is unchanged and nothing of this user was written.
    EXPECT_EQ(v.user, c.held);
    EXPECT_FALSE(StoredUser(C::kUid).has_value());
    EXPECT_FALSE(StoredTail(ChainType::USER, C::kUid).has_value());
  }
}

TEST_F(ValidateFetchedUserTest, UserChainRestartedFromANewRootRaisesTheAlarm) {
  RenamedChain chain(C::kUid, 0x41);
  Verify(LoadUserArg(UserID(C::kUid)), chain.Answer()).Rethrow();
  const std::string stored = Deterministic(*StoredUser(C::kUid));

  // The server starts the user over from another root; a load from scratch
  // verifies it and then finds the stored tail missing.
  RenamedChain restarted(C::kUid, 0x42);
  const Verified v = Verify(LoadUserArg(UserID(C::kUid)).SetFromScratch(true), restarted.Answer());
  EXPECT_THAT([&] { v.Rethrow(); }, ThrowsInternalError<ClientException>(
                                        1, 120,
                                        "check_and_store_tail: Stored tail: " +
                                            hexEncodeUnchecked(chain.links[2].link_hash) +
                                            " not found on current chain: USER"));
  EXPECT_EQ(v.user, nullptr);
  EXPECT_TRUE(Deterministic(*StoredUser(C::kUid)) == stored);
  EXPECT_EQ(StoredTail(ChainType::USER, C::kUid), chain.links[2].link_hash);
}

TEST_F(ValidateFetchedUserTest, UnexpectedEmailAddressIsRefused) {
  RenamedChain chain(C::kUid);
  const Verified v = Verify(
      LoadUserArg(UserID(C::kUid), NormalizedJxmailAddress("bob@example.com"), KeyFindOptions()),
      chain.Answer());
  EXPECT_THAT([&] { v.Rethrow(); },
              ThrowsInternalError<CannotLoadUserException>(
                  1, 38,
                  "failed to load user: user has unexpected email address: alice@example.com != "
                  "bob@example.com"));
  EXPECT_FALSE(StoredUser(C::kUid).has_value());
}

// A chain with the per-user keys of the seeds 1 to 4 and a revoked device.
struct KeyedChain {
  KeyedChain() {
    links.push_back(forger.Append(forger.Root(first, ForgePuk(1).advert)));
    links.push_back(forger.Append(forger.DeviceAdd(second, ForgePuk(2).advert, "phone")));
    links.push_back(forger.Append(forger.Approve(first)));
    links.push_back(forger.Append(forger.PukRotate(first, ForgePuk(3).advert)));
    links.push_back(forger.Append(forger.Revoke(&first, {&second}, ForgePuk(4).advert)));
  }
  v1::GetSigchainResponse Answer() const {
    v1::GetSigchainResponse response;
    AddLinks(response.mutable_user_chain(), links);
    return response;
  }
  UserChainForger forger{C::kUid, 0};
  ForgeDevice first = MakeForgeDevice(0x41);
  ForgeDevice second = MakeForgeDevice(0x42);
  std::vector<ForgedLink> links;
};

TEST_F(ValidateFetchedUserTest, RequirementsAreCheckedAfterTheUserIsStored) {
  const KeyedChain chain;
  const JBDeviceID missing(std::string(16, '\x77'));
  struct Case {
    const char* name;
    LoadUserArg arg;
    std::function<void(const Verified&)> check;
  };
  const auto accepted = [](const Verified& v) { EXPECT_NO_THROW(v.Rethrow()); };
  const std::vector<Case> cases = {
      {"generation 5 of 4", LoadUserArg(UserID(C::kUid)).SetNeedKeyGeneration(5),
       [](const Verified& v) {
         EXPECT_THAT([&] { v.Rethrow(); },
                     ThrowsInternalError<CannotLoadUserException>(
                         1, 38,
                         "failed to load user: loaded user does not meet NeedKeyGeneration "
                         "requirement: 5"));
       }},
      {"generation 4 of 4", LoadUserArg(UserID(C::kUid)).SetNeedKeyGeneration(4), accepted},
      {"unknown signing device", LoadUserArg(UserID(C::kUid)).SetNeedSigningID(missing),
       [&](const Verified& v) {
         EXPECT_THAT(
             [&] { v.Rethrow(); },
             ::testing::Throws<KeyAccessError>(::testing::AllOf(
                 ::testing::Property(&InternalError::get_error_code, 50003),
                 ::testing::Property(&InternalError::get_error_msg,
                                     missing.ToHexString() + " signing device not found."))));
       }},
      {"revoked signing device",
       LoadUserArg(UserID(C::kUid)).SetNeedSigningID(JBDeviceID(chain.second.id)), accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verified v = Verify(c.arg, chain.Answer());
    c.check(v);
    // Refused or not, the verified user is in the load context and stored.
    ASSERT_NE(v.user, nullptr);
    EXPECT_EQ(v.user->GetSeqno(), 5u);
    ASSERT_TRUE(StoredUser(C::kUid).has_value());
    EXPECT_EQ(StoredUser(C::kUid)->puks_size(), 4);
  }
}

}  // namespace
}  // namespace jexobase::testing
