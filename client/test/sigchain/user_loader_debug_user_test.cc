// The debug report of a user's chains: the text written from a key-server
// answer, and the loader's fetch behind it with its request accounting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/client_exception.h"
#include "core/context_canceled_exception.h"
#include "core/protobuf_parse_exception.h"
#include "instrumenters/chain_loader_instrumenter.h"
#include "instrumenters/performance_instrumenter.h"
#include "raradiver/v1/user_links.pb.h"
#include "sigchain/sigchain_debug_report.h"
#include "support/fake_key_server.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/testable_user_loader.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;
using ::testing::ElementsAre;
using testing::FakeKeyServer;
using testing::FetchedChainArg;
using testing::KeyServerTestEnv;
using testing::TestableUserLoader;
using testing_util::ThrowsInternalError;

// The text ends without a newline: the box count is the last line, and the entries of the boxes,
// if there are some, follow on that same line.
const std::string kEmptyReport =
    "uid: u1\n<empty user chain>\n<empty email chain>\n<empty account chain>\n"
    "<empty adn chain>\n<empty membership chain>\nuser key boxes: 0";

// An empty kid leaves the field unset instead of setting it to no bytes. The report writes "(no
// kid)" for such a base, just as it does for an inner link with no base at all.
v1::UserInnerLinkBase Base(const std::string& kid) {
  v1::UserInnerLinkBase base;
  if (!kid.empty()) base.mutable_kid()->set_key_bytes(kid);
  return base;
}

// Wraps an inner message as a chain link. The type is a plain number, so a test can also write one
// that has no name. The device name goes into the preimages beside the inner link, because the
// report takes it from there; an empty name leaves the preimage unset.
template <typename Inner>
v1::LinkGeneric Link(int64_t type, uint64_t seqno, const Inner& inner,
                     const std::string& device_name = "") {
  v1::LinkGeneric link;
  link.mutable_outer()->mutable_seqno()->set_seqno(seqno);
  link.mutable_outer()->mutable_type()->set_enum_value(type);
  link.set_inner(inner.SerializeAsString());
  if (!device_name.empty()) {
    link.mutable_preimages()->mutable_device()->mutable_value()->set_name(device_name);
  }
  return link;
}

// Builds the outer part through Link and then replaces the inner bytes. With "\xff" they are not a
// valid protobuf message, since a varint byte with its top bit set must be followed by another, so
// a test can tell whether the report parses the inner link.
v1::LinkGeneric RawLink(int64_t type, uint64_t seqno, const std::string& inner) {
  v1::LinkGeneric link = Link(type, seqno, v1::UserInnerLinkBase());
  link.set_inner(inner);
  return link;
}

// Works for the inner messages with a repeated to_revoke field. The report lists the ids in the
// order they are added here.
template <typename Inner>
void AddRevoked(Inner& inner, const std::vector<std::string>& ids) {
  for (const auto& id : ids) inner.add_to_revoke()->set_device_id(id);
}

// Sets neither ad nor escrow_ad. The caller fills one of them to make a puk box or an escrow box;
// a box left with neither is reported as unknown.
v1::UserKeyBox Box(const std::string& sender, const std::string& receiver) {
  v1::UserKeyBox box;
  box.mutable_sender_key()->set_key_bytes(sender);
  box.mutable_receiver_key()->set_key_bytes(receiver);
  return box;
}

// The first line after the user-chain heading of a report on one link.
std::string UserLinkLine(const v1::LinkGeneric& link) {
  v1::GetSigchainResponse response;
  *response.add_user_chain() = link;
  const std::string report = sigchain_debug_report(UserID("u1"), response);
  const std::string heading = "uid: u1\nuser chain: \n";
  // A googletest ASSERT returns without a value and so cannot stand in a function that returns a
  // string; hence EXPECT.
  EXPECT_EQ(report.substr(0, heading.size()), heading);
  // The heading is 21 characters long, so the link's line begins at offset 21 and runs to the next
  // newline. One follows, because the empty chains are written after the user chain.
  const std::size_t start = heading.size();
  return report.substr(start, report.find('\n', start) - start);
}

TEST(SigchainDebugReportTest, AnEmptyAnswerGivesTheFiveEmptyChainsAndNoBox) {
  EXPECT_EQ(sigchain_debug_report(UserID("u1"), v1::GetSigchainResponse()), kEmptyReport);
}

struct LinkCase {
  std::string name;
  v1::LinkGeneric link;
  std::string line;
};

// Covers types 1 to 9, each with its own inner message, then types that the report writes from the
// outer link alone. Those have no kid bracket either, as the kid is part of the inner link.
TEST(SigchainDebugReportTest, EachUserLinkTypeWritesItsDetails) {
  v1::InnerLinkUserRoot root;
  *root.mutable_base() = Base("\xab\x01");
  root.mutable_device_id()->set_device_id("\x01\xfe");
  root.mutable_device_type()->set_enum_value(2);
  v1::InnerLinkDeviceAdd add;
  *add.mutable_base() = Base("\x0c");
  add.mutable_device_id()->set_device_id("\x0d");
  add.mutable_device_type()->set_enum_value(9);  // no such type
  // Two ids of different length show that each id is turned into hex by itself and then joined:
  // {0a0b, 0c}.
  AddRevoked(add, {"\x0a\x0b", "\x0c"});
  v1::InnerLinkDeviceApprove approve;
  *approve.mutable_base() = Base("");
  // The base itself stays unset here, while the approve link above has a base without a kid. Both
  // must give "(no kid)".
  v1::InnerLinkDeviceRevoke revoke;
  AddRevoked(revoke, {"\x10"});
  v1::InnerLinkDeviceRotate rotate;
  *rotate.mutable_base() = Base("\x11");
  rotate.mutable_to_rotate()->set_device_id("\x12\x13");
  v1::InnerLinkPerUserKeyRotate puk;
  *puk.mutable_base() = Base("\x14");
  v1::InnerLinkEmailChange email;
  v1::InnerLinkAccountChange account;
  *account.mutable_base() = Base("\x15");
  v1::InnerLinkDeviceRename rename;
  *rename.mutable_base() = Base("\x16");

  const std::vector<LinkCase> cases = {
      {"root", Link(1, 1, root, "laptop"),
       "  seqno:1 type:USER_ROOT (kid: ab01) device_id:01fe device_type:PHONE device_name:laptop"},
      {"device add without name preimage, unknown device type", Link(2, 2, add),
       "  seqno:2 type:USER_DEVICE_ADD (kid: 0c) device_id:0d device_type:NONE device_name: "
       "to_revoke:{0a0b, 0c}"},
      {"approve revoking nothing, empty kid", Link(3, 3, approve),
       "  seqno:3 type:USER_DEVICE_APPROVE (no kid) to_revoke:{}"},
      {"revoke without base", Link(4, 4, revoke),
       "  seqno:4 type:USER_DEVICE_REVOKE (no kid) to_revoke:{10}"},
      {"rotate", Link(5, 5, rotate), "  seqno:5 type:USER_DEVICE_ROTATE (kid: 11) to_rotate:1213"},
      {"per-user-key rotate", Link(6, 6, puk), "  seqno:6 type:USER_PER_USER_KEY_ROTATE (kid: 14)"},
      {"e-mail change", Link(7, 7, email), "  seqno:7 type:USER_EMAIL_CHANGE (no kid)"},
      {"account change", Link(8, 8, account), "  seqno:8 type:USER_ACCOUNT_CHANGE (kid: 15)"},
      {"rename", Link(9, 9, rename, "new name"),
       "  seqno:9 type:USER_DEVICE_RENAME (kid: 16) device_name:new name"},
      // Types without details are not parsed at all.
      {"set lockdown", RawLink(32, 10, "\xff"), "  seqno:10 type:USER_SET_LOCKDOWN"},
      {"add and approve", RawLink(31, 11, "\xff"), "  seqno:11 type:USER_DEVICE_ADD_AND_APPROVE"},
      {"unknown type number", RawLink(999, 12, "\xff"), "  seqno:12 type:999"},
  };
  // Each case gets a report of its own, so a wrong line in one does not hide the others.
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UserLinkLine(c.link), c.line);
  }
}

// Leaves the account chain empty, so that the order shows with an empty chain between filled ones.
// The e-mail link has inner bytes that do not parse, and the report is written all the same.
TEST(SigchainDebugReportTest, WritesEveryChainInOrderAndTheBoxesOnTheLastLine) {
  v1::GetSigchainResponse response;
  v1::InnerLinkPerUserKeyRotate puk;
  *response.add_user_chain() = Link(6, 4, puk);
  *response.add_email_chain() = RawLink(17, 1, "\xff");
  *response.add_adn_chain() = RawLink(10, 1, "");
  *response.add_adn_chain() = RawLink(11, 2, "");
  *response.add_membership_chain() = RawLink(15, 1, "");
  // Keys are cut to their first three bytes: 01 02 03 04 05 is written as 010203, and aa bb cc dd
  // as aabbcc.
  v1::UserKeyBox puk_box = Box("\x01\x02\x03\x04\x05", "\xaa\xbb\xcc\xdd");
  puk_box.mutable_ad()->mutable_g()->set_generation(3);
  *response.add_puk_seeds() = puk_box;
  // Keys shorter than three bytes are written whole, so ff stays ff, and the empty receiver key
  // leaves nothing after the arrow.
  v1::UserKeyBox escrow_box = Box("\xff", "");
  escrow_box.mutable_escrow_ad()->mutable_escrowed_user_seqno()->set_seqno(7);
  *response.add_puk_seeds() = escrow_box;
  *response.add_puk_seeds() = Box("\x12\x34\x56\x78", "\x9a");

  // The literals from the box count on carry no newline: each box begins with two spaces on the
  // line of the count.
  EXPECT_EQ(sigchain_debug_report(UserID("bob"), response),
            "uid: bob\n"
            "user chain: \n"
            "  seqno:4 type:USER_PER_USER_KEY_ROTATE (no kid)\n"
            "email_chain: \n"
            "  seqno:1 type:EMAIL_ROOT\n"
            "<empty account chain>\n"
            "adn_chain: \n"
            "  seqno:1 type:ADN_ROOT\n"
            "  seqno:2 type:ADN_ACCOUNT_ID_CHANGE\n"
            "membership_chain: \n"
            "  seqno:1 type:MEMBERSHIP_ROOT\n"
            "user key boxes: 3"
            "  puk box gen:3 010203 -> aabbcc"
            "  escrow box for seqno:7 ff -> "
            "  unknown box 123456 -> 9a");
}

TEST(SigchainDebugReportTest, AUserLinkWhoseInnerLinkDoesNotParseFailsTheReport) {
  // Indexed by type number less one, so the order here must follow the type numbers: type 4 takes
  // messages[3], InnerLinkDeviceRevoke.
  const std::vector<std::string> messages = {
      "InnerLinkUserRoot",     "InnerLinkDeviceAdd",     "InnerLinkDeviceApprove",
      "InnerLinkDeviceRevoke", "InnerLinkDeviceRotate",  "InnerLinkPerUserKeyRotate",
      "InnerLinkEmailChange",  "InnerLinkAccountChange", "InnerLinkDeviceRename"};
  for (int64_t type = 1; type <= 9; ++type) {
    SCOPED_TRACE(type);
    v1::GetSigchainResponse response;
    *response.add_user_chain() = RawLink(type, 1, "\xff");
    EXPECT_THAT([&] { sigchain_debug_report(UserID("u1"), response); },
                ThrowsInternalError<ProtobufParseException>(
                    6001, 2, "parsing message error: raradiver.v1." + messages[type - 1]));
  }
}

TEST(SigchainDebugReportTest, HexEncodeAndJoin) {
  google::protobuf::RepeatedPtrField<v1::DeviceID> ids;
  EXPECT_EQ(hex_encode_and_join(ids), "");
  // The length is passed because a plain literal ends at its first zero byte, which would leave
  // this id empty.
  ids.Add()->set_device_id("\x00\xff", 2);
  EXPECT_EQ(hex_encode_and_join(ids), "00ff");
  ids.Add();  // an id without bytes still takes its place
  ids.Add()->set_device_id("\x7f");
  EXPECT_EQ(hex_encode_and_join(ids), "00ff, , 7f");
}

// Fields left out stay unset, which is not the same as an empty identifier or a low of 0. A bare
// Arg(type) thus stands for a request that carried neither field.
FetchedChainArg Arg(ChainType type, std::optional<std::string> iden = std::nullopt,
                    std::optional<uint64_t> low = std::nullopt) {
  return FetchedChainArg{type, std::move(iden), low};
}

// Runs DebugUser against the fake key server, with a database in memory so that no test finds what
// another has stored.
class UserLoaderDebugUserTest : public ::testing::Test {
 protected:
  UserLoaderDebugUserTest() {
    env_.gctx().setDB(nullptr, ":memory:");
    loader_ = std::make_unique<TestableUserLoader>(&env_.gctx());
    // A type and a text set by the test let it see that the caller's token is sent on as given.
    token_.set_type(v1::SigchainToken::EMAIL_SENDER_TOKEN);
    token_.set_token("sender-token");
  }

  // An answer whose root names `uid`, with a box.
  static v1::GetSigchainResponse AnswerFor(const std::string& uid) {
    // The uid in the root matters: the loader compares it with the requested one and refuses the
    // answer if they differ.
    v1::InnerLinkUserRoot root;
    root.mutable_uid()->set_uid(uid);
    v1::GetSigchainResponse response;
    *response.add_user_chain() = Link(1, 1, root);
    v1::UserKeyBox box = Box("\x01", "\x02");
    box.mutable_ad()->mutable_g()->set_generation(1);
    *response.add_puk_seeds() = box;
    return response;
  }

  // Reads the number of loads from the loader's statistics. Failed calls count as well: two
  // failing reports give 2.
  uint64_t CountedLoads() {
    return env_.gctx()
        .GetPerfInstrumenter()
        ->GetChainLoaderInstrumenter()
        ->GetUserLoaderStatInterval()
        .loads;
  }

  // Declared before the loader and therefore destroyed after it, since the loader is built on a
  // pointer to this environment's global context.
  KeyServerTestEnv env_;
  std::unique_ptr<TestableUserLoader> loader_;
  v1::SigchainToken token_;
};

TEST_F(UserLoaderDebugUserTest, ReportsEveryChainFromItsStartUnderTheCallersToken) {
  const auto answer = AnswerFor("bob");
  env_.server().Chains().get_sigchain.SetResponse(answer);

  // Comparing with the free function's text for the same answer shows that the loader adds nothing
  // and leaves nothing out.
  EXPECT_EQ(loader_->DebugUser(env_.WorkerCtx(), UserID("bob"), token_),
            sigchain_debug_report(UserID("bob"), answer));

  const auto fetches = env_.server().Fetches();
  ASSERT_EQ(fetches.size(), 1u);
  const auto& fetch = fetches[0].users.at(0);
  ASSERT_TRUE(fetch.token.has_value());
  EXPECT_EQ(fetch.token->type(), v1::SigchainToken::EMAIL_SENDER_TOKEN);
  EXPECT_EQ(fetch.token->token(), "sender-token");
  // The user chain is asked for by uid from 0 and the other four by type alone, although the
  // caller passes no flag saying which chains it needs.
  EXPECT_THAT(fetch.args,
              ElementsAre(Arg(ChainType::USER, "bob", 0), Arg(ChainType::ACCOUNT),
                          Arg(ChainType::ADN), Arg(ChainType::MEMBERSHIP), Arg(ChainType::EMAIL)));
  EXPECT_EQ(CountedLoads(), 1u);
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  EXPECT_EQ(loader_->PendingCount(), 0u);
}

TEST_F(UserLoaderDebugUserTest, FailuresPassThroughAndTheRequestStillCompletes) {
  // A root that names another user.
  env_.server().Chains().get_sigchain.SetResponse(AnswerFor("mallory"));
  // The uid check works on the fetched answer, so this call has already been counted as a load
  // when it fails.
  EXPECT_THAT([&] { loader_->DebugUser(env_.WorkerCtx(), UserID("bob"), token_); },
              ThrowsInternalError<ClientException>(
                  1, 120,
                  "validateGetSigchainResponse: fetched user does not match arg: (user) mallory "
                  "!= (arg) bob"));
  // A later user link that does not parse: no partial report.
  auto answer = AnswerFor("bob");
  *answer.add_user_chain() = RawLink(2, 2, "\xff");
  // The root is right this time, so the answer passes the uid check and the failure comes from the
  // second link, when the report parses it.
  env_.server().Chains().get_sigchain.SetResponse(answer);
  EXPECT_THROW(loader_->DebugUser(env_.WorkerCtx(), UserID("bob"), token_), ProtobufParseException);

  // Both failing calls are counted, and both must have given back their registration, or a later
  // Shutdown could wait for a request that has long ended.
  EXPECT_EQ(CountedLoads(), 2u);
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  EXPECT_EQ(loader_->PendingCount(), 0u);
}

TEST_F(UserLoaderDebugUserTest, AfterShutdownNothingIsFetched) {
  loader_->Shutdown(env_.WorkerCtx());
  // The refusal comes from registering the request, which precedes the fetch; hence the server
  // sees nothing and no registration is left behind.
  EXPECT_THAT(
      [&] { loader_->DebugUser(env_.WorkerCtx(), UserID("bob"), token_); },
      ThrowsInternalError<ClientException>(
          1, 120, "registerOutstandingRequest: request aborted because loader was shutdown"));
  EXPECT_TRUE(env_.server().Fetches().empty());
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
}

// The answer is never released before Shutdown: only the cancellation can
// end the report's wait.
TEST(UserLoaderDebugUserShutdownTest, ShutdownCancelsAReportWaitingForTheKeyServer) {
  KeyServerTestEnv env;
  env.gctx().setDB(nullptr, ":memory:");
  TestableUserLoader loader(&env.gctx());
  env.server().HoldAnswers("sigchain");
  // Kept in a variable because the test looks afterwards whether Shutdown has canceled this very
  // context.
  const auto ctx = env.WorkerCtx();
  // An exception that leaves a thread's function ends the process, so it is caught in the thread
  // and carried over to the test.
  std::exception_ptr error;
  std::thread report([&] {
    try {
      loader.DebugUser(ctx, UserID("bob"), v1::SigchainToken());
    } catch (...) {
      error = std::current_exception();
    }
  });
  // Without this wait Shutdown could come first, and the call would be refused at registration
  // instead of being canceled while it waits.
  ASSERT_TRUE(env.server().WaitForHeld(1));

  loader.Shutdown(env.WorkerCtx());
  // Once join has returned, the thread's write to error is visible here, so it needs no lock.
  report.join();

  EXPECT_TRUE(ctx->IsCanceled());
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), ContextCanceledException);
  EXPECT_EQ(loader.OutstandingCount(), 0u);
  EXPECT_EQ(loader.PendingCount(), 0u);
  // The one answer is still held at the server, which shows that the report ended without it.
  EXPECT_EQ(env.server().ReleaseHeld(), 1u);
}

}  // namespace
}  // namespace jexobase
