// The chain-state base: queries on an empty, a stored and a grown chain,
// recording appended links, and appending links of types a chain does not
// interpret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/proto_parse.h"
#include "link_fixtures.h"
#include "sigchain/link_hash.h"
#include "sigchain/link_type_conversions.h"
#include "support/internal_error_matchers.h"
#include "support/test_chain_state.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using testing_util::ThrowsInternalError;

v1::LinkHash HashOf(const std::string& bytes) {
  v1::LinkHash hash;
  hash.set_hash(bytes);
  return hash;
}

// The state a chain that accepted `hashes` as links 1, 2, … is stored with:
// the last is the tail, and each link is kept under its hash and its seqno.
TestState Stored(const std::vector<std::string>& hashes,
                 client::GenericChainState chain_state = {}) {
  uint64_t seqno = 0;
  for (const auto& hash : hashes) {
    ++seqno;
    (*chain_state.mutable_seen_links())[hash].set_seqno(seqno);
    (*chain_state.mutable_link_hashes())[seqno] = HashOf(hash);
  }
  chain_state.mutable_seqno()->set_seqno(seqno);
  if (!hashes.empty()) *chain_state.mutable_tail_hash() = HashOf(hashes.back());
  return TestState(ChainType::ACCOUNT, LinkType::ACCOUNT_ROOT, chain_state);
}

TEST(ChainStateGenericTest, EmptyStateHasNothing) {
  const TestState state(ChainType::ACCOUNT, LinkType::ACCOUNT_ROOT);
  EXPECT_EQ(state.GetSeqno(), 0u);
  EXPECT_TRUE(state.TailLinkHash().hash().empty());
  EXPECT_EQ(state.GetCloudID(), 0u);
  EXPECT_FALSE(state.IsAncestor(HashOf("")));
  EXPECT_FALSE(state.IsAncestor(HashOf(std::string(32, 'a'))));
  EXPECT_THAT([&] { state.GetSeqnoFor(HashOf("\x01\xab")); },
              ThrowsInternalError<ClientException>(
                  1, 37, "GetSeqnoFor: tail hash 01ab not found on chain"));
  EXPECT_THAT(
      [&] { state.LinkHashForSeqno(1); },
      ThrowsInternalError<ClientException>(1, 37, "LinkHashForSeqno: seqno 1 not found on chain"));
}

TEST(ChainStateGenericTest, StoredSeenLinksOfAnEmptyChainAreNoAncestors) {
  // A stored map entry with seqno 0 must not make a hash part of an empty
  // chain.
  client::GenericChainState stored;
  (*stored.mutable_seen_links())[std::string(32, 'x')].set_seqno(0);
  const TestState state(ChainType::ACCOUNT, LinkType::ACCOUNT_ROOT, stored);
  EXPECT_FALSE(state.IsAncestor(HashOf(std::string(32, 'x'))));
}

TEST(ChainStateGenericTest, AppendsKeepEveryLinkFindable) {
  ChainForge forge(ChainType::ACCOUNT);
  TestState state(ChainType::ACCOUNT, LinkType::ACCOUNT_ROOT);
  const ForgeKey key = ForgeDeviceKey(7);
  constexpr int kLinks = 5;
  for (int k = 1; k <= kLinks; ++k) {
    const int64_t type = k == 1 ? 12 : 19;
    // Signed and unsigned links alternate: the signatures hash enters the
    // link hash only when there is a signature.
    std::vector<ForgeSig> sigs;
    if (k % 2 == 0) sigs.push_back({1, &key, "label"});
    const ForgedLink link = forge.Forge(type, SettingsInner(k), sigs);
    state.update_state_generic(
        link.outer, link.link.has_link_signatures() ? &link.link.link_signatures() : nullptr);
    forge.Accept(link);
    EXPECT_EQ(state.GetSeqno(), static_cast<uint64_t>(k));
    EXPECT_EQ(state.TailLinkHash().hash(), link.link_hash);
  }

  const auto stored = protoParseFromString<client::MembershipChainState>(state.Serialize());
  EXPECT_EQ(Deterministic(stored), Deterministic(state.message()));
  EXPECT_EQ(Deterministic(stored.chain_state()), Deterministic(forge.State()));
  for (uint64_t k = 1; k <= kLinks; ++k) {
    const v1::LinkHash hash = state.LinkHashForSeqno(k);
    EXPECT_EQ(stored.chain_state().link_hashes().at(k).hash(), hash.hash());
    EXPECT_EQ(stored.chain_state().seen_links().at(hash.hash()).seqno(), k);
    EXPECT_EQ(state.GetSeqnoFor(hash), k);
    EXPECT_TRUE(state.IsAncestor(hash));
  }
  EXPECT_EQ(state.TailLinkHash().hash(), state.LinkHashForSeqno(kLinks).hash());
  EXPECT_FALSE(state.IsAncestor(HashOf(std::string(32, 'z'))));
}

TEST(ChainStateGenericTest, StoredLinksAreFoundBothWays) {
  const TestState state =
      Stored({std::string(32, '\xf1'), std::string(32, '\xf2'), std::string(32, '\xf3')});
  EXPECT_EQ(state.TailLinkHash().hash(), std::string(32, '\xf3'));
  for (uint64_t seqno = 1; seqno <= 3; ++seqno) {
    const v1::LinkHash hash = state.LinkHashForSeqno(seqno);
    EXPECT_EQ(hash.hash(), std::string(32, static_cast<char>(0xf0 + seqno)));
    EXPECT_EQ(state.GetSeqnoFor(hash), seqno);
    EXPECT_TRUE(state.IsAncestor(hash));
  }
  EXPECT_FALSE(state.IsAncestor(HashOf(std::string(32, '\xf4'))));
  EXPECT_FALSE(state.IsAncestor(HashOf("")));
}

TEST(ChainStateGenericTest, StoredHashBeyondTheTailIsNoAncestor) {
  client::GenericChainState beyond;
  (*beyond.mutable_seen_links())["b"].set_seqno(2);
  const TestState state = Stored({"a"}, beyond);
  EXPECT_TRUE(state.IsAncestor(HashOf("a")));
  EXPECT_FALSE(state.IsAncestor(HashOf("b")));
  EXPECT_EQ(state.GetSeqnoFor(HashOf("b")), 2u);
}

TEST(ChainStateGenericTest, LookUpsOfMissingLinksFail) {
  const TestState state = Stored({"a"});
  // The hash is shown as hex: its raw bytes would reach logs.
  EXPECT_THAT([&] { state.GetSeqnoFor(HashOf(std::string("\x00\xff\x1b", 3))); },
              ThrowsInternalError<ClientException>(
                  1, 37, "GetSeqnoFor: tail hash 00ff1b not found on chain"));
  EXPECT_THAT([&] { state.LinkHashForSeqno(18446744073709551615u); },
              ThrowsInternalError<ClientException>(
                  1, 37, "LinkHashForSeqno: seqno 18446744073709551615 not found on chain"));
  EXPECT_THAT(
      [] { Stored({}).LinkHashForSeqno(0); },
      ThrowsInternalError<ClientException>(1, 37, "LinkHashForSeqno: seqno 0 not found on chain"));
}

TEST(ChainStateGenericTest, CloudIdIsReadFromTheStoredState) {
  client::GenericChainState stored;
  stored.mutable_cloud_id()->set_id(2);
  EXPECT_EQ(TestState(ChainType::EMAIL, LinkType::EMAIL_ROOT, stored).GetCloudID(), 2u);
}

class AppendUnsupportedTest : public ::testing::Test {
 protected:
  AppendUnsupportedTest() {
    const ForgedLink root = forge_.Forge(12, SettingsInner(0));
    state_.update_state_generic(root.outer, nullptr);
    forge_.Accept(root);
  }

  ChainForge forge_{ChainType::ACCOUNT};
  TestState state_{ChainType::ACCOUNT, LinkType::ACCOUNT_ROOT};
};

TEST_F(AppendUnsupportedTest, LinkWithoutBodyIsRecordedWithAZeroBody) {
  ForgeSwitches switches;
  switches.omit_body = true;
  switches.ignore_if_unsupported = true;
  const ForgedLink link =
      forge_.ForgeRaw(45, "opaque", std::string(32, '\0'), {}, nullptr, switches);
  state_.append_unsupported(link.link.outer(), nullptr);
  EXPECT_EQ(state_.GetSeqno(), 2u);
  EXPECT_EQ(state_.TailLinkHash().hash(), link.link_hash);
}

TEST_F(AppendUnsupportedTest, BodyAsItCameAndSignaturesInTheHash) {
  const ForgeKey key = ForgeDeviceKey(3);
  ForgeSwitches switches;
  switches.ignore_if_unsupported = true;
  // A wrong label: nothing is verified, the signatures only enter the hash.
  switches.wrong_label = "not checked";
  const ForgedLink link = forge_.ForgeRaw(45, "opaque", std::string(32, '\x42'),
                                          {{2, &key, "label"}}, nullptr, switches);
  state_.append_unsupported(link.link.outer(), &link.link.link_signatures());
  EXPECT_EQ(state_.TailLinkHash().hash(), link.link_hash);
}

TEST_F(AppendUnsupportedTest, PartialLinkIsNotRecorded) {
  // The hash is refused before anything is written, the seqno included.
  const std::string before = state_.Serialize();
  v1::OuterLink partial = forge_.ForgeRaw(19, "", std::string(32, '\x42')).outer;
  partial.clear_body();
  EXPECT_THAT([&] { state_.update_state_generic(partial, nullptr); },
              ThrowsInternalError<ClientException>(20004, 118,
                                                   "get_link_hash: refusing to hash partial link"));
  EXPECT_EQ(state_.Serialize(), before);
}

TEST_F(AppendUnsupportedTest, RefusalLeavesTheStateAsItWas) {
  const std::string before = state_.Serialize();
  ForgeSwitches switches;
  switches.tamper_seqno = true;
  const ForgedLink link = forge_.ForgeRaw(45, "", std::string(32, '\x42'), {}, nullptr, switches);
  EXPECT_THAT([&] { state_.append_unsupported(link.link.outer(), nullptr); },
              ThrowsInternalError<ClientException>(
                  20004, 0, "check_outer_link: unexpected seqno: 3 != 2 (link type: 45)"));

  switches = {};
  switches.tamper_prev = true;
  const ForgedLink bad_prev =
      forge_.ForgeRaw(45, "", std::string(32, '\x42'), {}, nullptr, switches);
  EXPECT_THROW(state_.append_unsupported(bad_prev.link.outer(), nullptr), ClientException);
  EXPECT_EQ(state_.Serialize(), before);
}

}  // namespace
}  // namespace jexobase::testing
