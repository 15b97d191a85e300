#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "raradiver/v1/types.pb.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/lifespan.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase {

// Someone else's Ed25519 public key, for checking their signatures.
class SigningKeyVerifyingOnly : public IEdDSAPublicKeyGetter {
 public:
  explicit SigningKeyVerifyingOnly(const jexobox::signing::PublicKey& key) : key_(key) {}
  // The key id's bytes must be exactly 34 (CryptoException code 31).
  explicit SigningKeyVerifyingOnly(const raradiver::v1::KID& kid);
  // Read strictly, see fromHex.
  explicit SigningKeyVerifyingOnly(const EdDSAPublicKeyHex& hex);
  SigningKeyVerifyingOnly(const SigningKeyVerifyingOnly&) = default;
  SigningKeyVerifyingOnly& operator=(const SigningKeyVerifyingOnly&) = default;
  ~SigningKeyVerifyingOnly() override;

  jexobox::signing::PublicKey PublicKey() const override;
  std::string PublicKeyHex() const override;
  std::string PublicKeySecurityCode() const override;

  // Returns when the signature over SHA-256(context) || hash is valid; throws
  // CryptoException otherwise.
  virtual void Verify(const std::string& context, const std::array<uint8_t, 32>& hash,
                      const jexobox::signing::DetachedSig& sig) const;

  // The X25519 public key that corresponds to this key.
  jexobox::encryption::asymmetric::PublicKey ConvertToEncryptionPublicKey() const;

 private:
  jexobox::signing::PublicKey key_;
};

// A verify-only key that is valid only within a lifespan, checked against
// the given clock (borrowed: its owner keeps it alive as long as the key).
// Copies share the one immutable lifespan.
class SigningKeyVerifyingOnlyWithLifespan : public SigningKeyVerifyingOnly {
 public:
  SigningKeyVerifyingOnlyWithLifespan(const jexobox::signing::PublicKey& key,
                                      const Lifespan& lifespan, IClock* clock);
  SigningKeyVerifyingOnlyWithLifespan(const SigningKeyVerifyingOnlyWithLifespan&) = default;
  SigningKeyVerifyingOnlyWithLifespan& operator=(const SigningKeyVerifyingOnlyWithLifespan&) =
      default;
  ~SigningKeyVerifyingOnlyWithLifespan() override;

  // Outside the lifespan at the clock's current time: ClientException 3001,
  // and the signature is not looked at.
  void Verify(const std::string& context, const std::array<uint8_t, 32>& hash,
              const jexobox::signing::DetachedSig& sig) const override;
  // The same at the given time (nanoseconds since the epoch).
  void Verify(const std::string& context, const std::array<uint8_t, 32>& hash,
              const jexobox::signing::DetachedSig& sig, const int64_t& time) const;

  Lifespan GetLifespan() const { return *lifespan_; }

 private:
  std::shared_ptr<const Lifespan> lifespan_;
  IClock* clock_;
};

}  // namespace jexobase
