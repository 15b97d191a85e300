#include "transport/server_keys.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/time_format.h"
#include "raradiver/i_raradiver_client.h"
#include "raradiver/v1/raradiver.pb.h"
#include "runtime/global_context.h"
#include "telemetry/telemetry.h"
#include "transport/server_root_bundle.h"
#include "zududur/cpp/cert/cert_chain.h"
#include "zududur/cpp/lifespan.h"

namespace jexobase {

namespace {

constexpr auto kEmptyChainOrStaple = static_cast<InternalErrorExtendedCode>(102);
constexpr auto kNoKeyStored = static_cast<InternalErrorExtendedCode>(103);
constexpr int kVerifyFailed = 1003;

std::string joined(const std::vector<std::string>& names, const std::string& separator) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

bool sameKey(const SigningKeyVerifyingOnlyWithLifespan& a,
             const SigningKeyVerifyingOnlyWithLifespan& b) {
  return a.PublicKey() == b.PublicKey() && a.GetLifespan().start == b.GetLifespan().start &&
         a.GetLifespan().end == b.GetLifespan().end;
}

}  // namespace

ServerKeysSettings DefaultServerKeysSettings() {
  return ServerKeysSettings{DefaultServerRootBundle(), DefaultServerCertNames()};
}

ServerKeys::ServerKeys(GlobalContext* gctx, ServerKeysSettings settings)
    : Contextified(gctx),
      LabelingLogger(Contextified::GetLog(), "ServerKeys"),
      settings_(std::move(settings)) {}

ServerKeys::~ServerKeys() = default;

void ServerKeys::UpdateServerKeys(const std::shared_ptr<Context>& ctx) {
  const raradiver::v1::ServerKeysResponse response = GetJBClient()->ServerKeys(ctx);
  UpdateServerKeys(ctx, response.keys(), nullptr, response.x509_certificate_chains(),
                   MeetingDesc());
}

void ServerKeys::UpdateServerKeys(const std::shared_ptr<Context>& ctx, const ServerKeyList& keys,
                                  const raradiver::v1::ServerKey* additional_key,
                                  const CertificateChains& chains, const MeetingDesc& meeting) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    verifyAndStoreLocked(ctx, keys, additional_key, chains);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, "UpdateServerKeys", __LINE__, std::string("failed: ") + e.what(),
        LogLevel_Error);
    // Reporting must never replace the failure the caller is to see.
    try {
      GetTelemetry()->QueueUnexpectedError(ctx, MeetingUserID(), UserID(), MeetingUserID(),
                                           meeting.meeting_uuid, raradiver::v1::UE_UPDATESERVERKEYS,
                                           std::current_exception());
    } catch (const std::exception& report_error) {
      Log(ctx, nullptr, "UpdateServerKeys", __LINE__,
          std::string("failure not reported to telemetry: ") + report_error.what(), LogLevel_Error);
    }
    throw;
  }
}

void ServerKeys::verifyAndStoreLocked(const std::shared_ptr<Context>& ctx,
                                      const ServerKeyList& keys,
                                      const raradiver::v1::ServerKey* additional_key,
                                      const CertificateChains& chains) {
  const ServerKeyBindingKeys binding_keys = verifyChainsWithOCSP(ctx, chains);
  std::vector<SigningKeyVerifyingOnlyWithLifespan> verified;
  for (const raradiver::v1::ServerKey& record : keys) {
    // The key as sent: a key of the wrong size fails its check below and is
    // still shown in full here.
    const std::string key_hex = hexEncodeUnchecked(record.key().key().key());
    try {
      verified.push_back(verifyAndGetServerSigningKey(ctx, record, binding_keys));
      Log(ctx, nullptr, __func__, __LINE__, "storing server key " + key_hex, LogLevel_Info);
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__,
          "invalid server key: " + key_hex + "\n" + Lifespan(record.key().lifespan()).printf() +
              "now: " + fmtTime(GetClock()->UTCnow()) + "err: " + e.what(),
          LogLevel_Error);
    }
  }
  if (additional_key != nullptr) {
    try {
      verified.push_back(verifyAndGetServerSigningKey(ctx, *additional_key, binding_keys));
      Log(ctx, nullptr, __func__, __LINE__,
          "storing additional server key " + hexEncodeUnchecked(additional_key->key().key().key()),
          LogLevel_Info);
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__, std::string("invalid additional server key") + e.what(),
          LogLevel_Info);
    }
  }
  if (!verified.empty()) keys_ = std::move(verified);
  Log(ctx, nullptr, __func__, __LINE__, std::to_string(keys_.size()) + " server keys in storage",
      LogLevel_Info);
  if (keys_.empty()) {
    throw InternalError(1, "ServerKeys: failed to verify and store keys", kNoKeyStored);
  }
}

ServerKeyBindingKeys ServerKeys::verifyChainsWithOCSP(const std::shared_ptr<Context>& ctx,
                                                      const CertificateChains& chains) const {
  Log(ctx, nullptr, __func__, __LINE__,
      "Verifying " + std::to_string(chains.size()) + " certificate chains with OCSP.",
      LogLevel_Info);
  const std::vector<std::string> names =
      get_possible_cert_names(*GetJBClient(), settings_.cert_names);
  ServerKeyBindingKeys binding_keys;
  for (const auto& [name, chain] : chains) {
    if (chain.certificates().empty() || chain.ocsp_staple().der().empty()) {
      throw ClientException(
          1, "verifyChainsWithOCSP: OCSP could not verify: chain or OCSP response was empty",
          kEmptyChainOrStaple);
    }
    const std::string& leaf = chain.certificates(0).pem();
    std::string intermediates;
    for (int i = 1; i < chain.certificates_size(); ++i)
      intermediates += chain.certificates(i).pem();
    const std::string& der = chain.ocsp_staple().der();
    const std::vector<uint8_t> ocsp(der.begin(), der.end());
    try {
      binding_keys.emplace(
          name, jexobox::cert::verify_cert_chain(settings_.root_bundle, intermediates, leaf, names,
                                                 nullptr, &ocsp, kMaxOcspAgeSeconds));
      Log(ctx, nullptr, __func__, __LINE__, "Chain verified successfully for cert: " + leaf,
          LogLevel_Info);
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__,
          "Failed to verify cert chain for domains: " + joined(names, ",") +
              "\nTarget cert: " + leaf + "\nIntermediates: " + intermediates +
              "\nOCSP: " + hexEncodeUnchecked(der) + "\nException: " + e.what(),
          LogLevel_Error);
    }
  }
  return binding_keys;
}

SigningKeyVerifyingOnlyWithLifespan ServerKeys::verifyAndGetServerSigningKey(
    const std::shared_ptr<Context>& ctx, const raradiver::v1::ServerKey& record,
    const ServerKeyBindingKeys& binding_keys) const {
  return VerifyServerSigningKey(
      record, binding_keys, GetClock(),
      [this, &ctx](ServerKeySignature signature, const std::exception& error) {
        const char* what = signature == ServerKeySignature::kSelf
                               ? "failed to verify server key self sig: "
                               : "failed to verify extracted key sig: ";
        Log(ctx, nullptr, "verifyAndGetServerSigningKey", __LINE__,
            what + std::string(error.what()), LogLevel_Error);
      });
}

void ServerKeys::VerifyServerSignature(const std::shared_ptr<Context>& ctx,
                                       const std::string& label, const HashForKey& hash_for_key,
                                       const jexobox::signing::DetachedSig& sig,
                                       const int64_t& time) {
  // The keys are tried on a copy, without the lock: hash_for_key is the
  // caller's and may reach this store.
  std::vector<SigningKeyVerifyingOnlyWithLifespan> candidates;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    candidates = keys_;
  }
  if (candidates.empty()) {
    Log(ctx, nullptr, __func__, __LINE__, "no server keys known", LogLevel_Error);
    throw ClientException(kVerifyFailed, "VerifyServerSignature: no server keys known",
                          static_cast<InternalErrorExtendedCode>(0));
  }
  for (const SigningKeyVerifyingOnlyWithLifespan& key : candidates) {
    try {
      key.Verify(label, hash_for_key(key.PublicKey()), sig, time);
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__,
          "failed to verify server sig using key [" + key.PublicKeyHex() + " " +
              key.GetLifespan().printf() + "], trying next key: " + e.what(),
          LogLevel_Error);
      continue;
    }
    Log(ctx, nullptr, __func__, __LINE__, "server sig verified using: " + key.PublicKeyHex(),
        LogLevel_Debug);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(keys_.begin(), keys_.end(),
                                    [&key](const auto& stored) { return sameKey(stored, key); });
    if (found != keys_.end()) std::rotate(keys_.begin(), found, std::next(found));
    return;
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "none of the server keys were able to verify the server sig", LogLevel_Error);
  throw ClientException(
      kVerifyFailed,
      "VerifyServerSignature: none of the server keys were able to verify the server sig",
      static_cast<InternalErrorExtendedCode>(0));
}

bool ServerKeys::HasServerKey(const jexobox::signing::PublicKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(keys_.begin(), keys_.end(),
                     [&key](const auto& stored) { return stored.PublicKey() == key; });
}

std::vector<SigningKeyVerifyingOnlyWithLifespan> ServerKeys::GetVerifiedServerSigningKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_;
}

}  // namespace jexobase
