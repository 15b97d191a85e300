/*
 * Runs an identity poster on a started worker thread against a stub identity provider and a fake
 * meeting, and checks what reaches the meeting's board, the host's callbacks and the log. A
 * request enters on the test thread as the host's would. Attested requests then pass through the
 * stub's `obtain_and_post` on a helper thread, and finished tokens and results show up once the
 * test pumps the host's queue. Tests therefore wait by pumping to a count, and call `settle()`
 * before asserting that something did not happen. Calls to the stub are recorded under a mutex,
 * because they arrive off the test thread.
 */
#include "devicekeys/identity_poster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/meeting.pb.h"
#include "core/base64.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/exception_info.h"
#include "core/hex.h"
#include "core/protocol_constants.h"
#include "runtime/jexo_app_logger.h"
#include "runtime/worker_thread.h"
#include "support/fake_meeting_app.h"
#include "support/heartbeat_pump.h"
#include "support/held_meeting_object.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/stub_idp_manager.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_util::ThrowsInternalError;
using ObtainAndPostResult = IIdpManager::ObtainAndPostResult;

std::string const kIskHex = "c19a797fa1fd590cd2e5b42d1cf5f246e29b91684e2f87404b81dc345c7a56a0";

// The key field takes raw bytes, so the hex constant is decoded first. Passing `bytes` lets a test
// offer an empty or a different key.
raradiver::v1::IdentitySharingKey isk(std::string const& bytes = hexDecodeToString(kIskHex)) {
  raradiver::v1::IdentitySharingKey key;
  key.set_key(bytes);
  return key;
}

// The cast yields null both when the error carries no exception info and when it carries another
// kind. Both give -1, which stays distinct from the extended code 0 that one failure row expects.
int extendedCode(ErrorDesc const& error) {
  auto const info =
      std::dynamic_pointer_cast<InternalErrorExceptionInfo>(error.get_exception_info());
  return info ? static_cast<int>(info->get_ext_code()) : -1;
}

// The visibility's set flags, in field order; "identifier{...}" only when
// the identifier part is present.
std::string flags(raradiver::v1::IdentityVisibility const& visibility) {
  // The spacing is part of the expected strings: a space follows `share_attestation` and one
  // precedes each identifier flag. Attestation with only the adn and domain flags gives
  // "share_attestation identifier{ show_adn show_idp_domain }", and a present but empty identifier
  // gives "identifier{ }".
  std::string out = visibility.share_attestation() ? "share_attestation " : "";
  if (visibility.has_identifier()) {
    raradiver::v1::IdentifierVisibility const& id = visibility.identifier();
    out += "identifier{";
    if (id.show_email()) out += " show_email";
    if (id.show_name()) out += " show_name";
    if (id.show_adn()) out += " show_adn";
    if (id.show_idp_domain()) out += " show_idp_domain";
    out += " }";
  }
  return out;
}

// The same value goes into the poster and into the checks on tokens and attestation calls, so a
// participant that was mixed up or only partly copied shows as a mismatch.
MeetingParticipant ownParticipant() {
  MeetingParticipant me;
  me.meeting_user_id = MeetingUserID(std::vector<uint8_t>{0x11, 0xab});
  me.unique_id = 7;
  me.hardware_id = "hardware-me";
  return me;
}

// What obtain_and_post was asked for.
struct ObtainAndPostCall {
  // Filled by position from braced lists, so the field order must match those lists. The two
  // neighbouring bools would swap without a compile error.
  std::string isk;
  bool show_email;
  bool show_name;
  CachedIDPAttestationTypes cached_types;
  // Whether the caller passed a non-null `PostDetails` pointer; the pointer itself is not kept.
  bool details_asked;
};

// One meeting of one user: the poster on a started meeting worker, the
// user's stub identity-provider manager, and the host's meeting app, whose
// tasks the test runs by pumping Heartbeat.
class IdentityPosterTest : public ::testing::Test {
 protected:
  IdentityPosterTest() {
    auto stub = std::make_unique<testing::StubIdpManager>();
    // Taken before the move, since ownership passes to the global context and the local pointer
    // can't be used afterwards. Tests install their answers through this raw pointer.
    idp_ = stub.get();
    user_.gctx.setIdpManager(std::move(stub));
    worker_.Start("meeting_worker");
  }
  // This body runs before any member is destroyed. `poster_`, `calls_` and the mutex are declared
  // after `worker_` and so are destroyed before it, which is why the worker has to be stopped here
  // and not left to its own destructor.
  ~IdentityPosterTest() override { worker_.Stop(); }

  // Answers every attestation request with `result`, recording it.
  void answerObtainAndPost(ObtainAndPostResult result) {
    // The lambda runs later and on another thread, so `result` is captured by value. Install it
    // before the request that should meet it.
    idp_->obtain_and_post = [this, result](auto const&, MeetingParticipant const& participant,
                                           std::string const& key, bool show_email, bool show_name,
                                           CachedIDPAttestationTypes const& types,
                                           IIdpManager::PostDetails* details) {
      EXPECT_EQ(participant, me_);
      record({key, show_email, show_name, types, details != nullptr});
      return result;
    };
  }
  void record(ObtainAndPostCall call) {
    std::lock_guard<std::mutex> const lock(calls_mutex_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can look through the calls while a helper thread
  // may still be adding one.
  std::vector<ObtainAndPostCall> calls() {
    std::lock_guard<std::mutex> const lock(calls_mutex_);
    return calls_;
  }

  // Uses a main-thread context, as a call from the host does. It only hands over the settings; the
  // outcome has to be awaited with one of the pumping helpers.
  void request(bool share_attestation, bool show_email, bool show_name) {
    poster_.SetIdentityAttestationSettings(mainCtx(), share_attestation, show_email, show_name);
  }

  // The tokens on the board, in posting order, each checked to carry the
  // version byte and to come from the own participant.
  std::vector<client::IdentitySharingToken> tokens() const {
    // Reads the whole board afresh on each call, so index 0 stays the first token ever posted and
    // `back()` is the newest. The payload is one version byte followed by the serialized message:
    // a payload of 41 bytes is parsed from offset 1 with length 40.
    std::vector<client::IdentitySharingToken> out;
    for (BulletinBoardItem const& item : meeting_.Board()) {
      if (item.category != kBulletinBoardCategoryIdentitySharingToken) continue;
      EXPECT_EQ(item.author, me_);
      EXPECT_EQ(item.payload.at(0), 1);
      client::IdentitySharingToken token;
      EXPECT_TRUE(
          token.ParseFromArray(item.payload.data() + 1, static_cast<int>(item.payload.size() - 1)));
      out.push_back(token);
    }
    return out;
  }
  // `n` counts all tokens since the test began, not new ones. The wait also ends with more than
  // `n`, so a test that needs an exact number settles and checks the size afterwards.
  bool pumpUntilTokens(std::size_t n) {
    return pump_.PumpUntil([&] { return tokens().size() >= n; });
  }
  std::vector<testing::RecordedCall> results() const {
    return meeting_.log().Calls("OnIdentityAttestationPostResultForMeeting");
  }
  // Like the token count, this is cumulative over the whole test.
  bool pumpUntilResults(std::size_t n) {
    return pump_.PumpUntil([&] { return results().size() >= n; });
  }
  // Runs what the worker and the host still have to do.
  void settle() {
    // Three steps, because work crosses threads both ways: the first pump runs host tasks that may
    // queue worker tasks, waiting on an empty task lets the worker get through what was queued
    // ahead of it, and the last pump runs what the worker handed back to the host.
    pump_.Pump(1);
    worker_.PushTask(user_.ctx, [](auto const&) {}).wait();
    pump_.Pump(1);
  }
  std::vector<std::string> logged(std::string const& function) const {
    return testing::LoggedLevelsAndMessages(user_.logger, "IdentityPoster", function);
  }

  std::shared_ptr<Context> mainCtx() const {
    return Context::NewMainThreadContext(Context::JB_SERVICE);
  }

  // Declared first because the logger, the held meeting, the worker, the poster and the pump all
  // refer into it. Members are built in declaration order and destroyed in reverse, so moving this
  // down would leave them with references to an unbuilt object.
  testing::TestUserContext user_;
  // Hands the lines to the host's OnJexobaseLog, at once on a main-thread
  // context, as the facade's logger does.
  JexoAppLogger host_logger_{&user_.manager};
  // Not owned; the global context holds the stub. Null in the failure row that runs without a
  // manager.
  testing::StubIdpManager* idp_;
  testing::FakeMeetingApp meeting_;
  // The meeting object the host holds: its work reaches the host.
  testing::HeldMeetingObject held_meeting_{user_.manager, meeting_};
  WorkerThread worker_{&user_.logger, &user_.manager, Context::JB_SERVICE, 1};
  MeetingDesc const desc_{"meeting-1", "0123456789abcdef"};
  MeetingParticipant const me_ = ownParticipant();
  // Must stay below `worker_`, `meeting_`, `desc_` and `me_`, which its constructor is given.
  IdentityPoster poster_{&user_.gctx, worker_, &meeting_, desc_, me_};
  // Each pump runs the host's queued tasks on the calling test thread under a fresh main-thread
  // context.
  testing::HeartbeatPump pump_{[this] {
    user_.manager.ExecuteQueue(Context::NewMainThreadContext(Context::JB_SERVICE), false);
  }};
  // Guards `calls_`, which helper threads write and the test thread reads.
  std::mutex calls_mutex_;
  std::vector<ObtainAndPostCall> calls_;
};

TEST_F(IdentityPosterTest, AllFalseSettingsPublishAnEmptyVisibilityTaggedUnderTheKey) {
  // No attestation answer is installed: with all settings false the identity provider must not be
  // asked, which the empty call list at the end confirms.
  poster_.Initialize(user_.ctx, isk(), {});
  request(false, false, false);
  ASSERT_TRUE(pumpUntilTokens(1));

  client::IdentitySharingToken const token = tokens().at(0);
  ASSERT_TRUE(token.has_id_visibility());
  EXPECT_EQ(token.id_visibility().ByteSizeLong(), 0u);
  // The empty visibility's canonical encoding is the empty CBOR map, 0xa0.
  std::string const key = hexDecodeToString(kIskHex);
  // The expected tag is worked out here with OpenSSL alone, not with the poster's own signing
  // function, so this test pins the formula: HMAC-SHA256 under the sharing key over the 32-byte
  // SHA-256 digest of the encoding, not over the encoding itself.
  unsigned char const empty_map = 0xa0;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(&empty_map, 1, digest);
  // Sized for the largest digest OpenSSL supports; only the first `tag_len` bytes, 32 for SHA-256,
  // are compared.
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int tag_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), digest, sizeof digest, tag,
       &tag_len);
  ASSERT_EQ(tag_len, 32u);
  EXPECT_EQ(token.tag(), std::string(reinterpret_cast<char const*>(tag), tag_len));

  // The token wait returns as soon as one token is seen. Only after settling does an empty result
  // list mean that no result was on its way.
  settle();
  EXPECT_THAT(results(), IsEmpty());
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(IdentityPosterTest, VisibilityFollowsTheSettings) {
  answerObtainAndPost(ObtainAndPostResult::SUCCESS);
  poster_.Initialize(user_.ctx, isk(), {});
  struct Case {
    bool share, email, name;
    char const* visibility;  // the visibility's text form
  };
  // The rows show that the adn and domain flags follow the attestation alone, while e-mail and
  // name follow their own settings with or without it. The third row asks for neither, yet still
  // gets an identifier part.
  Case const cases[] = {
      {false, true, false, "identifier{ show_email }"},
      {false, false, true, "identifier{ show_name }"},
      {true, false, false, "share_attestation identifier{ show_adn show_idp_domain }"},
      {true, true, true,
       "share_attestation identifier{ show_email show_name show_adn show_idp_domain }"},
  };
  // Counts tokens over all rows, since the board is never cleared: the first row waits for one
  // token, the fourth for four, and `back()` is then the current row's.
  std::size_t published = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.visibility);
    request(c.share, c.email, c.name);
    ASSERT_TRUE(pumpUntilTokens(++published));
    client::IdentitySharingToken const token = tokens().back();
    EXPECT_EQ(flags(token.id_visibility()), c.visibility);
    // The signing function can serve as the reference here because the all-false test checks the
    // tag independently of it.
    std::array<uint8_t, 32> const tag =
        IdentityPoster::SignIdentityVisibility(hexDecodeToString(kIskHex), token.id_visibility());
    EXPECT_EQ(token.tag(), std::string(tag.begin(), tag.end()));
  }
  // Only the attested requests asked the identity provider, each for its own
  // combination and without post details.
  std::vector<ObtainAndPostCall> const asked = calls();
  // Of the four rows only the last two share an attestation, so `asked[0]` belongs to the third
  // row and `asked[1]` to the fourth.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].show_email || asked[0].show_name || asked[0].details_asked);
  EXPECT_TRUE(asked[1].show_email && asked[1].show_name);
  EXPECT_EQ(asked[1].isk, hexDecodeToString(kIskHex));
  // A success is the identities manager's to report.
  settle();
  EXPECT_THAT(results(), IsEmpty());
}

TEST_F(IdentityPosterTest, RequestsBeforeInitializeAreAppliedOnceWithTheLast) {
  answerObtainAndPost(ObtainAndPostResult::SUCCESS);
  request(true, true, true);
  request(true, false, true);
  // Gives any wrongly queued work the chance to run, so the empty board below shows that requests
  // without a key are held back.
  settle();
  EXPECT_THAT(tokens(), IsEmpty());
  EXPECT_FALSE(poster_.IsInitialized());

  CachedIDPAttestationTypes cached;
  // An arbitrary mix that differs from a default value, so the later comparison shows that the
  // types given to `Initialize` reach the identity provider.
  cached.SetIsCached(false, true, true);
  poster_.Initialize(user_.ctx, isk(), cached);
  EXPECT_TRUE(poster_.IsInitialized());
  ASSERT_TRUE(pumpUntilTokens(1));
  settle();

  ASSERT_EQ(tokens().size(), 1u);
  EXPECT_EQ(tokens()[0].id_visibility().identifier().show_email(), false);
  EXPECT_EQ(tokens()[0].id_visibility().identifier().show_name(), true);
  std::vector<ObtainAndPostCall> const asked = calls();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].show_email);
  EXPECT_TRUE(asked[0].show_name);
  EXPECT_EQ(asked[0].cached_types, cached);
  // Exactly one task line, carrying number 2: both requests were counted, but the settings were
  // applied once, with the later request's values (name without e-mail).
  EXPECT_THAT(logged("applySettingsTask"), ElementsAre("D In task: request num: 2"));
  EXPECT_THAT(logged("Initialize"), Contains("D next_ is set already; pushing applySettingsTask"));
}

TEST_F(IdentityPosterTest, InitializeRefusesASecondKeyAndAnEmptyOne) {
  // The refusal is thrown to the caller directly, and it leaves the poster uninitialized, so the
  // good key below is still accepted. After that even a different non-empty key is refused.
  EXPECT_THAT([&] { poster_.Initialize(user_.ctx, isk(""), {}); },
              ThrowsInternalError<ClientException>(
                  1, 75, "Initialize: cannot initialize with empty identity_sharing_key"));
  EXPECT_FALSE(poster_.IsInitialized());
  poster_.Initialize(user_.ctx, isk(), {});
  EXPECT_THAT([&] { poster_.Initialize(user_.ctx, isk("other"), {}); },
              ThrowsInternalError<ClientException>(1, 75, "Initialize: already initialized"));
}

// The first attestation is held until both newer requests have arrived; it
// then finds itself cancelled.
TEST_F(IdentityPosterTest, TwoRequestsDuringTheAttestationRestartOnceAndPublishTheSecond) {
  std::promise<void> first_entered;
  std::promise<void> release_first;
  // The stub callback may wait on this more than once and from const code, which a shared future
  // allows and a plain one's single `get()` would not.
  std::shared_future<void> const released = release_first.get_future().share();
  int attempts = 0;  // only the helper threads touch it, one after the other
  idp_->obtain_and_post = [&](std::shared_ptr<Context> const& ctx, auto const&,
                              std::string const& key, bool show_email, bool show_name,
                              CachedIDPAttestationTypes const& types, auto*) {
    record({key, show_email, show_name, types, false});
    if (++attempts == 1) {
      first_entered.set_value();
      released.wait();
      // By now the newer requests have cancelled this context, so this throws. Otherwise the held
      // attempt would return success and the log would lack the cancellation line checked below.
      ctx->ThrowOnCanceled();
    }
    return ObtainAndPostResult::SUCCESS;
  };
  poster_.Initialize(user_.ctx, isk(), {});
  request(true, false, false);
  // Waits until the first attestation is inside the stub. Without this the newer requests could
  // overtake it, and there might be one attestation instead of two.
  first_entered.get_future().wait();
  request(true, true, false);
  request(true, true, true);
  release_first.set_value();
  ASSERT_TRUE(pumpUntilTokens(1));
  settle();

  ASSERT_EQ(tokens().size(), 1u);
  EXPECT_EQ(flags(tokens()[0].id_visibility()),
            "share_attestation identifier{ show_email show_name show_adn show_idp_domain }");
  std::vector<ObtainAndPostCall> const asked = calls();
  // Three requests but two attestations: the first one was held and cancelled, the second was
  // replaced by the third before it was tried.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[1].show_email && asked[1].show_name);
  // Traced by number: attempt 1 finishes, finds the current number at 3 and starts over; the new
  // attempt takes number 3, matches and publishes. Number 2 never appears.
  EXPECT_THAT(logged("finishApplySettingsTask"),
              ElementsAre("D our request num: 1, this->request_num_:3",
                          "D starting from scratch since there was a new request...",
                          "D our request num: 3, this->request_num_:3",
                          "D generating new identity sharing token"));
  EXPECT_THAT(logged("postIdentityAttestationThread"),
              Contains("D cancel in inner: 3: context canceled"));
  // The cancellation is never the host's business.
  EXPECT_THAT(results(), IsEmpty());
}

// A request comes from the host's thread, whose lines reach the host at
// once: the host may call back in from them, so none may come while the
// poster holds its lock (the test build's check fails the test otherwise).
// Every state a request may find is a row; the lines still reach the host.
TEST_F(IdentityPosterTest, ARequestsLinesReachTheHostWithNoLockHeld) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> const released = release.get_future().share();
  bool first = true;  // only the helper threads touch it, one after the other
  idp_->obtain_and_post = [&](std::shared_ptr<Context> const& ctx, auto const&, auto const&, bool,
                              bool, auto const&, auto*) {
    // Only the first attestation stops here; `exchange` clears the flag so that later ones succeed
    // at once.
    if (std::exchange(first, false)) {
      entered.set_value();
      released.wait();
      ctx->ThrowOnCanceled();
    }
    return ObtainAndPostResult::SUCCESS;
  };
  // From here the poster's lines go to the host as well, at once on a main-thread context, which
  // is what makes them countable straight after a request.
  poster_.SetLogger(&host_logger_);
  struct Case {
    char const* name;
    std::function<void()> before;
    char const* line;  // a line of the request that reaches the host
  };
  // The rows depend on their order, each starting from the state the last one left. The first
  // row's request waits for a key and is published as token 1 when the second row initializes. The
  // second row's own request becomes token 2, which the third row awaits before it starts the
  // attestation that is then held in the stub.
  Case const cases[] = {
      {"before the key", [] {}, "not pushing task (not initialized yet - isk is empty)"},
      {"with the key",
       [&] {
         poster_.Initialize(user_.ctx, isk(), {});
         ASSERT_TRUE(pumpUntilTokens(1));
       },
       "pushing applySettingsTask"},
      {"while an attestation is in flight",
       [&] {
         ASSERT_TRUE(pumpUntilTokens(2));
         request(true, false, false);
         entered.get_future().wait();
       },
       "not pushing task (already in flight)"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Drops the lines that `before` caused, so only those of the request below are counted.
    user_.app.log().Clear();
    request(false, true, false);
    // Nothing is pumped between the request and this count, so the line must have arrived during
    // the call itself.
    std::size_t reached = 0;
    for (testing::RecordedCall const& call : user_.app.log().Calls("OnJexobaseLog")) {
      if (call.As<testing::LogLine>().line.find(c.line) != std::string::npos) ++reached;
    }
    EXPECT_EQ(reached, 1u);
  }
  // The cancelled attestation gives way to the last request.
  release.set_value();
  // Tokens 1 to 3 are those of the three rows' requests; the held attestation adds none.
  ASSERT_TRUE(pumpUntilTokens(3));
  EXPECT_EQ(flags(tokens().back().id_visibility()), "identifier{ show_email }");
  settle();
}

struct FailureCase {
  char const* name;
  bool has_idp_manager;
  int code;
  int extended_code;
  char const* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(FailureCase const& c, std::ostream* out) { *out << c.name; }

class IdentityPosterFailureTest : public IdentityPosterTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

TEST_P(IdentityPosterFailureTest, IsReportedAndKeepsTheOldToken) {
  if (GetParam().has_idp_manager) {
    answerObtainAndPost(ObtainAndPostResult::ACCOUNT_NOT_IN_IDP);
  } else {
    // Cleared together with the manager it points to, so the fixture holds no pointer to a stub
    // that was replaced.
    idp_ = nullptr;
    user_.gctx.setIdpManager(nullptr);
  }
  poster_.Initialize(user_.ctx, isk(), {});
  // Shares no attestation, so it publishes in both rows, even without a manager. This is the old
  // token that the failure must leave alone.
  request(false, false, true);
  ASSERT_TRUE(pumpUntilTokens(1));

  request(true, true, false);
  ASSERT_TRUE(pumpUntilResults(1));
  std::optional<ErrorDesc> const error = results()[0].error;
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->get_error_code(), GetParam().code);
  EXPECT_EQ(extendedCode(*error), GetParam().extended_code);
  EXPECT_EQ(error->get_error_msg(), GetParam().message);
  // A result has been reported already, but a token could still follow it; settling first makes
  // the count of one meaningful.
  settle();
  EXPECT_EQ(tokens().size(), 1u);
  // The failed request was given up: the next one publishes by itself.
  request(false, true, false);
  ASSERT_TRUE(pumpUntilTokens(2));
  EXPECT_EQ(flags(tokens()[1].id_visibility()), "identifier{ show_email }");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityPosterFailureTest,
    ::testing::Values(
        FailureCase{"AccountNotInIdp", true, 30001, 0,
                    "internal error during postIdentityAttestationThread: "
                    "ObtainAndPostAttestation: non-success result: ACCOUNT_NOT_IN_IDP"},
        FailureCase{"NoIdpManager", false, 1, 70,
                    "internal error during postIdentityAttestationThread: GlobalContext: "
                    "idp_manager_ is a nullptr"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(IdentityPosterTest, TheOwnVerifiedIdentityTellsTheHostOnlyWhenItMatchesThePublished) {
  answerObtainAndPost(ObtainAndPostResult::SUCCESS);
  poster_.Initialize(user_.ctx, isk(), {});
  request(true, true, false);
  ASSERT_TRUE(pumpUntilTokens(1));
  raradiver::v1::IdentityVisibility const published = tokens()[0].id_visibility();
  // Differs from the published visibility in one flag only, `show_name`, so the row tests the
  // comparison of the settings and not the lack of an attestation.
  raradiver::v1::IdentityVisibility other_fields = published;
  other_fields.mutable_identifier()->set_show_name(true);
  raradiver::v1::IdentityVisibility const without_attestation;

  auto identity = [](ParticipantVerificationStatus status) {
    ParticipantInfoUserIdentity id;
    id.set_verification_status(status);
    return id;
  };
  ErrorDesc const failure(30006, "VerifyIAT: wrong e-mail");
  struct Case {
    char const* name;
    raradiver::v1::IdentityVisibility visibility;
    ParticipantVerificationStatus status;
    std::optional<ErrorDesc> error;
    bool reported;
    // Compared with the line before the final one that the function logs, not with the final one.
    char const* last_line;
  };
  Case const cases[] = {
      {"verified", published, ParticipantVerificationStatus::VERIFIED, std::nullopt, true,
       "D Sending success"},
      {"failed", published, ParticipantVerificationStatus::FAILED_VERIFICATION, failure, true,
       "I Current user identity verification failed: <error code:30006>: VerifyIAT: wrong e-mail"},
      {"pending", published, ParticipantVerificationStatus::PENDING, std::nullopt, false,
       "E Unexpected status: <pending>"},
      {"other fields", other_fields, ParticipantVerificationStatus::VERIFIED, std::nullopt, false,
       "D Current settings don't match identity: share_attestation: true, show_email: true, "
       "show_name: false"},
      {"no attestation", without_attestation, ParticipantVerificationStatus::VERIFIED, std::nullopt,
       false, "D identity doesn't have an attestation"},
  };
  // Cumulative, like `results()`. It rises to 1 and 2 in the first two rows and stays at 2 for the
  // rest, so an unwanted report in a later row breaks the equality.
  std::size_t expected_results = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // As the identities manager calls it, from a thread of its own.
    std::shared_ptr<Context> const manager_ctx = user_.ctx->CloneToWorker();
    // Joined within the statement, so the captured locals outlive the thread and the poster has
    // handled the change before `settle()` runs.
    std::thread([&] {
      poster_.CurrentUserIdentityChanged(manager_ctx, c.visibility, identity(c.status), c.error);
    }).join();
    settle();
    if (c.reported) ++expected_results;
    ASSERT_EQ(results().size(), expected_results);
    // In a row that reports nothing, `back()` would still be an earlier row's result, so it is
    // read only when a new one is due.
    if (c.reported) {
      std::optional<ErrorDesc> const reported = results().back().error;
      // Once this holds, both errors are present or both absent, which is what allows `c.error` to
      // be dereferenced below. An absent error stands for success.
      ASSERT_EQ(reported.has_value(), c.error.has_value());
      if (reported) {
        EXPECT_EQ(reported->printf(), c.error->printf());
      }
    }
    std::vector<std::string> const lines = logged("CurrentUserIdentityChanged");
    // Keeps the index below from wrapping around: with two lines it is 0, with fewer the unsigned
    // subtraction would go past the start.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.last_line);
  }
}

TEST_F(IdentityPosterTest, LogsHoldNeitherTheKeyNorTheToken) {
  answerObtainAndPost(ObtainAndPostResult::SUCCESS);
  std::string const key = hexDecodeToString(kIskHex);
  poster_.Initialize(user_.ctx, isk(), {});
  request(true, true, true);
  ASSERT_TRUE(pumpUntilTokens(1));
  ParticipantInfoUserIdentity verified;
  verified.set_verification_status(ParticipantVerificationStatus::VERIFIED);
  // Passing back the published visibility with a verified status makes the poster report success,
  // so the lines of that path are searched too.
  poster_.CurrentUserIdentityChanged(user_.ctx, tokens().back().id_visibility(), verified,
                                     std::nullopt);
  ASSERT_TRUE(pumpUntilResults(1));

  std::string const token = tokens().back().SerializeAsString();
  std::string const tag = tokens().back().tag();
  // The key is looked for raw, in hex and in base64, and the tag raw and in hex, because a log
  // line could carry any of these forms. An empty entry would fail rather than pass unnoticed,
  // since searching for an empty string finds it at position 0.
  std::vector<std::string> const secrets = {key,   kIskHex, base64::encode_standard(key),
                                            token, tag,     hexEncodeUnchecked(tag)};
  for (auto const& entry : user_.logger.entries()) {
    for (std::string const& secret : secrets) {
      EXPECT_EQ(entry.line.find(secret), std::string::npos) << entry.line;
    }
  }
}

}  // namespace
}  // namespace jexobase
