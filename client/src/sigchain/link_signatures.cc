#include "sigchain/link_signatures.h"

#include <set>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "core/sig_type.h"
#include "core/typed_fixed_bytes.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::sigchain_utils {
namespace {

constexpr auto kEscrowAdmin = static_cast<int64_t>(SigType::ESCROW_ADMIN);

std::string roleOf(int64_t sig_type) {
  if (sig_type == static_cast<int64_t>(SigType::PREVIOUSLY_VALID)) return " (previously valid)";
  if (sig_type == static_cast<int64_t>(SigType::INTRODUCING)) return " (being introduced)";
  return " (unknown sig type " + std::to_string(sig_type) + ")";
}

std::string amongTotal(const raradiver::v1::LinkSignatures& signatures) {
  return " (among total " + std::to_string(signatures.sigs_size()) + " sig(s)) on link type ";
}

}  // namespace

void check_sig(const std::string& ctx_str, const raradiver::v1::KID& kid,
               const raradiver::v1::LinkSignature& signature, const raradiver::v1::OuterLink& link,
               InternalErrorExtendedCode ext) {
  if (kid.key_bytes().empty()) throw ClientException(20004, "check_sig: kid cannot be empty", ext);
  const SigningKeyVerifyingOnly key(kid);
  const auto sig = makeTypedFixedBytes<jexobox::signing::DetachedSig>(signature.sig().sig());
  try {
    key.Verify(ctx_str, WoofDigest(link), sig);
  } catch (const jexobox::CryptoException& e) {
    throw ClientException(20004,
                          "check_sig: invalid signature or invalid kid" +
                              roleOf(signature.sig_type().enum_value()) + ": " +
                              hexEncodeUnchecked(kid.key_bytes()) + " does not verify " +
                              hexEncodeUnchecked(signature.sig().sig()) + " with CtxStr " +
                              ctx_str + " (" + e.what() + ")",
                          ext);
  }
}

void check_all_sigs(const raradiver::v1::OuterLink& link, const LinkType& link_type,
                    const raradiver::v1::LinkSignatures& signatures, const SigContextFor& ctx_for,
                    const std::map<long, raradiver::v1::KID>& signers,
                    InternalErrorExtendedCode ext) {
  std::set<long> seen;
  for (const raradiver::v1::LinkSignature& signature : signatures.sigs()) {
    const long type = signature.sig_type().enum_value();
    if (!seen.insert(type).second) {
      throw ClientException(20004,
                            "check_all_sigs: Duplicate signature of sig_type " +
                                std::to_string(type) + " on link type " + to_string(link_type),
                            ext);
    }
    const auto signer = signers.find(type);
    if (signer != signers.end()) {
      check_sig(ctx_for(type, link_type), signer->second, signature, link, ext);
    }
  }
  for (const auto& [type, kid] : signers) {
    if (!seen.contains(type)) {
      throw ClientException(20004,
                            "check_all_sigs: Missing signature of sig_type " +
                                std::to_string(type) + amongTotal(signatures) +
                                to_string(link_type),
                            ext);
    }
  }
}

void check_escrow_admin_sig(const raradiver::v1::OuterLink& link, const LinkType& link_type,
                            const raradiver::v1::LinkSignatures& signatures,
                            const SigContextFor& ctx_for,
                            const raradiver::v1::EscrowAdminSigInfo& info,
                            InternalErrorExtendedCode ext) {
  for (const raradiver::v1::LinkSignature& signature : signatures.sigs()) {
    if (signature.sig_type().enum_value() == kEscrowAdmin) {
      check_sig(ctx_for(kEscrowAdmin, link_type), info.kid(), signature, link, ext);
      return;
    }
  }
  throw ClientException(20004,
                        "check_escrow_admin_sig: Missing ESCROW_ADMIN signature" +
                            amongTotal(signatures) + to_string(link_type),
                        ext);
}

}  // namespace jexobase::sigchain_utils
