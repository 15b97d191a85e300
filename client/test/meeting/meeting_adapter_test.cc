#include "meeting/meeting_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/protocol_constants.h"
#include "devicekeys/device_key_provider.h"
#include "facade/jexo_app_adapter.h"
#include "meeting/meeting.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "runtime/manager.h"
#include "runtime/message_version.h"
#include "support/fake_meeting_app.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/no_meeting_finder.h"
#include "support/recording_jexo_app.h"
#include "support/stub_device_key_poster.h"
#include "support/stub_idp_manager.h"
#include "support/test_user_context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

constexpr int kRefusedJoinCode = 4711;

// A host adapter that can refuse to take a meeting in: the library error a
// failing Join meets.
class RefusingJoinAdapter : public JexoAppAdapter {
 public:
  using JexoAppAdapter::JexoAppAdapter;
  void JoinMeeting(std::shared_ptr<Context> const& ctx, MeetingDesc const& desc,
                   MeetingParticipant const& participant, MeetingOwner owner = {}) override {
    if (refuse) throw InternalError(kRefusedJoinCode, "host refused the meeting", EXT_CODE_NONE);
    JexoAppAdapter::JoinMeeting(ctx, desc, participant, owner);
  }
  bool refuse = false;
};

// One user's meeting, constructed and not joined, behind its adapter: every
// Meeting operation that needs a join fails, which is what the adapter's
// failure paths need.
class MeetingAdapterTest : public ::testing::Test {
 protected:
  MeetingAdapterTest() {
    user.gctx.setManager(&manager);
    user.gctx.setJa(&ja);
    auto poster = std::make_unique<testing::StubDeviceKeyPoster>();
    poster_ = poster.get();
    user.gctx.setDeviceKeyPoster(std::move(poster));
    meeting = std::make_shared<Meeting>(&user.gctx, &app, &finder, desc);
    adapter = std::make_shared<MeetingAdapter>(&provider, meeting);
  }

  void Heartbeat() {
    ja.Pump(main);
    manager.ExecuteQueue(main, false);
  }
  std::vector<ErrorDesc> HostErrors() const { return jexo_app.Errors(); }
  std::vector<std::string> Logged(std::string const& function) const {
    return testing::LoggedLevelsAndMessages(user.logger, "MeetingAdapter", function);
  }
  std::vector<std::string> MeetingLogged(std::string const& function) const {
    return testing::LoggedLevelsAndMessages(user.logger, "Meeting", function);
  }
  // The lines of any class at level 4 ("E ").
  std::vector<std::string> ErrorLines(std::string const& component, std::string const& function) {
    std::vector<std::string> out;
    for (auto const& line : testing::LoggedLevelsAndMessages(user.logger, component, function)) {
      if (line.rfind("E ", 0) == 0) out.push_back(line);
    }
    return out;
  }

  testing::TestUserContext user;
  testing::RecordingJexoApp jexo_app;
  Manager manager{&jexo_app, &user.store};
  RefusingJoinAdapter ja{nullptr, nullptr, &manager};
  testing::FakeMeetingApp app;
  testing::NoMeetingFinder finder;
  DeviceKey const device_key = DeviceKey::KeyGen();
  DeviceKeyProvider provider{device_key};
  MeetingDesc const desc{"meeting-1", "0123456789abcdef", MeetingType::MASTER};
  MeetingParticipant const me{MeetingUserID{0x11, 0x22}, 7, "hw-me", ParticipantProfile{"me", 0}};
  // Made once the user context has its host adapter.
  std::shared_ptr<Meeting> meeting;
  std::shared_ptr<MeetingAdapter> adapter;
  std::shared_ptr<Context> const main = Context::NewMainThreadContext(Context::JB_MEETING);

 private:
  testing::StubDeviceKeyPoster* poster_ = nullptr;

 public:
  int ClearedCaches() const { return poster_->clear_cache_calls.load(); }
};

TEST_F(MeetingAdapterTest, ReachesItsMeetingAndTheProvidersKey) {
  EXPECT_EQ(adapter->GetMeeting(), meeting);
  EXPECT_EQ(adapter->GetMeetingDesc().meeting_uuid, desc.meeting_uuid);
  EXPECT_EQ(adapter->GetDeviceKey().PublicSigningKeyHex(), device_key.PublicSigningKeyHex());
  EXPECT_EQ(adapter->GetE2EEMeetingCrypto(), meeting->GetE2EEMeetingCrypto());
  EXPECT_NE(adapter->GetE2EEMeetingCrypto(), nullptr);
  EXPECT_THAT([&] { MeetingAdapter(&provider, nullptr); },
              ThrowsInternalError<InternalError>(1, 0, "MeetingAdapter: meeting is a nullptr"));
}

TEST_F(MeetingAdapterTest, WithoutProviderTheDeviceKeyIsAClientError) {
  MeetingAdapter const without(nullptr, meeting);
  EXPECT_THAT([&] { without.GetDeviceKey(); },
              ThrowsInternalError<ClientException>(2002, 0, HasSubstr("GetDeviceKey")));
  DeviceKeyProvider empty(nullptr);
  MeetingAdapter const keyless(&empty, meeting);
  EXPECT_THAT([&] { keyless.GetDeviceKey(); },
              ThrowsInternalError<ClientException>(2002, 0, HasSubstr("GetDeviceKey")));
}

// Bulletin-board payloads without the one known version byte never reach
// the meeting and are no failure for the host.
struct BadVersion {
  std::string name;
  std::vector<std::uint8_t> payload;
};

class BadBoardVersionTest : public MeetingAdapterTest,
                            public ::testing::WithParamInterface<BadVersion> {};

TEST_P(BadBoardVersionTest, IsIgnoredWithOneErrorLine) {
  BulletinBoardItem const item(me, kBulletinBoardCategoryMeetingSeed, GetParam().payload);
  EXPECT_EQ(adapter->OnBulletinBoardPost(item), -1);
  Heartbeat();
  auto const lines = Logged("OnBulletinBoardPost");
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(lines[0], "I category: mk " + desc.printf() + " " + me.printf());
  EXPECT_THAT(lines[1], StartsWith("E Ignoring BB post from " + me.printf_short() +
                                   " because of bad version: "));
  EXPECT_THAT(MeetingLogged("OnBulletinBoardPost"), IsEmpty());
  EXPECT_THAT(HostErrors(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Payloads, BadBoardVersionTest,
                         ::testing::Values(BadVersion{"Empty", {}}, BadVersion{"Zero", {0, 8, 1}},
                                           BadVersion{"Two", {2, 8, 1}}),
                         [](auto const& info) { return info.param.name; });

TEST_F(MeetingAdapterTest, BoardPostOfVersionOneReachesTheMeeting) {
  // Not joined: the meeting takes the item and bails, returning 0.
  BulletinBoardItem const item(me, kBulletinBoardCategoryMeetingSeed, {1, 8, 1});
  EXPECT_EQ(adapter->OnBulletinBoardPost(item), 0);
  EXPECT_THAT(MeetingLogged("OnBulletinBoardPost"), Contains(HasSubstr("not joined, bailing")));
  Heartbeat();
  EXPECT_THAT(HostErrors(), IsEmpty());
}

TEST_F(MeetingAdapterTest, MeetingValueOfVersionTwoIsIgnored) {
  adapter->OnMeetingValueChanged(kMeetingValueLatestGenerationKey, {2, 8, 1});
  Heartbeat();
  EXPECT_THAT(Logged("OnMeetingValueChanged"),
              ElementsAre("D key: mkg, size(bytes): 3",
                          StartsWith("I Ignoring MeetingValue entry because of bad version: ")));
  EXPECT_THAT(MeetingLogged("OnMeetingValueChanged"), IsEmpty());
  EXPECT_THAT(HostErrors(), IsEmpty());
}

TEST_F(MeetingAdapterTest, FailingJoinReachesTheHostAtTheNextHeartbeat) {
  ja.refuse = true;
  adapter->Join(me);
  EXPECT_THAT(HostErrors(), IsEmpty());
  auto const lines = Logged("reportErr");
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[0], StartsWith("E "));
  EXPECT_THAT(lines[0], HasSubstr("internal error during Join: host refused the meeting"));
  EXPECT_EQ(lines[1], "I " + lines[0].substr(2));

  Heartbeat();
  auto const errors = HostErrors();
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_EQ(errors[0].get_error_code(), kRefusedJoinCode);
  EXPECT_THAT(errors[0].get_error_msg(), StartsWith("internal error during Join"));
}

TEST_F(MeetingAdapterTest, FailingGetParticipantInfoGivesAnEmptyOneAndOneHostError) {
  ParticipantInfo const info = adapter->GetParticipantInfo();
  EXPECT_TRUE(info.keyed.empty());
  EXPECT_TRUE(info.leader.get_participant().meeting_user_id.empty());
  Heartbeat();
  auto const errors = HostErrors();
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_EQ(errors[0].get_error_code(), 2);
  EXPECT_EQ(errors[0].get_error_msg(), "internal error during GetParticipantInfo: not joined");
}

TEST_F(MeetingAdapterTest, ReportedFailuresNameTheirOperation) {
  // Options are refused before Join.
  adapter->SetOption(MeetingOptionType_RATCHET, true);
  Heartbeat();
  auto const errors = HostErrors();
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_EQ(errors[0].get_error_code(), 1);
  EXPECT_THAT(errors[0].get_error_msg(), StartsWith("internal error during SetOption: "));
}

// Guarded operations log a failure once at level 4 and return it; the host
// gets no callback.
TEST_F(MeetingAdapterTest, GuardedFailuresAreReturnedNotReported) {
  auto const key = adapter->GetMeetingKey(256);
  ASSERT_FALSE(key.is_result());
  EXPECT_EQ(key.get_error().get_error_msg(), "internal error during GetMeetingKey: not joined");
  EXPECT_THAT(ErrorLines("MeetingAdapter", "GetMeetingKey"), SizeIs(1));

  auto const generation = adapter->GetLatestMeetingKeyGeneration();
  ASSERT_FALSE(generation.is_result());
  EXPECT_EQ(generation.get_error().get_error_code(), 2);
  EXPECT_THAT(ErrorLines("MeetingAdapter", "GetLatestMeetingKeyGeneration"), SizeIs(1));

  auto const code = adapter->GetMeetingLeaderSecurityCode();
  ASSERT_FALSE(code.is_result());
  EXPECT_EQ(code.get_error().get_error_code(), 3002);
  EXPECT_EQ(code.get_error().get_error_msg(),
            "internal error during GetMeetingLeaderSecurityCode: leader is null");

  adapter->InitiateMCMCryptoSession(9);
  adapter->EndMCMCryptoSession(9);
  EXPECT_THAT(ErrorLines("MeetingAdapter", "InitiateMCMCryptoSession"), SizeIs(1));
  EXPECT_THAT(ErrorLines("MeetingAdapter", "EndMCMCryptoSession"), SizeIs(1));

  Heartbeat();
  EXPECT_THAT(HostErrors(), IsEmpty());
}

TEST_F(MeetingAdapterTest, RejectedMeetingCryptoMessageReachesTheHostUnchanged) {
  MeetingKey key;
  std::uint32_t generation = 5;
  std::uint64_t delay = 6;
  auto const mine = adapter->ExtractMeetingKeyFromMCMMessage(key, generation, delay, "\xff\xff");
  auto const meetings =
      meeting->ExtractMeetingKeyFromMCMMessage(main, key, generation, delay, "\xff\xff");
  ASSERT_FALSE(mine.is_result());
  ASSERT_FALSE(meetings.is_result());
  EXPECT_EQ(mine.get_error().get_error_code(), meetings.get_error().get_error_code());
  EXPECT_EQ(mine.get_error().get_error_msg(), meetings.get_error().get_error_msg());
  EXPECT_THAT(mine.get_error().get_error_msg(),
              StartsWith("internal error during ExtractMeetingKeyFromMCMMessage"));
  EXPECT_TRUE(key.key.empty());
  Heartbeat();
  EXPECT_THAT(HostErrors(), IsEmpty());
}

// Leave drops the cached device key of users that must not keep one.
struct LeaveCase {
  std::string name;
  bool ephemeral;
  bool anonymous;
  bool guest_retry;
  bool cleared;
};

class LeaveDeviceKeyTest : public MeetingAdapterTest,
                           public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveDeviceKeyTest, ClearsTheCacheOnlyForEphemeralAndAnonymousUsers) {
  InitUserPersistentAuthOptions options;
  options.is_ephemeral = GetParam().ephemeral;
  options.is_anonymous = GetParam().anonymous;
  options.is_guest_retry = GetParam().guest_retry;
  user.gctx.setInitAuthOptions(options);
  adapter->Leave();
  auto const lines = Logged("Leave");
  EXPECT_EQ(ClearedCaches(), GetParam().cleared ? 1 : 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "I removing device key cache entry"),
            GetParam().cleared ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Users, LeaveDeviceKeyTest,
    ::testing::Values(LeaveCase{"Ephemeral", true, false, false, true},
                      LeaveCase{"Anonymous", false, true, false, true},
                      LeaveCase{"EphemeralGuestRetry", true, false, true, false},
                      LeaveCase{"AnonymousGuestRetry", false, true, true, false},
                      LeaveCase{"SignedIn", false, false, false, false}),
    [](auto const& info) { return info.param.name; });

// Attestation sharing: the checks come before any change, and failures are
// returned quietly.
class AttestationSharingTest : public MeetingAdapterTest {
 protected:
  void WithIdpOptions() {
    InitUserPersistentAuthOptions options;
    options.idp_details.login_email = "me@idp.test";
    options.idp_details.idp_domain = "idp.test";
    options.idp_details.adn = "idp.test";
    options.idp_details.idp_snapshot_path = "/snapshot";
    user.gctx.setInitAuthOptions(options);
    auto idp = std::make_unique<testing::StubIdpManager>();
    idp_ = idp.get();
    user.gctx.setIdpManager(std::move(idp));
  }
  testing::StubIdpManager* idp_ = nullptr;
};

TEST_F(AttestationSharingTest, EmptyAccessTokenIsRefusedBeforeAnything) {
  WithIdpOptions();
  auto const result = adapter->ShareIDPAttestation(true, true, "", "id-token");
  ASSERT_FALSE(result.is_result());
  EXPECT_EQ(result.get_error().get_error_code(), 30001);
  EXPECT_EQ(result.get_error().get_error_msg(),
            "internal error during handleIDPAttestationSharing: handleIDPAttestationSharing: "
            "idp_access_token cannot be empty");
  EXPECT_FALSE(idp_->HasIdpAccessToken());
}

TEST_F(AttestationSharingTest, UnsharingNeedsIdpOptions) {
  auto const result = adapter->UnshareIDPAttestation();
  ASSERT_FALSE(result.is_result());
  EXPECT_EQ(result.get_error().get_error_code(), 30001);
  EXPECT_THAT(result.get_error().get_error_msg(), HasSubstr("IDP init auth options are not set"));
}

TEST_F(AttestationSharingTest, TokensAreHandedOverAndNeverLogged) {
  WithIdpOptions();
  // The meeting is not joined, so its part fails after the tokens are set.
  auto const result = adapter->ShareIDPAttestation(true, false, "secret-access", "secret-id");
  EXPECT_TRUE(idp_->HasIdpAccessToken());
  ASSERT_FALSE(result.is_result());
  EXPECT_THAT(result.get_error().get_error_msg(),
              StartsWith("internal error during handleIDPAttestationSharing: "));
  auto const lines = Logged("handleIDPAttestationSharing");
  ASSERT_THAT(lines, Contains(HasSubstr("len(idp_access_token): 13 len(idp_id_token): 9")));
  for (auto const& entry : user.logger.entries()) {
    EXPECT_THAT(entry.line, ::testing::Not(HasSubstr("secret-")));
  }
  EXPECT_THAT(ErrorLines("MeetingAdapter", "handleIDPAttestationSharing"), IsEmpty());
  Heartbeat();
  EXPECT_THAT(HostErrors(), IsEmpty());
}

}  // namespace
}  // namespace jexobase
