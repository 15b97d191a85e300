#include "zududur/cpp/signing_key_verifying_only.h"

#include "core/client_exception.h"
#include "core/time_format.h"
#include "zududur/cpp/ed25519.h"
#include "zududur/cpp/size_checks.h"

namespace jexobase {

namespace signing = jexobox::signing;

namespace {

signing::PublicKey KeyFromKID(const raradiver::v1::KID& kid) {
  signing::PublicKey key{};
  jexobox::util::check_length_and_copy(key, kid.key_bytes(), "from_string: PublicKey k");
  return key;
}

constexpr int kKeyNotValidNow = 3001;

}  // namespace

SigningKeyVerifyingOnly::SigningKeyVerifyingOnly(const raradiver::v1::KID& kid)
    : key_(KeyFromKID(kid)) {}

SigningKeyVerifyingOnly::SigningKeyVerifyingOnly(const EdDSAPublicKeyHex& hex)
    : key_(EdDSAPublicKeyFromHex(hex)) {}

SigningKeyVerifyingOnly::~SigningKeyVerifyingOnly() = default;

signing::PublicKey SigningKeyVerifyingOnly::PublicKey() const { return key_; }

std::string SigningKeyVerifyingOnly::PublicKeyHex() const { return PublicKeyToHex(key_); }

std::string SigningKeyVerifyingOnly::PublicKeySecurityCode() const { return SecurityCode(key_); }

void SigningKeyVerifyingOnly::Verify(const std::string& context,
                                     const std::array<uint8_t, 32>& hash,
                                     const signing::DetachedSig& sig) const {
  signing::verify_hash(key_, context.c_str(), hash, sig);
}

jexobox::encryption::asymmetric::PublicKey SigningKeyVerifyingOnly::ConvertToEncryptionPublicKey()
    const {
  return signing::generate_encryption_publickey(key_);
}

SigningKeyVerifyingOnlyWithLifespan::SigningKeyVerifyingOnlyWithLifespan(
    const signing::PublicKey& key, const Lifespan& lifespan, IClock* clock)
    : SigningKeyVerifyingOnly(key),
      lifespan_(std::make_shared<const Lifespan>(lifespan)),
      clock_(clock) {}

SigningKeyVerifyingOnlyWithLifespan::~SigningKeyVerifyingOnlyWithLifespan() = default;

void SigningKeyVerifyingOnlyWithLifespan::Verify(const std::string& context,
                                                 const std::array<uint8_t, 32>& hash,
                                                 const signing::DetachedSig& sig) const {
  if (lifespan_ && !lifespan_->Covers(clock_->UTCnow())) {
    throw ClientException(kKeyNotValidNow,
                          std::string("Verify") + ": " + "key is not valid at this time point",
                          static_cast<InternalErrorExtendedCode>(0));
  }
  SigningKeyVerifyingOnly::Verify(context, hash, sig);
}

void SigningKeyVerifyingOnlyWithLifespan::Verify(const std::string& context,
                                                 const std::array<uint8_t, 32>& hash,
                                                 const signing::DetachedSig& sig,
                                                 const int64_t& time) const {
  if (lifespan_ && !lifespan_->Covers(time)) {
    throw ClientException(
        kKeyNotValidNow,
        std::string("Verify") + ": " + "key is not valid at the given time point: " + fmtTime(time),
        static_cast<InternalErrorExtendedCode>(0));
  }
  SigningKeyVerifyingOnly::Verify(context, hash, sig);
}

}  // namespace jexobase
