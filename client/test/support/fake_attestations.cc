#include "support/fake_attestations.h"

#include <array>
#include <vector>

#include "core/hex.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

std::optional<std::string> FakeAttestations::Post(const FakeAttestationPost& post) {
  if (post.isk.empty()) return "empty isk";
  FakeAttestationPost kept = post;
  const LatestKey latest_key{post.uid, post.show_email, post.show_name};
  if (post.exp == 0 && post.signed_attestation.empty()) {
    const auto latest = latest_.find(latest_key);
    if (latest == latest_.end()) return "no attestation held for this visibility";
    kept.exp = latest->second.exp;
    kept.signed_attestation = latest->second.signed_attestation;
  } else {
    latest_[latest_key] = kept;
  }
  held_[Key{post.uid, post.meeting_user_id, post.show_email, post.show_name}] = kept;
  return std::nullopt;
}

std::optional<std::string> FakeAttestations::Get(
    const raradiver::v1::GetIDPAttestationRequest& request,
    raradiver::v1::GetIDPAttestationResponse& response) const {
  const std::string& uid = request.uid().uid();
  const auto& identifier = request.id_visibility().identifier();
  if (const auto info = jak_infos_.find(uid); info != jak_infos_.end()) {
    *response.mutable_info() = info->second;
  }
  const std::optional<FakeAttestationPost> held =
      Held(uid, request.meeting_user_id().id(), identifier.show_email(), identifier.show_name());
  if (!held) return std::nullopt;

  if (request.meeting_token().token() != MeetingToken(held->isk, request.id_visibility())) {
    return "meeting token does not match the visibility";
  }
  response.mutable_signed_attestation()->set_serialized(held->signed_attestation);
  return std::nullopt;
}

std::string FakeAttestations::MeetingToken(const std::string& isk,
                                           const raradiver::v1::IdentityVisibility& visibility) {
  const std::array<uint8_t, 32> visibility_digest = WoofDigest(visibility);
  return hexEncodeUnchecked(jexobox::sha256::hmac_sha256(
      std::vector<uint8_t>(isk.begin(), isk.end()),
      std::vector<uint8_t>(visibility_digest.begin(), visibility_digest.end())));
}

void FakeAttestations::SetJakInfo(const std::string& uid, const raradiver::v1::JakInfo& info) {
  jak_infos_[uid] = info;
}

std::optional<raradiver::v1::JakInfo> FakeAttestations::JakInfo(const std::string& uid) const {
  const auto found = jak_infos_.find(uid);
  if (found == jak_infos_.end()) return std::nullopt;
  return found->second;
}

std::optional<FakeAttestationPost> FakeAttestations::Held(const std::string& uid,
                                                          const std::string& meeting_user_id,
                                                          bool show_email, bool show_name) const {
  const auto found = held_.find(Key{uid, meeting_user_id, show_email, show_name});
  if (found == held_.end()) return std::nullopt;
  return found->second;
}

}  // namespace jexobase::testing
