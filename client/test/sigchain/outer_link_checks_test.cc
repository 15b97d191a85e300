// Filling and checking outer links: what a link maker writes, what a
// received link gets from the local state, and the placement checks in
// their order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/client_exception.h"
#include "core/hex.h"
#include "link_fixtures.h"
#include "sigchain/outer_link_check.h"
#include "sigchain/outer_link_fill.h"
#include "support/internal_error_matchers.h"
#include "support/test_chain_state.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using sigchain_utils::check_outer_link;
using sigchain_utils::fill_omitted_fields;
using sigchain_utils::fill_outer_link;
using testing_util::ThrowsInternalError;

const std::array<uint8_t, 32> kInner = [] {
  std::array<uint8_t, 32> h{};
  h.fill(0xb0);
  return h;
}();

v1::LinkHash Tail() {
  v1::LinkHash tail;
  tail.set_hash(std::string(32, '\x7a'));
  return tail;
}

TEST(FillOuterLinkTest, WritesThePlacementFields) {
  v1::OuterLink out;
  out.set_spare_bytes("kept");
  out.mutable_prev()->set_hash("stale");
  fill_outer_link(nullptr, 1, LinkType::USER_ROOT, kInner, out, ChainType::USER);
  EXPECT_EQ(out.seqno().seqno(), 1u);
  EXPECT_EQ(out.chain_type().enum_value(), 1);
  EXPECT_FALSE(out.has_prev());
  EXPECT_EQ(out.type().enum_value(), 1);
  EXPECT_EQ(out.body().hash(), AsString(kInner));
  EXPECT_EQ(out.spare_bytes(), "kept");

  const v1::LinkHash tail = Tail();
  fill_outer_link(&tail, 3, LinkType::USER_DEVICE_ADD, kInner, out, ChainType::USER);
  EXPECT_EQ(out.prev().hash(), tail.hash());
  EXPECT_EQ(out.seqno().seqno(), 3u);
}

TEST(FillOuterLinkTest, TailGivenExactlyAfterTheRoot) {
  const v1::LinkHash tail = Tail();
  v1::OuterLink out;
  out.set_spare_bytes("untouched");
  const v1::OuterLink before = out;
  EXPECT_THAT(
      [&] { fill_outer_link(&tail, 1, LinkType::USER_ROOT, kInner, out, ChainType::USER); },
      ThrowsInternalError<ClientException>(
          1, 37, "fill_outer_link: extra tail_link_hash at seqno: 1 for link type: USER_ROOT"));
  EXPECT_THAT(
      [&] { fill_outer_link(nullptr, 0, LinkType::USER_DEVICE_ADD, kInner, out, ChainType::USER); },
      ThrowsInternalError<ClientException>(
          1, 37,
          "fill_outer_link: missing tail_link_hash at seqno: 0 for link type: USER_DEVICE_ADD"));
  EXPECT_THROW(fill_outer_link(nullptr, 2, LinkType::USER_DEVICE_ADD, kInner, out, ChainType::USER),
               ClientException);
  EXPECT_EQ(out.SerializeAsString(), before.SerializeAsString());
}

class FillOmittedFieldsTest : public ::testing::Test {
 protected:
  FillOmittedFieldsTest() {
    root_ = forge_.Forge(1, SettingsInner(1));
    state_.update_state_generic(root_.outer, nullptr);
    forge_.Accept(root_);
  }

  ChainForge forge_{ChainType::USER};
  TestState state_{ChainType::USER, LinkType::USER_ROOT};
  ForgedLink root_;
};

TEST_F(FillOmittedFieldsTest, FillsFromTheLocalState) {
  ForgeSwitches switches;
  switches.omit_seqno = switches.omit_chain_type = switches.omit_prev = switches.omit_body = true;
  const ForgedLink link = forge_.Forge(2, SettingsInner(2), {}, nullptr, switches);
  const std::array<uint8_t, 32> body = WoofDigest(SettingsInner(2));

  const v1::OuterLink filled = fill_omitted_fields(state_, link.link.outer(), body, true);
  EXPECT_EQ(filled.SerializeAsString(), link.outer.SerializeAsString());

  // Unsigned: the seqno stays missing. No inner hash: no body.
  const v1::OuterLink unsigned_link =
      fill_omitted_fields(state_, link.link.outer(), std::nullopt, false);
  EXPECT_FALSE(unsigned_link.has_seqno());
  EXPECT_FALSE(unsigned_link.has_body());
  EXPECT_EQ(unsigned_link.prev().hash(), root_.link_hash);
  EXPECT_EQ(unsigned_link.chain_type().enum_value(), 1);
}

TEST_F(FillOmittedFieldsTest, PresentFieldsAreNeverReplaced) {
  ForgeSwitches switches;
  switches.tamper_prev = switches.tamper_body = true;
  const ForgedLink link = forge_.Forge(2, SettingsInner(2), {}, nullptr, switches);
  const v1::OuterLink filled = fill_omitted_fields(state_, link.link.outer(), kInner, true);
  EXPECT_EQ(filled.SerializeAsString(), link.link.outer().SerializeAsString());
}

TEST_F(FillOmittedFieldsTest, RootLinkOnlyAgainstAnEmptyState) {
  // The complete root link again, against the state that holds it.
  EXPECT_THAT(
      [&] { fill_omitted_fields(state_, root_.outer, std::nullopt, false); },
      ThrowsInternalError<ClientException>(
          20004, 118,
          "fill_omitted_fields: Refusing to fill outer link with invalid sigchain state to fill a "
          "root link: unexpected seqno 1 != 0. TailLinkHash must be empty, found: " +
              hexEncodeUnchecked(root_.link_hash)));
  const TestState empty(ChainType::USER, LinkType::USER_ROOT);
  EXPECT_NO_THROW(fill_omitted_fields(empty, root_.outer, std::nullopt, false));
}

// A good second link of an account chain, and one mutation per check.
struct PlacementCase {
  const char* name;
  std::function<void(v1::OuterLink&)> mutate;
  std::string message;
};

TEST(CheckOuterLinkTest, SevenChecksInOrder) {
  const std::string tail(32, '\x11');
  const std::string body(32, '\x22');
  v1::OuterLink good;
  good.mutable_seqno()->set_seqno(2);
  good.mutable_chain_type()->set_enum_value(3);
  good.mutable_prev()->set_hash(tail);
  good.mutable_type()->set_enum_value(13);
  good.mutable_body()->set_hash(body);
  v1::LinkHash prev;
  prev.set_hash(tail);
  std::array<uint8_t, 32> inner{};
  inner.fill(0x22);

  const std::string hex_tail = hexEncodeUnchecked(tail);
  const std::string hex_body = hexEncodeUnchecked(body);
  const PlacementCase kCases[] = {
      {"seqno", [](v1::OuterLink& l) { l.mutable_seqno()->set_seqno(3); },
       "unexpected seqno: 3 != 2 (link type: ACCOUNT_ADN_CHANGE)"},
      // A wrong seqno is reported before the wrong chain type.
      {"seqno first",
       [](v1::OuterLink& l) {
         l.clear_seqno();
         l.mutable_chain_type()->set_enum_value(1);
       },
       "unexpected seqno: 0 != 2 (link type: ACCOUNT_ADN_CHANGE)"},
      {"root again", [](v1::OuterLink& l) { l.mutable_type()->set_enum_value(12); },
       "unexpected root link ACCOUNT_ROOT at seqno 2"},
      {"chain type", [](v1::OuterLink& l) { l.mutable_chain_type()->set_enum_value(9); },
       "unexpected chain type: 9 != ACCOUNT (link type: ACCOUNT_ADN_CHANGE)"},
      {"chain type absent", [](v1::OuterLink& l) { l.clear_chain_type(); },
       "unexpected chain type: NONE != ACCOUNT (link type: ACCOUNT_ADN_CHANGE)"},
      {"prev", [](v1::OuterLink& l) { l.mutable_prev()->set_hash(std::string(32, '\x12')); },
       "unexpected prev: " + hexEncodeUnchecked(std::string(32, '\x12')) + " != " + hex_tail +
           " (link type: ACCOUNT_ADN_CHANGE)"},
      {"prev absent", [](v1::OuterLink& l) { l.clear_prev(); },
       "unexpected prev:  != " + hex_tail + " (link type: ACCOUNT_ADN_CHANGE)"},
      {"link type", [](v1::OuterLink& l) { l.mutable_type()->set_enum_value(40); },
       "unexpected link type: 40 != ACCOUNT_ADN_CHANGE"},
      {"body", [](v1::OuterLink& l) { l.mutable_body()->set_hash(std::string(32, '\x23')); },
       "unexpected body: " + hexEncodeUnchecked(std::string(32, '\x23')) + " != " + hex_body +
           " (link type: ACCOUNT_ADN_CHANGE)"},
      {"body of 33 bytes", [&](v1::OuterLink& l) { l.mutable_body()->set_hash(body + "x"); },
       "unexpected body: " + hex_body + "78 != " + hex_body + " (link type: ACCOUNT_ADN_CHANGE)"},
  };
  EXPECT_NO_THROW(check_outer_link(good, inner, LinkType::ACCOUNT_ADN_CHANGE, ChainType::ACCOUNT,
                                   prev, 2, LinkType::ACCOUNT_ROOT));
  for (const PlacementCase& c : kCases) {
    v1::OuterLink link = good;
    c.mutate(link);
    EXPECT_THAT(
        [&] {
          check_outer_link(link, inner, LinkType::ACCOUNT_ADN_CHANGE, ChainType::ACCOUNT, prev, 2,
                           LinkType::ACCOUNT_ROOT);
        },
        ThrowsInternalError<ClientException>(20004, 0, "check_outer_link: " + c.message))
        << c.name;
  }
  // Without an expected type and inner hash, neither is compared.
  v1::OuterLink other = good;
  other.mutable_type()->set_enum_value(45);
  other.clear_body();
  EXPECT_NO_THROW(check_outer_link(other, std::nullopt, std::nullopt, ChainType::ACCOUNT, prev, 2,
                                   LinkType::ACCOUNT_ROOT));
}

TEST(CheckOuterLinkTest, FirstLinkMustBeTheRoot) {
  v1::OuterLink first;
  first.mutable_seqno()->set_seqno(1);
  first.mutable_chain_type()->set_enum_value(2);
  first.mutable_type()->set_enum_value(18);
  EXPECT_THAT(
      [&] {
        check_outer_link(first, std::nullopt, std::nullopt, ChainType::EMAIL, v1::LinkHash(), 1,
                         LinkType::EMAIL_ROOT);
      },
      ThrowsInternalError<ClientException>(
          20004, 0, "check_outer_link: first link must be EMAIL_ROOT, not EMAIL_ID_CHANGE"));
  // A root without prev matches the empty tail of an empty chain.
  first.mutable_type()->set_enum_value(17);
  EXPECT_NO_THROW(check_outer_link(first, std::nullopt, std::nullopt, ChainType::EMAIL,
                                   v1::LinkHash(), 1, LinkType::EMAIL_ROOT));
}

TEST(CheckOuterLinkTest, ArgumentPairComesFirst) {
  // The link is wrong in every way; the arguments are reported.
  const std::string message =
      "check_outer_link: invalid arguments: both `inner_link_hash` and `expected_link_type` "
      "have to be none or both have value";
  EXPECT_THAT(
      [] {
        check_outer_link(v1::OuterLink(), kInner, std::nullopt, ChainType::USER, Tail(), 5,
                         LinkType::USER_ROOT);
      },
      ThrowsInternalError<ClientException>(1, 37, message));
  EXPECT_THAT(
      [] {
        check_outer_link(v1::OuterLink(), std::nullopt, LinkType::USER_ROOT, ChainType::USER,
                         Tail(), 5, LinkType::USER_ROOT);
      },
      ThrowsInternalError<ClientException>(1, 37, message));
}

}  // namespace
}  // namespace jexobase::testing
