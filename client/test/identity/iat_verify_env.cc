#include "identity/iat_verify_env.h"

#include <utility>

#include "api/init_user_persistent_auth_options.h"
#include "core/hex.h"
#include "core/protocol_constants.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

raradiver::v1::SignedIDPAttestation SelfSignAttestation(
    const DeviceKey& key, const std::string& token, const std::string& adn,
    const raradiver::v1::SignedIDPAttestation& spare) {
  const jexobox::signing::PublicKey public_key = key.PublicSigningKey();
  const std::string key_bytes(public_key.begin(), public_key.end());
  raradiver::v1::IDPAttestationDataWoof data;
  data.mutable_attestation()->set_token(token);
  data.set_adn(adn);
  data.mutable_device_key()->set_key(key_bytes);
  if (spare.has_spare_fields()) *data.mutable_spare_fields() = spare.spare_fields();
  if (spare.has_spare_bytes()) data.set_spare_bytes(spare.spare_bytes());
  const jexobox::signing::DetachedSig sig =
      key.Sign(CtxStrIdentityAttestationSig, WoofDigest(data));

  raradiver::v1::SignedIDPAttestation signed_attestation = spare;
  *signed_attestation.mutable_attestation() = data.attestation();
  signed_attestation.mutable_device_key()->set_key(key_bytes);
  signed_attestation.mutable_sig()->set_sig(sig.data(), sig.size());
  return signed_attestation;
}

IatVerifyEnv::IatVerifyEnv(const std::string& idp_host) : idp(idp_host) {
  env.user.clock.Set(kNow * 1000000000);
  idp.SetKeySet(TestJwsSigner::KeySet({signer.PublicJwk()}));
  env.web().SetHTTPHandler(idp.AsHandler());
  env.web().SetDNSHandler([this](const CurlyDNSTXTLookupRequest& request) {
    const auto found = txt_records_.find(request.Domain());
    return FakeDNSAnswer::Records(found == txt_records_.end() ? std::vector<std::string>()
                                                              : found->second);
  });
  SetTXTRecords(kADN, {"google-site-verification=abc", DelegationRecord(idp_host)});
  InitUserPersistentAuthOptions options;
  options.idp_details.idp_snapshot_path = FakeIdp::kSnapshotPath;
  env.user.gctx.setInitAuthOptions(options);
  env.manager.make = nullptr;
}

void IatVerifyEnv::SetTXTRecords(const std::string& domain, std::vector<std::string> records) {
  txt_records_[domain] = std::move(records);
}

std::string IatVerifyEnv::DelegationRecord(const std::string& idp_host) {
  return "v=jexoadn " + IdpManagerTestEnv::kCloudID + "=" + idp_host;
}

raradiver::v1::IdentitySnapshot IatVerifyEnv::Snapshot() const {
  raradiver::v1::IdentitySnapshot snapshot;
  const auto key = env.device_key.PublicSigningKey();
  snapshot.mutable_device_key()->set_key(std::string(key.begin(), key.end()));
  return snapshot;
}

std::string IatVerifyEnv::SnapshotHex(const raradiver::v1::IdentitySnapshot& snapshot) {
  return hexEncodeUnchecked(snapshot.SerializeAsString());
}

Json::Value IatVerifyEnv::Claims() const {
  return json::makeObject({{"iss", idp.Origin()},
                           {"iat", Json::Int64(kNow - 60)},
                           {"exp", Json::Int64(kNow + 3600)},
                           {"email", kEmail},
                           {"name", "Alice Example"},
                           {"identity_snapshot", SnapshotHex(Snapshot())}});
}

std::string IatVerifyEnv::Token(const Json::Value& claims, const TestJwsSigner* by) const {
  const TestJwsSigner& key = by == nullptr ? signer : *by;
  Json::Value header = json::makeObject({{"alg", "RS256"}, {"typ", "idsnapshot+jwt"}});
  if (!key.kid().empty()) header["kid"] = key.kid();
  return key.SignTexts("RS256", json::to_string(header), json::to_string(claims));
}

raradiver::v1::SignedIDPAttestation IatVerifyEnv::Attest(
    const std::string& token, const raradiver::v1::SignedIDPAttestation& spare) const {
  return SelfSignAttestation(env.device_key, token, kADN, spare);
}

UserForIdpVerificationWithoutSigchains IatVerifyEnv::User(
    const raradiver::v1::SignedIDPAttestation& attestation) const {
  return UserForIdpVerificationWithoutSigchains(attestation, UserID(kUserID),
                                                env.device_key.PublicSigningKey(), FQDN(idp.Host()),
                                                FQDN(kADN), kEmail, 0);
}

InternalVerifiedIdentityAttestationData IatVerifyEnv::Verify(
    const raradiver::v1::SignedIDPAttestation& attestation) {
  return env.manager.VerifyIAT(env.WorkerCtx(), User(attestation));
}

bool IatVerifyEnv::LogsContain(const std::string& text) const {
  for (const auto& entry : env.user.logger.entries()) {
    if (entry.line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace jexobase::testing
