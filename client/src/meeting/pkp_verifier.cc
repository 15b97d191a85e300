#include "meeting/pkp_verifier.h"

#include <exception>
#include <string>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "core/protocol_constants.h"
#include "meeting/pkps.h"
#include "raradiver/meeting_binding.h"
#include "raradiver/signature_bytes.h"
#include "raradiver/v1/events.pb.h"
#include "runtime/global_context.h"
#include "telemetry/telemetry.h"
#include "transport/i_server_keys.h"
#include "util/sig_material_hashes.h"
#include "zududur/cpp/lifespan.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {

namespace {

constexpr auto kNoExtendedCode = static_cast<InternalErrorExtendedCode>(0);
constexpr auto kHashMismatch = static_cast<InternalErrorExtendedCode>(42);
constexpr auto kParticipantMismatch = static_cast<InternalErrorExtendedCode>(43);
constexpr auto kAnnexMismatch = static_cast<InternalErrorExtendedCode>(44);
constexpr int kSignatureNotValidNow = 3006;

const std::string kPublicKeyName = "from_string: PublicKey k";

template <typename Key>
Key publicKeyFrom(const std::string& bytes) {
  Key key{};
  jexobox::util::check_length_and_copy(key, bytes, kPublicKeyName);
  return key;
}

// The participant the key pack speaks for; the profile is not part of it.
MeetingParticipant claimedParticipant(const client::ParticipantKeyPackP2& key_pack) {
  return MeetingParticipant(
      MeetingUserID(key_pack.meeting_user_id().begin(), key_pack.meeting_user_id().end()),
      key_pack.unique_id(), key_pack.hardware_id(), ParticipantProfile{});
}

}  // namespace

ParticipantKeyPackVerifier::ParticipantKeyPackVerifier(GlobalContext* gctx,
                                                       const MeetingDesc& meeting)
    : Contextified(gctx), LabelingLogger(gctx->GetLog(), "PKPS"), meeting_(meeting) {}

PKP ParticipantKeyPackVerifier::verifyParticipantKeyPack(
    const std::shared_ptr<Context>& ctx, const client::ParticipantKeyPackP2& key_pack,
    const PKP::Hash& expected_hash, const MeetingParticipant* check_mp, PKPVerifyMode mode) const {
  try {
    return verifyParticipantKeyPackInner(ctx, key_pack, expected_hash, check_mp, mode);
  } catch (...) {
    reportFailure(ctx, key_pack);
    throw;
  }
}

PKP ParticipantKeyPackVerifier::verifyParticipantKeyPackInner(
    const std::shared_ptr<Context>& ctx, const client::ParticipantKeyPackP2& key_pack,
    const PKP::Hash& expected_hash, const MeetingParticipant* check_mp, PKPVerifyMode mode) const {
  const PKP::Hash actual_hash = ParticipantKeyPacks::MakeHash(key_pack);
  if (actual_hash != expected_hash) {
    throw ClientException(
        1,
        std::string(__func__) + ": actual PKP hash " + hexEncodeUnchecked(actual_hash) +
            " doesn't match expected PKP hash " + hexEncodeUnchecked(expected_hash),
        kHashMismatch);
  }

  const MeetingParticipant mp = claimedParticipant(key_pack);
  if (check_mp != nullptr && *check_mp != mp) {
    throw ClientException(1,
                          std::string(__func__) +
                              ": unexpected uid, muid, or unique_uid. check_mp=" +
                              check_mp->printf_short() + "; mp=" + mp.printf_short(),
                          kParticipantMismatch);
  }

  const SigningKeyVerifyingOnly device_key =
      verifyAndGetDeviceKey(ctx, mp, key_pack.device_key_announcement(), mode);
  const auto encryption_key = publicKeyFrom<jexobox::encryption::asymmetric::PublicKey>(
      key_pack.encryption_key_announcement().encryption_public_key());

  if (mode == PKPVerifyMode::kFull) {
    verifyEncryptionKeySignature(ctx, mp, device_key, encryption_key,
                                 key_pack.encryption_key_announcement());
    verifyIdentitySignature(ctx, key_pack, device_key);
  }

  if (!annex1IsVerified(key_pack)) {
    throw ClientException(1,
                          std::string(__func__) +
                              ": hash mismatch on PKP annex for mp=" + mp.printf() + " annex='" +
                              hexEncodeUnchecked(key_pack.spare_bytes()) +
                              "' has_annex_1=" + to_string(key_pack.has_annex_1()) +
                              " woof=" + hexEncodeUnchecked(annex1Digest(key_pack)),
                          kAnnexMismatch);
  }

  IdentityInfo identity_info;
  IdentityVisibility identity_visibility;
  if (!key_pack.spare_bytes().empty()) {
    identity_visibility.raw = 1;
    identity_info.cloud_id = static_cast<int32_t>(
        key_pack.annex_1().identity_announcement().sig_material().cloud_id().id());
  }
  return PKP(expected_hash, encryption_key, device_key,
             UserID(key_pack.device_key_announcement().user_id()), mp.hardware_id,
             mp.meeting_user_id, mp.unique_id, JBDeviceID(), identity_info, identity_visibility);
}

SigningKeyVerifyingOnly ParticipantKeyPackVerifier::verifyAndGetDeviceKey(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& mp,
    const client::DeviceKeyAnnouncement& announcement, PKPVerifyMode mode) const {
  const auto device_public_key =
      publicKeyFrom<jexobox::signing::PublicKey>(announcement.signing_public_key());
  const SigningKeyVerifyingOnly device_key(device_public_key);

  // The request names this meeting and this seat as the checking device
  // knows them, so a pack copied from another meeting, seat or user fails.
  const auto request =
      meetingBindingRequestWoof(UserID(announcement.user_id()), mp, device_public_key, meeting_);
  const auto self_sig = DetachedSigFromBytes(announcement.binding_request_signature());
  try {
    VerifyMeetingBindingRequest(request, self_sig);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed to verify self sig: ") + e.what(),
        LogLevel_Error);
    throw;
  }

  // Lifespan times are nanoseconds since the epoch, as the key server
  // signed them; the signature is checked at the lifespan's start.
  const Lifespan lifespan(announcement.lifespan());
  try {
    GetServerKeys()->VerifyServerSignature(
        ctx, CtxStrMeetingBindingWOOF,
        MeetingBindingDigester(request, self_sig, lifespan.start, lifespan.end),
        DetachedSigFromBytes(announcement.server_signature()), lifespan.start);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("verifying server signature error: ") + e.what(), LogLevel_Error);
    throw;
  }

  if (mode == PKPVerifyMode::kSkipSignatures) return device_key;
  if (lifespan.Expired(GetClock())) {
    throw ClientException(kSignatureNotValidNow,
                          std::string(__func__) + ": signature is not valid at this time point",
                          kNoExtendedCode);
  }
  return device_key;
}

void ParticipantKeyPackVerifier::verifyEncryptionKeySignature(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& mp,
    const SigningKeyVerifyingOnly& device_key,
    const jexobox::encryption::asymmetric::PublicKey& encryption_key,
    const client::EncryptionKeyAnnouncement& announcement) const {
  try {
    device_key.Verify(
        CtxStrEncryptionKeyAnnouncementSig,
        encKeyAnnounceAssociatedHash(meeting_, mp, device_key.PublicKey(), encryption_key),
        DetachedSigFromBytes(announcement.signature()));
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to verify encryption key announcement: ") + e.what(), LogLevel_Error);
    throw;
  }
}

void ParticipantKeyPackVerifier::verifyIdentitySignature(
    const std::shared_ptr<Context>& ctx, const client::ParticipantKeyPackP2& key_pack,
    const SigningKeyVerifyingOnly& device_key) const {
  if (!key_pack.annex_1().has_identity_announcement()) return;
  const client::IdentityAnnouncement& announcement = key_pack.annex_1().identity_announcement();
  try {
    device_key.Verify(CtxStrIdentityAnnouncementSig, WoofDigest(announcement.sig_material()),
                      DetachedSigFromBytes(announcement.signature()));
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to verify identity announcement: ") + e.what(), LogLevel_Error);
    throw;
  }
}

void ParticipantKeyPackVerifier::reportFailure(const std::shared_ptr<Context>& ctx,
                                               const client::ParticipantKeyPackP2& key_pack) const {
  const std::exception_ptr failure = std::current_exception();
  // The report must never hide the failure itself from the caller.
  try {
    // Before the key server's keys are known a failure says nothing about
    // the sender: this device cannot have checked it yet.
    if (GetServerKeys()->GetVerifiedServerSigningKeys().empty()) {
      Log(ctx, nullptr, __func__, __LINE__,
          "PKP verify failed, but server keys is blank, skipping telemetry", LogLevel_Info);
      return;
    }
    Log(ctx, nullptr, __func__, __LINE__, "failed to verify PKP (posting to telemetry)",
        LogLevel_Error);
    GetTelemetry()->QueueUnexpectedError(
        ctx, MeetingUserID(), UserID(key_pack.device_key_announcement().user_id()),
        MeetingUserID(key_pack.meeting_user_id().begin(), key_pack.meeting_user_id().end()),
        meeting_.meeting_uuid, raradiver::v1::UE_PKPVERIFY, failure);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to report the PKP verify failure: ") + e.what(), LogLevel_Error);
  }
}

}  // namespace jexobase
