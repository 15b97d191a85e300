#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/init_user_persistent_auth_options.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/participant_info.h"
#include "client/meeting.pb.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/protocol_constants.h"
#include "core/recording_logger.h"
#include "devicekeys/identity_poster.h"
#include "identity/idp_manager_test_env.h"
#include "identity/meeting_identities_manager.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "runtime/worker_thread.h"
#include "support/call_log.h"
#include "support/fake_idp.h"
#include "support/fake_key_server.h"
#include "support/fake_meeting_app.h"
#include "support/heartbeat_pump.h"
#include "support/held_meeting_object.h"
#include "support/key_server_test_env.h"
#include "support/manual_clock.h"
#include "support/recording_user_ui_sender.h"
#include "support/test_jws_signer.h"
#include "support/wait_for_cancel.h"
#include "util/json.h"

namespace jexobase::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kNow = 1700000000;  // seconds, on both users' clocks
const std::string kIdpHost = "idp.example.net";
const std::string kOtherIdpHost = "idp.elsewhere.example";
const std::string kADN = "corp.example.com";
const std::string kIskHex = "c19a797fa1fd590cd2e5b42d1cf5f246e29b91684e2f87404b81dc345c7a56a0";
constexpr auto kRetryWait = std::chrono::milliseconds(100);

// The TXT records of the domains, as every user's host answers them.
class SharedDNS {
 public:
  void Set(const std::string& domain, std::vector<std::string> records) {
    const std::lock_guard<std::mutex> lock(mutex_);
    records_[domain] = std::move(records);
  }
  FakeDNSAnswer Answer(const CurlyDNSTXTLookupRequest& request) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = records_.find(request.Domain());
    return FakeDNSAnswer::Records(found == records_.end() ? std::vector<std::string>()
                                                          : found->second);
  }
  static std::string Delegation(const std::string& idp_host) {
    return "v=jexoadn " + IdpManagerTestEnv::kCloudID + "=" + idp_host;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> records_;
};

// One user in the meeting: signed in to the shared key server and to the
// shared identity provider, with a meeting worker, the identity poster and,
// once started, the meeting identities manager whose own-identity callback
// is the poster.
class Member {
 public:
  Member(const std::string& uid, const std::string& login_email, std::uint8_t n, FakeIdp& idp,
         SharedDNS& dns, FakeKeyServer& server, FakeMeetingApp& meeting, const MeetingDesc& desc)
      : email(login_email),
        participant(MeetingUserID(std::vector<std::uint8_t>{n, 0x5a}), n, "hardware-" + uid,
                    ParticipantProfile{}),
        meeting_(meeting),
        desc_(desc),
        key_server_(withUID(env_, uid), server, env_.device_key),
        poster(&env_.user.gctx, worker_, &meeting, desc, participant) {
    env_.user.clock.Set(kNow * 1000000000);
    env_.user.ctx->SetDeviceKey(env_.device_key);
    env_.web().SetHTTPHandler(idp.AsHandler());
    env_.web().SetDNSHandler(
        [&dns](const CurlyDNSTXTLookupRequest& request) { return dns.Answer(request); });
    InitUserPersistentAuthOptions options;
    options.idp_details = {email, kIdpHost, kADN, FakeIdp::kSnapshotPath};
    env_.user.gctx.setInitAuthOptions(options);
    env_.manager.make = nullptr;  // the library's own client, talking to the fake provider
    env_.manager.SetIdpAccessToken(FakeIdp::kAccessToken);
    worker_.Start("meeting_worker");
    raradiver::v1::IdentitySharingKey isk;
    isk.set_key(hexDecodeToString(kIskHex));
    poster.Initialize(ctx(), isk, {});
  }
  ~Member() {
    if (manager_) manager_->Shutdown(ctx());
    manager_.reset();
    worker_.Stop();
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  std::shared_ptr<Context> ctx() const { return env_.user.ctx; }
  std::string uid() const { return env_.user.gctx.GetUID(); }
  const DeviceKey& deviceKey() const { return env_.device_key; }
  ManualClock& clock() { return env_.user.clock; }
  const RecordingLogger& logger() const { return env_.user.logger; }
  void Heartbeat() {
    env_.user.manager.ExecuteQueue(Context::NewMainThreadContext(Context::JB_SERVICE), false);
  }

  // The member's entry in a participant snapshot: shown, with its device key
  // and the key server's cloud.
  ParticipantInfoUser Entry() const {
    IdentityInfo info;
    info.cloud_id = key_server_.shared_client()->GetCloudID();
    return ParticipantInfoUser(UserID(uid()), participant, "",
                               hexEncodeUnchecked(env_.device_key.PublicSigningKey()), JBDeviceID(),
                               IdentityVisibility{1}, info);
  }
  void StartIdentitiesManager() {
    manager_ = std::make_unique<identity::MeetingIdentitiesManager>(
        ctx(), &env_.user.gctx, &meeting_, sender, &poster, desc_, participant);
  }
  void See(const ParticipantInfo& info) { manager_->ProcessParticipantInfo(ctx(), info); }

  const std::string email;
  const MeetingParticipant participant;

 private:
  static TestUserContext& withUID(IdpManagerTestEnv& env, const std::string& uid) {
    env.user.gctx.setUID(UserID(uid));
    return env.user;
  }

  FakeMeetingApp& meeting_;
  const MeetingDesc desc_;
  // Without caches, a changed delegation is seen at the next lookup.
  IdpManagerTestEnv env_{true};
  KeyServerTestEnv key_server_;
  WorkerThread worker_{&env_.user.logger, &env_.user.manager, Context::JB_SERVICE, 1};
  // The meeting object this member's host holds: its work reaches the host.
  HeldMeetingObject held_meeting_{env_.user.manager, meeting_};

 public:
  IdentityPoster poster;
  RecordingUserUISender sender;

 private:
  std::unique_ptr<identity::MeetingIdentitiesManager> manager_;
};

// A and B in one meeting, sharing its board, the key server, the identity
// provider (whose key signs the attestation tokens) and the DNS, in which
// the associated domain delegates to that provider. The members are public
// for the faults of the failure table.
class IdentityEndToEndTest : public ::testing::Test {
 public:
  IdentityEndToEndTest() {
    idp.SetKeySet(TestJwsSigner::KeySet({signer.PublicJwk()}));
    dns.Set(kADN, {"google-site-verification=abc", SharedDNS::Delegation(kIdpHost)});
    raradiver::v1::JakInfo jak_info;
    jak_info.set_email(a.email);
    jak_info.set_adn(kADN);
    jak_info.set_idp_domain(kIdpHost);
    server.SetJakInfo(a.uid(), jak_info);
    AttestKey(a.deviceKey());
  }

  // The provider attests this device key for A's e-mail and name.
  void AttestKey(const DeviceKey& key) {
    raradiver::v1::IdentitySnapshot snapshot;
    const auto public_key = key.PublicSigningKey();
    snapshot.mutable_device_key()->set_key(std::string(public_key.begin(), public_key.end()));
    const Json::Value claims =
        json::makeObject({{"iss", idp.Origin()},
                          {"iat", Json::Int64(kNow - 60)},
                          {"exp", Json::Int64(kNow + 3600)},
                          {"email", a.email},
                          {"name", "Ann Example"},
                          {"identity_snapshot", hexEncodeUnchecked(snapshot.SerializeAsString())}});
    const Json::Value header =
        json::makeObject({{"alg", "RS256"}, {"kid", signer.kid()}, {"typ", "idsnapshot+jwt"}});
    token = signer.SignTexts("RS256", json::to_string(header), json::to_string(claims));
    idp.SetAttestationToken(token);
  }

  // A shares its attestation, e-mail and name.
  void AShares() { a.poster.SetIdentityAttestationSettings(a.ctx(), true, true, true); }
  std::size_t TokensOf(const Member& member) const {
    std::size_t count = 0;
    for (const BulletinBoardItem& item : meeting.Board()) {
      if (item.category == kBulletinBoardCategoryIdentitySharingToken &&
          item.author == member.participant) {
        ++count;
      }
    }
    return count;
  }
  std::vector<RecordedCall> PostResults() const {
    return meeting.log().Calls("OnIdentityAttestationPostResultForMeeting");
  }
  // Both managers see both members.
  void StartIdentitiesManagers() {
    ParticipantInfo info;
    info.keyed = {a.Entry(), b.Entry()};
    info.total_keyed = 2;
    for (Member* member : {&a, &b}) {
      member->StartIdentitiesManager();
      member->See(info);
    }
  }
  // Whether each manager has reported both members; until then a manager
  // may wait for a board read that only the pump answers.
  bool EveryoneReported() const {
    for (const Member* member : {&a, &b}) {
      for (const Member* seen : {&a, &b}) {
        if (member->sender.SentFor(seen->participant).empty()) return false;
      }
    }
    return true;
  }
  std::optional<RecordingUserUISender::Sent> BSawA() const {
    const auto sent = b.sender.SentFor(a.participant);
    if (sent.empty()) return std::nullopt;
    return sent.back();
  }
  bool PumpUntil(const std::function<bool()>& done) {
    return pump.PumpUntil(done, testing_util::kHangLimit);
  }
  // Ends each wait A's attestation makes after the provider attested another
  // key, on A's clock.
  void EndRetryWaits() {
    if (!end_retry_waits || a.clock().waiters() == 0 ||
        retry_waits >= idp.UploadedSnapshots().size()) {
      return;
    }
    a.clock().Advance(kRetryWait);
    ++retry_waits;
  }
  void ExpectNoSecretsLogged() const {
    const std::string isk = hexDecodeToString(kIskHex);
    const std::string signature = token.substr(token.rfind('.') + 1);
    for (const Member* member : {&a, &b}) {
      for (const auto& entry : member->logger().entries()) {
        EXPECT_THAT(entry.line, Not(HasSubstr(kIskHex)));
        EXPECT_THAT(entry.line, Not(HasSubstr(isk)));
        EXPECT_THAT(entry.line, Not(HasSubstr(signature)));
        EXPECT_THAT(entry.line, Not(HasSubstr(FakeIdp::kAccessToken)));
      }
    }
  }

  FakeIdp idp{kIdpHost};
  TestJwsSigner signer{testpki::KeyType::kRsa2048, "idp-key-1"};
  SharedDNS dns;
  FakeKeyServer server;
  FakeMeetingApp meeting;
  const MeetingDesc desc{"meeting-1", "0123456789abcdef"};
  Member a{"ann", "ann@corp.example.com", 1, idp, dns, server, meeting, desc};
  Member b{"bob", "bob@corp.example.com", 2, idp, dns, server, meeting, desc};
  std::string token;
  bool end_retry_waits = false;
  std::size_t retry_waits = 0;
  HeartbeatPump pump{[this] {
    a.Heartbeat();
    b.Heartbeat();
    EndRetryWaits();
  }};
};

TEST_F(IdentityEndToEndTest, BVerifiesTheAttestationAPostedAndAHearsItWasConfirmed) {
  AShares();
  ASSERT_TRUE(PumpUntil([&] { return TokensOf(a) == 1; }));
  // A's attestation was obtained once, countersigned by A's device and posted
  // for A's visibility.
  EXPECT_EQ(idp.UploadedSnapshots().size(), 1u);
  const auto held = server.HeldAttestation(a.uid(), std::string("\x01\x5a", 2), true, true);
  ASSERT_TRUE(held.has_value());
  raradiver::v1::SignedIDPAttestation attestation;
  ASSERT_TRUE(attestation.ParseFromString(held->signed_attestation));
  EXPECT_EQ(attestation.attestation().token(), token);
  const auto a_key = a.deviceKey().PublicSigningKey();
  EXPECT_EQ(attestation.device_key().key(), std::string(a_key.begin(), a_key.end()));

  StartIdentitiesManagers();
  ASSERT_TRUE(PumpUntil([&] { return EveryoneReported() && !PostResults().empty(); }));

  const RecordingUserUISender::Sent seen = *BSawA();
  EXPECT_EQ(seen.reason, "");
  const ParticipantInfoUserIdentity& identity = seen.identity;
  EXPECT_EQ(static_cast<int>(identity.get_verification_status()), 3);
  EXPECT_TRUE(identity.get_has_idp_attestation());
  EXPECT_EQ(identity.get_identity_attestation_data(),
            VerifiedIdentityAttestationData("Ann Example", a.email, kADN, idp.Origin(), kIdpHost));

  // A's own manager confirmed A's token to A's poster, which told A's host.
  const auto own = a.sender.SentFor(a.participant);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].identity.get_verification_status(), ParticipantVerificationStatus::VERIFIED);
  const auto results = PostResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].error.has_value());
  // B shares nothing: both see B without an identity.
  for (const Member* member : {&a, &b}) {
    EXPECT_EQ(member->sender.SentFor(b.participant)[0].identity.get_verification_status(),
              ParticipantVerificationStatus::NO_IDENTITY);
  }
  ExpectNoSecretsLogged();
}

// A way A's attestation goes wrong, what A's host is told and what B then
// sees of A.
struct Failure {
  const char* name;
  // A's first attestation was posted and published before the fault.
  bool posted_before;
  std::function<void(IdentityEndToEndTest&)> fault;
  int code;
  const char* message;  // the end of the host's error text
  std::size_t uploads;  // the provider's, in all
  ParticipantVerificationStatus at_b;
  const char* reason_at_b;  // part of B's reason, "" for none
};

void PrintTo(const Failure& failure, std::ostream* os) { *os << failure.name; }

class IdentityEndToEndFailureTest : public IdentityEndToEndTest,
                                    public ::testing::WithParamInterface<Failure> {};

void attestAnotherKey(IdentityEndToEndTest& test) {
  test.AttestKey(DeviceKey::KeyGen());
  test.end_retry_waits = true;
}

void delegateToAnotherProvider(IdentityEndToEndTest& test) {
  test.dns.Set(kADN, {SharedDNS::Delegation(kOtherIdpHost)});
}

void recordAnotherAdn(IdentityEndToEndTest& test) {
  raradiver::v1::JakInfo info;
  info.set_email(test.a.email);
  info.set_adn("other.example.com");
  info.set_idp_domain(kIdpHost);
  test.server.SetJakInfo(test.a.uid(), info);
}

TEST_P(IdentityEndToEndFailureTest, AsHostHearsTheErrorAndBDoesNotVerifyA) {
  const Failure& failure = GetParam();
  if (failure.posted_before) {
    AShares();
    ASSERT_TRUE(PumpUntil([&] { return TokensOf(a) == 1; }));
  }
  failure.fault(*this);
  // Even a request for the same settings makes a new attestation.
  AShares();
  ASSERT_TRUE(PumpUntil([&] { return !PostResults().empty(); }));

  const auto results = PostResults();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].error.has_value());
  EXPECT_EQ(results[0].error->get_error_code(), failure.code);
  EXPECT_THAT(results[0].error->printf(), ::testing::EndsWith(failure.message));
  EXPECT_EQ(idp.UploadedSnapshots().size(), failure.uploads);
  EXPECT_EQ(TokensOf(a), failure.posted_before ? 1u : 0u);
  // Each attestation of another key, and only such, was waited for.
  EXPECT_EQ(retry_waits, end_retry_waits ? failure.uploads : 0u);

  end_retry_waits = false;
  StartIdentitiesManagers();
  ASSERT_TRUE(PumpUntil([&] { return EveryoneReported(); }));
  EXPECT_EQ(BSawA()->identity.get_verification_status(), failure.at_b);
  if (std::string(failure.reason_at_b).empty()) {
    EXPECT_EQ(BSawA()->reason, "");
  } else {
    EXPECT_THAT(BSawA()->reason, HasSubstr(failure.reason_at_b));
  }
  ExpectNoSecretsLogged();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IdentityEndToEndFailureTest,
    ::testing::Values(
        // Five attestations of another key, each followed by a wait, then
        // the error; nothing was posted or published.
        Failure{"ProviderAttestsAnotherKey", false, attestAnotherKey, 2,
                "Snapshot from idp does not match user", 5,
                ParticipantVerificationStatus::NO_IDENTITY, ""},
        // The delegation is checked before the provider is asked; B checks it
        // too when it verifies A's earlier attestation.
        Failure{"AdnNamesAnotherProvider", true, delegateToAnotherProvider, 30005,
                "couldn't validate IDP delegation DNS record", 1,
                ParticipantVerificationStatus::FAILED_VERIFICATION,
                "<error code:30005>: internal error during processRemoteNoSigchain: "
                "checkValidDelegation"},
        // The key server's record contradicts A's options: one attempt only,
        // and the attestation it was sent is never published.
        Failure{"JakInfoNamesAnotherAdn", false, recordAnotherAdn, 30004,
                "IDP options error: unexpected adn", 1, ParticipantVerificationStatus::NO_IDENTITY,
                ""}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase::testing
