// Locating a user in the last link of a membership chain: the forged chain's
// additions, the link kinds and lists that are refused, the body check and
// the preimage and commitment searches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/protobuf_parse_exception.h"
#include "sigchain/locate_user_in_membership_chain.h"
#include "support/forged_side_chains.h"
#include "support/internal_error_matchers.h"
#include "support/proto_user_id.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

using testing::Uid;

namespace v1 = raradiver::v1;
using testing::CommitmentTo;
using testing::ForgedSideChains;
using testing::MemberPreimage;
using testing_util::ThrowsInternalError;
using user_sigchain::locate_user_in_membership_chain;
using user_sigchain::MembershipLocation;
using Links = google::protobuf::RepeatedPtrField<v1::LinkGeneric>;

MembershipLocation Locate(const Links& links, const std::string& uid) {
  return locate_user_in_membership_chain(nullptr, links, Uid(uid));
}

Links ListOf(const std::vector<v1::LinkGeneric>& links) {
  Links list;
  for (const v1::LinkGeneric& link : links) *list.Add() = link;
  return list;
}

// A member change at seqno 4 of the forged chain: the preimages in `members`
// order, the commitments in `committed` order (indices into `members`).
v1::LinkGeneric MemberChange(const std::vector<v1::MemberForMembershipChainPreimage>& members,
                             const std::vector<size_t>& committed) {
  const ForgedSideChains forged = testing::MakeForgedSideChains();
  v1::LinkPreimages preimages;
  auto inner = testing::TimedInner<v1::InnerLinkChangeMembers>();
  for (const auto& member : members) *preimages.add_added_users() = member;
  for (size_t i : committed) *inner.add_added_users() = CommitmentTo(members[i]);
  return forged.membership_forge
      .Forge(static_cast<int64_t>(LinkType::MEMBERSHIP_CHANGE_MEMBERS), inner, {}, &preimages)
      .link;
}

TEST(MembershipLocationTest, FindsTheForgedAdditions) {
  const ForgedSideChains forged = testing::MakeForgedSideChains();
  const Links chain = ListOf({forged.membership[0].link, forged.membership[1].link});
  EXPECT_EQ(Locate(chain, ForgedSideChains::kUid),
            (MembershipLocation{ForgedSideChains::kUserSeqno, ForgedSideChains::kMembershipSeqno,
                                ForgedSideChains::kAdditionIndex}));
  EXPECT_EQ(Locate(chain, "user-22"), (MembershipLocation{1, 2, 1}));
  // Only the last link counts: alone, or after links that say anything.
  EXPECT_EQ(Locate(ListOf({forged.membership[1].link}), "user-22"), (MembershipLocation{1, 2, 1}));
  EXPECT_EQ(Locate(ListOf({forged.membership[2].link, forged.membership[1].link}), "user-22"),
            (MembershipLocation{1, 2, 1}));
}

TEST(MembershipLocationTest, FirstMatchesWin) {
  // The same user twice: the first preimage, wherever its commitment is.
  const auto first = MemberPreimage("user-1", 3);
  const auto second = MemberPreimage("user-1", 9);
  EXPECT_EQ(Locate(ListOf({MemberChange({first, second}, {1, 0})}), "user-1"),
            (MembershipLocation{3, 4, 1}));
  // The same commitment twice: its first position.
  EXPECT_EQ(Locate(ListOf({MemberChange({first}, {0, 0})}), "user-1"),
            (MembershipLocation{3, 4, 0}));
  // An empty uid matches the first preimage without a user id.
  EXPECT_EQ(Locate(ListOf({MemberChange({first, MemberPreimage("", 5)}, {0, 1})}), ""),
            (MembershipLocation{5, 4, 1}));
}

TEST(MembershipLocationTest, BodyIsCheckedOnlyWhenPresent) {
  const ForgedSideChains forged = testing::MakeForgedSideChains();
  v1::LinkGeneric link = forged.membership[1].link;
  link.mutable_outer()->clear_body();
  EXPECT_EQ(Locate(ListOf({link}), ForgedSideChains::kUid).addition_index, 0);

  link = forged.membership[1].link;
  std::string body = link.outer().body().hash();
  body[0] = static_cast<char>(body[0] ^ 1);
  link.mutable_outer()->mutable_body()->set_hash(body);
  EXPECT_THAT([&] { Locate(ListOf({link}), ForgedSideChains::kUid); },
              ThrowsInternalError<InternalError>(
                  20004, 37,
                  "unexpected body: " + hexEncodeUnchecked(body) + " != " +
                      hexEncodeUnchecked(forged.membership[1].body) + " in membership chain link"));
}

TEST(MembershipLocationTest, Refusals) {
  const ForgedSideChains forged = testing::MakeForgedSideChains();
  const v1::LinkGeneric& root = forged.membership[0].link;
  const v1::LinkGeneric& change = forged.membership[1].link;
  const std::string prefix = "locate_user_in_membership_chain: ";
  const std::string wrong_type =
      "Unexpected link type in membership chain (wanted MEMBERSHIP_CHANGE_MEMBERS, got: ";
  const std::string no_preimage = "Didn't find preimage matching UID, <";
  struct Case {
    const char* name;
    std::function<Links()> links;
    std::string uid;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no links", [] { return Links(); }, "user-1",
       "Trying to locate user in zero membership links"},
      {"root after the addition",
       [&] {
         return ListOf({change, root});
       },
       "user-1", wrong_type + "MEMBERSHIP_ROOT)"},
      {"add groups last",
       [&] {
         return ListOf({root, change, forged.membership[2].link});
       },
       "user-1", wrong_type + "MEMBERSHIP_ADD_GROUPS)"},
      {"unknown type",
       [&] {
         v1::LinkGeneric link = change;
         link.mutable_outer()->mutable_type()->set_enum_value(99);
         return ListOf({link});
       },
       "user-1", wrong_type + "99)"},
      {"unknown user", [&] { return ListOf({change}); }, "user-3",
       no_preimage + "user-3>, on membership link"},
      {"a uid prefix is not the uid", [&] { return ListOf({change}); }, "user",
       no_preimage + "user>, on membership link"},
      {"no preimages",
       [&] {
         v1::LinkGeneric link = change;
         link.clear_preimages();
         return ListOf({link});
       },
       "user-1", no_preimage + "user-1>, on membership link"},
      {"commitment missing",
       [] { return ListOf({MemberChange({MemberPreimage("user-1", 3)}, {})}); }, "user-1",
       "Didn't find matching commitment"},
      {"commitment of another record",
       [] {
         return ListOf(
             {MemberChange({MemberPreimage("user-1", 3), MemberPreimage("user-2", 3)}, {1})});
       },
       "user-1", "Didn't find matching commitment"},
      {"preimage changed after committing",
       [&] {
         v1::LinkGeneric link = change;
         link.mutable_preimages()
             ->mutable_added_users(0)
             ->mutable_value()
             ->mutable_user_sigchain_seqno()
             ->set_seqno(4);
         return ListOf({link});
       },
       "user-1", "Didn't find matching commitment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Links links = c.links();
    EXPECT_THAT([&] { Locate(links, c.uid); },
                ThrowsInternalError<InternalError>(20004, 0, prefix + c.error));
  }
}

TEST(MembershipLocationTest, MalformedInnerLinkThrowsParseError) {
  const ForgedSideChains forged = testing::MakeForgedSideChains();
  v1::LinkGeneric link = forged.membership[1].link;
  link.set_inner("\xff");
  EXPECT_THROW(Locate(ListOf({link}), ForgedSideChains::kUid), ProtobufParseException);
}

}  // namespace
}  // namespace jexobase
