// Bringing the account, e-mail and ADN chains of a user up to date from a
// key-server answer, and the decision whether ADN links may be consumed.

#include "sigchain/consume_side_chains.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/labeling_logger.h"
#include "core/proto_parse.h"
#include "raradiver/schema_test_support.h"
#include "sigchain/account_builder.h"
#include "sigchain/should_consume_adn_chain.h"
#include "support/forged_side_chains.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;
using ::testing::ElementsAre;
using testing::ForgedLink;
using testing::ForgedSideChains;
using ::testing::IsEmpty;
using Links = google::protobuf::RepeatedPtrField<v1::LinkGeneric>;

constexpr int64_t kEarlier = 1000;
constexpr int64_t kNow = testing::ManualClock::kDefaultStart + 42;

struct AccountKind {
  using State = account_sigchain::State;
  using Message = client::AccountChainState;
  static constexpr ChainType kType = ChainType::ACCOUNT;
  static constexpr const char* kFunc = "consume_account_chain";
  static constexpr const char* kChain = "ACCOUNT";
  static constexpr const char* kWord = "account";
  static constexpr const char* kOtherIden = "acct-2";
  static constexpr auto kConsume = &consume_account_chain;
  static std::vector<ForgedLink> Forged(const ForgedSideChains& c) { return c.account; }
};

struct EmailKind {
  using State = email_sigchain::State;
  using Message = client::EmailChainState;
  static constexpr ChainType kType = ChainType::EMAIL;
  static constexpr const char* kFunc = "consume_email_chain";
  static constexpr const char* kChain = "EMAIL";
  static constexpr const char* kWord = "email";
  static constexpr const char* kOtherIden = "bob@example.org";
  static constexpr auto kConsume = &consume_email_chain;
  static std::vector<ForgedLink> Forged(const ForgedSideChains& c) { return c.email; }
};

struct AdnKind {
  using State = adn_sigchain::State;
  using Message = client::ADNChainState;
  static constexpr ChainType kType = ChainType::ADN;
  static constexpr const char* kFunc = "consume_adn_chain";
  static constexpr const char* kChain = "ADN";
  static constexpr const char* kWord = "adn";
  static constexpr const char* kOtherIden = "example.org";
  static constexpr auto kConsume = &consume_adn_chain;
  static std::vector<ForgedLink> Forged(const ForgedSideChains& c) { return c.adn; }
};

template <typename Kind>
class ConsumeSideChainTest : public ::testing::Test {
 protected:
  using State = typename Kind::State;

  ConsumeSideChainTest() : forged_(Kind::Forged(testing::MakeForgedSideChains())) {
    env_.clock.Set(kNow);
  }

  // The served links from..to (1-based seqnos, inclusive).
  Links Served(uint64_t from, uint64_t to) const {
    Links links;
    for (uint64_t s = from; s <= to; ++s) *links.Add() = forged_.at(s - 1).link;
    return links;
  }

  // A verified state holding links 1..n, cached long ago.
  State Held(uint64_t n) {
    State state = Consume(nullptr, Served(1, n));
    state.set_cached_at(kEarlier);
    log_lines_before_ = Lines().size();
    return state;
  }

  State Consume(const State* previous, const Links& links) {
    return Kind::kConsume(env_.ctx, &env_.gctx, log_, previous, links, std::nullopt);
  }

  // The lines the consume function logged since the last Held().
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines =
        testing::LoggedMessages(env_.logger, "UserLoader", Kind::kFunc);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(log_lines_before_));
    return lines;
  }

  static std::string LinkLine(const char* verb, const ForgedLink& link) {
    return std::string(verb) + " " + Kind::kWord +
           " link [seqno:" + std::to_string(link.outer.seqno().seqno()) +
           " type:" + std::to_string(link.outer.type().enum_value()) + "]";
  }

  static typename Kind::Message Stored(const State& state) {
    return protoParseFromString<typename Kind::Message>(state.Serialize());
  }
  static int64_t CachedAt(const State& state) {
    return Stored(state).chain_state().cached_at().time();
  }

  testing::TestUserContext env_;
  LabelingLogger log_{&env_.logger, "UserLoader"};
  std::vector<ForgedLink> forged_;
  std::size_t log_lines_before_ = 0;
};

using Kinds = ::testing::Types<AccountKind, EmailKind, AdnKind>;
TYPED_TEST_SUITE(ConsumeSideChainTest, Kinds);

TYPED_TEST(ConsumeSideChainTest, WithoutPreviousStateConsumesEveryLinkFromTheRoot) {
  const uint64_t n = this->forged_.size();
  const auto state = this->Consume(nullptr, this->Served(1, n));

  EXPECT_EQ(state.GetSeqno(), n);
  EXPECT_EQ(state.TailLinkHash().hash(), this->forged_.back().link_hash);
  EXPECT_EQ(this->CachedAt(state), kNow);
  std::vector<std::string> expected;
  for (const ForgedLink& link : this->forged_) expected.push_back(this->LinkLine("consume", link));
  EXPECT_EQ(this->Lines(), expected);
}

TYPED_TEST(ConsumeSideChainTest, WithoutPreviousStateTheFirstLinkMustBeTheRoot) {
  EXPECT_THROW(this->Consume(nullptr, this->Served(2, 2)), InternalError);
}

TYPED_TEST(ConsumeSideChainTest, NoLinksOnlyRefreshesCachedAt) {
  const auto previous = this->Held(this->forged_.size());
  const auto state = this->Consume(&previous, {});

  EXPECT_EQ(this->CachedAt(state), kNow);
  EXPECT_EQ(this->CachedAt(previous), kEarlier);
  auto stored = this->Stored(state);
  stored.mutable_chain_state()->mutable_cached_at()->set_time(kEarlier);
  EXPECT_EQ(schema_test::Deterministic(stored), schema_test::Deterministic(this->Stored(previous)));
  EXPECT_THAT(this->Lines(), IsEmpty());
}

TYPED_TEST(ConsumeSideChainTest, NoLinksAndNoStateGiveAnEmptyFreshChain) {
  const auto state = this->Consume(nullptr, {});
  EXPECT_EQ(state.GetSeqno(), 0u);
  EXPECT_EQ(this->CachedAt(state), kNow);
}

// The answer repeats every held link, the state's own root first, and adds
// the next: the repeats are skipped unchecked and no reset happens.
TYPED_TEST(ConsumeSideChainTest, HeldLinksAreSkippedAndTheNextConsumed) {
  const uint64_t n = this->forged_.size();
  const auto previous = this->Held(n - 1);
  const auto state = this->Consume(&previous, this->Served(1, n));

  EXPECT_EQ(state.GetSeqno(), n);
  EXPECT_EQ(state.TailLinkHash().hash(), this->forged_.back().link_hash);
  EXPECT_EQ(previous.GetSeqno(), n - 1);
  std::vector<std::string> expected;
  for (uint64_t s = 1; s < n; ++s) expected.push_back(this->LinkLine("skip", this->forged_[s - 1]));
  expected.push_back(this->LinkLine("consume", this->forged_.back()));
  EXPECT_EQ(this->Lines(), expected);
}

TYPED_TEST(ConsumeSideChainTest, ANewRootRestartsTheChain) {
  const uint64_t n = this->forged_.size();
  const auto previous = this->Held(n);
  const ForgedLink other = testing::ForgeSideChainRoot(TypeParam::kType, TypeParam::kOtherIden);
  Links links;
  *links.Add() = other.link;

  const auto state = this->Consume(&previous, links);
  EXPECT_EQ(state.GetSeqno(), 1u);
  EXPECT_EQ(state.TailLinkHash().hash(), other.link_hash);
  EXPECT_FALSE(state.IsAncestor(previous.TailLinkHash()));
  EXPECT_EQ(state.GetChainIden(), TypeParam::kOtherIden);
  EXPECT_EQ(this->CachedAt(state), kNow);
  EXPECT_EQ(previous.GetSeqno(), n);
  EXPECT_THAT(this->Lines(),
              ElementsAre(std::string("server returned new root, resetting ") + TypeParam::kChain +
                              " chain from seqno: " + std::to_string(n),
                          this->LinkLine("consume", other)));
}

// A gap after the tail (on the account chain, the one long enough), and a
// bad last link after held ones (on the account chain, after the copy has
// taken new links): the error reaches the caller and the previous state
// keeps its bytes.
TYPED_TEST(ConsumeSideChainTest, RefusedLinksLeaveThePreviousStateUntouched) {
  const uint64_t n = this->forged_.size();
  const auto previous = this->Held(1);
  const std::string before = previous.Serialize();

  if (n >= 3) {
    EXPECT_THROW(this->Consume(&previous, this->Served(3, 3)), InternalError);
    EXPECT_EQ(previous.Serialize(), before);
  }

  Links links = this->Served(1, n);
  links.Mutable(static_cast<int>(n) - 1)
      ->mutable_outer()
      ->mutable_prev()
      ->set_hash(std::string(32, '\x5a'));
  EXPECT_THROW(this->Consume(&previous, links), InternalError);
  EXPECT_EQ(previous.Serialize(), before);
}

class ShouldConsumeAdnChainTest : public ::testing::Test {
 protected:
  // The account chain made of the first n forged links, the ADN change's
  // preimage hidden when asked.
  account_sigchain::State Account(std::size_t n, bool hide_adn = false) const {
    account_sigchain::State state{std::string()};
    for (std::size_t i = 0; i < n; ++i) {
      v1::LinkGeneric link = forged_.account[i].link;
      if (hide_adn &&
          link.outer().type().enum_value() == static_cast<int64_t>(LinkType::ACCOUNT_ADN_CHANGE)) {
        link.clear_preimages();
      }
      account_builder::Builder::VerifyAndAppendLink(env_.ctx, &env_.gctx, state, link,
                                                    std::nullopt);
    }
    return state;
  }

  std::vector<std::string> Lines() const {
    return testing::LoggedMessages(env_.logger, "UserLoader", "should_consume_adn_chain");
  }

  testing::TestUserContext env_;
  LabelingLogger log_{&env_.logger, "UserLoader"};
  const ForgedSideChains forged_ = testing::MakeForgedSideChains();
  Links adn_links_ = [this] {
    Links links;
    for (const ForgedLink& link : forged_.adn) *links.Add() = link.link;
    return links;
  }();
};

TEST_F(ShouldConsumeAdnChainTest, Outcomes) {
  static constexpr const char* kHidden =
      "shouldn't process ADN chain because ADN preimage is hidden in account chain";
  static constexpr const char* kEmpty =
      "shouldn't process ADN chain because we observed an empty ADN";
  struct Case {
    const char* name;
    account_sigchain::State account;
    bool with_adn_links;
    bool expected;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"named ADN", Account(forged_.account.size()), true, true, {}},
      {"named ADN, no links", Account(forged_.account.size()), false, true, {}},
      {"no ADN history", account_sigchain::State{std::string()}, true, false, {kHidden}},
      {"hidden preimage", Account(forged_.account.size(), true), true, false, {kHidden}},
      {"hidden preimage, no links", Account(2, true), false, false, {kHidden}},
      {"known empty, no links", Account(1), false, false, {kEmpty}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Lines().size();
    EXPECT_EQ(should_consume_adn_chain(env_.ctx, log_, c.account,
                                       c.with_adn_links ? adn_links_ : Links()),
              c.expected);
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        c.lines);
  }
}

// The root records a known-empty ADN: a server that sends ADN links all the
// same contradicts the account chain.
TEST_F(ShouldConsumeAdnChainTest, KnownEmptyAdnWithAdnLinksIsRefused) {
  const account_sigchain::State rooted = Account(1);
  Links one;
  *one.Add() = forged_.adn[0].link;
  for (const Links* links : {&adn_links_, &one}) {
    EXPECT_THAT([&] { should_consume_adn_chain(env_.ctx, log_, rooted, *links); },
                testing_util::ThrowsInternalError<ClientException>(
                    1, 146, "ADN is known-empty but server returned an ADN chain"));
  }
  EXPECT_THAT(Lines(), IsEmpty());
}

}  // namespace
}  // namespace jexobase
