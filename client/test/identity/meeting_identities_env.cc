/*
 * Sets up a user, a meeting and a scripted key server and IdP check around one meeting identities
 * manager. Tests post sharing tokens to the board, start the manager and send it snapshots; the
 * pump runs the host's queue, which the manager's board reads depend on. Attestation reads end up
 * in answer and checks in verify, which record each call and then succeed, fail or wait as the
 * test has arranged. A mutex guards the records and the hold, since these calls come from the
 * manager's jobs while the test looks on.
 */
#include "identity/meeting_identities_env.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/http_response_exception.h"
#include "identity/user_for_idp_verification.h"
#include "support/wait_for_cancel.h"

namespace jexobase::testing {
namespace {

std::shared_ptr<Context> mainCtx() { return Context::NewMainThreadContext(Context::JB_MEETING); }

// Used for the lists of user ids, where an id is looked up by its exact text.
bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

MeetingIdentitiesEnv::MeetingIdentitiesEnv()
    : key_server(std::make_shared<::testing::NiceMock<MockRaradiverClient>>()),
      pump([this] { user.manager.ExecuteQueue(mainCtx(), false); }, {&user.clock}) {
  desc.meeting_id = "meeting-1";
  desc.meeting_uuid = "0123456789abcdef";
  auto stub = std::make_unique<StubIdpManager>();
  // The raw pointer is taken before the stub moves into the global context, which owns it from
  // then on.
  idp = stub.get();
  idp->verify_iat = [this](const std::shared_ptr<Context>& ctx, const UserForIdpVerification& u) {
    return verify(ctx, u);
  };
  user.gctx.setIdpManager(std::move(stub));
  user.gctx.setJBClient(key_server);
  // A default action and not an expectation, so a test may cause as many attestation reads as it
  // likes, or none.
  ON_CALL(*key_server, GetAttestation(::testing::_, ::testing::_))
      .WillByDefault(
          [this](const std::shared_ptr<Context>&,
                 const raradiver::v1::GetIDPAttestationRequest& req) { return answer(req); });
}

// Release has to come first: a check waiting at the hold does not watch its context, so Shutdown
// could wait for it forever. The manager then goes before the members do, because the pump, the
// mutex and the condition variable are declared after it and would otherwise be destroyed while it
// still exists.
MeetingIdentitiesEnv::~MeetingIdentitiesEnv() {
  Release();
  if (manager) manager->Shutdown(user.ctx);
  manager.reset();
}

// The second argument is n + 1, so participant 0, the user's own entry, gets 1 and not 0.
MeetingParticipant MeetingIdentitiesEnv::Participant(std::uint8_t n) {
  return MeetingParticipant(MeetingUserID(std::vector<uint8_t>{n, 0xab, 0xcd, 0xef}), n + 1u,
                            "hardware-" + std::to_string(n), ParticipantProfile{});
}

ParticipantInfoUser MeetingIdentitiesEnv::Entry(std::uint8_t n, bool shown) {
  IdentityInfo info;
  info.cloud_id = 1;
  // The 68 characters are hex for a device key of 34 bytes, each 0xaa, and that is how the key
  // server sees it.
  return ParticipantInfoUser(UserID("uid-" + std::to_string(n)), Participant(n), "",
                             std::string(68, 'a'), JBDeviceID(),
                             IdentityVisibility{static_cast<uint8_t>(shown ? 1 : 0)}, info);
}

ParticipantInfo MeetingIdentitiesEnv::Keyed(const std::vector<ParticipantInfoUser>& keyed) {
  ParticipantInfo info;
  info.keyed = keyed;
  info.total_keyed = static_cast<uint32_t>(keyed.size());
  return info;
}

raradiver::v1::IdentityVisibility MeetingIdentitiesEnv::Sharing(bool attestation, bool show_email) {
  raradiver::v1::IdentityVisibility v;
  v.set_share_attestation(attestation);
  v.mutable_identifier()->set_show_email(show_email);
  // The name is shown in each visibility built here; the two parameters do not affect it.
  v.mutable_identifier()->set_show_name(true);
  return v;
}

std::string MeetingIdentitiesEnv::Tag() { return std::string("\x5e\xc7\x3e\x7a\x91\x0b", 6); }

void MeetingIdentitiesEnv::PostIst(std::uint8_t n,
                                   const raradiver::v1::IdentityVisibility& visibility) {
  client::IdentitySharingToken ist;
  *ist.mutable_id_visibility() = visibility;
  ist.set_tag(Tag());
  const std::string bytes = ist.SerializeAsString();
  // The board item is a leading byte 1 followed by the serialized token.
  std::vector<uint8_t> payload{1};
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  meeting.PostToBoard(BulletinBoardItem(Participant(n), "ist", payload));
}

// Tokens and scripted outcomes are best in place before this call, as the worker runs from here
// on.
void MeetingIdentitiesEnv::Start(bool with_self_callback) {
  manager = std::make_unique<identity::MeetingIdentitiesManager>(
      user.ctx, &user.gctx, &meeting, sender, with_self_callback ? &self_callback : nullptr, desc,
      self);
}

void MeetingIdentitiesEnv::Send(const ParticipantInfo& info) {
  manager->ProcessParticipantInfo(user.ctx, info);
}

bool MeetingIdentitiesEnv::PumpUntil(const std::function<bool()>& done) {
  return pump.PumpUntil(done, testing_util::kHangLimit);
}

std::vector<std::string> MeetingIdentitiesEnv::LogLines() const {
  std::vector<std::string> lines;
  for (const auto& entry : user.logger.entries()) lines.push_back(entry.line);
  return lines;
}

bool MeetingIdentitiesEnv::LogHas(const std::string& text) const {
  for (const auto& line : LogLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void MeetingIdentitiesEnv::HoldVerification() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

// Unspent allowance is kept, so a later hold would first let that many checks through.
void MeetingIdentitiesEnv::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
  }
  cv_.notify_all();
}

// With five checks waiting, Let(5) passes those five and brings the allowance back to 0, so the
// sixth waits again.
void MeetingIdentitiesEnv::Let(int n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    allowance_ += n;
  }
  cv_.notify_all();
}

// Counts a check from its arrival until it leaves the wait.
int MeetingIdentitiesEnv::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

std::vector<std::string> MeetingIdentitiesEnv::verified() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return verified_;
}

std::vector<raradiver::v1::GetIDPAttestationRequest> MeetingIdentitiesEnv::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

raradiver::v1::GetIDPAttestationResponse MeetingIdentitiesEnv::answer(
    const raradiver::v1::GetIDPAttestationRequest& req) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the outcome is chosen, so reads that fail are counted too.
    requests_.push_back(req);
  }
  // The scripted lists and the answers are read without the mutex. Change them only while no job
  // can be reading them.
  if (contains(unanswered, req.uid().uid())) {
    throw HTTPResponseException(503, RaradiverErrorCode(5), "busy");
  }
  // An entry wins even when it is an empty response, which is how a test plays a server without an
  // attestation.
  if (auto it = answers.find(req.uid().uid()); it != answers.end()) return it->second;
  raradiver::v1::SignedIDPAttestation attestation;
  attestation.mutable_sig()->set_sig(std::string(64, 's'));
  raradiver::v1::GetIDPAttestationResponse res;
  res.mutable_signed_attestation()->set_serialized(attestation.SerializeAsString());
  res.mutable_info()->set_email(req.uid().uid() + "@example.com");
  res.mutable_info()->set_adn("example.com");
  res.mutable_info()->set_idp_domain("idp.example.com");
  return res;
}

InternalVerifiedIdentityAttestationData MeetingIdentitiesEnv::verify(
    const std::shared_ptr<Context>& ctx, const UserForIdpVerification& u) {
  const std::string uid = u.GetUserID();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Noted before the wait, so verified() includes the checks that are still held.
    verified_.push_back(uid);
    ++held_;
    cv_.wait(lock, [this] { return !holding_ || allowance_ > 0; });
    // The allowance is spent only while the hold is on; after Release checks pass freely.
    if (holding_) --allowance_;
    --held_;
  }
  // Waits after the mutex is given up, so one hanging check does not block the others or the
  // test's own queries.
  if (contains(hanging, uid)) {
    testing_util::waitForCancel(ctx);
    throw ContextCanceledException();
  }
  if (contains(failing, uid)) {
    throw ClientException(30003, "VerifyIAT: the attestation failed a check",
                          static_cast<InternalErrorExtendedCode>(116));
  }
  return InternalVerifiedIdentityAttestationData("Name " + uid, u.GetEmail(),
                                                 "https://idp.example.com", 0, 0, "okta");
}

}  // namespace jexobase::testing
