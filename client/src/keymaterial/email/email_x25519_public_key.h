#pragma once

#include <cstdint>
#include <string>

#include "email_crypto/email_crypto.pb.h"
#include "keymaterial/email/email_seed.h"
#include "keymaterial/email/key_type.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::jxmail {

// An e-mail encryption public key that senders box message keys to, with
// the generation and kind of key it belongs to. Travels as an
// email_crypto.X25519PublicKey, and towards the host as the lower-case hex
// of that message's bytes.
class EmailX25519PublicKey {
 public:
  EmailX25519PublicKey(const jexobox::encryption::asymmetric::PublicKey& key,
                       const uint32_t& generation, const KeyType& type);
  // The key must be exactly 34 encoded bytes (CryptoException); an unknown
  // key type reads as NONE, an absent id as generation 0 and NONE.
  explicit EmailX25519PublicKey(const email_crypto::X25519PublicKey& message);
  // The hex text form; bytes that do not parse throw ProtobufParseException.
  explicit EmailX25519PublicKey(const std::string& text);
  // The public half of the seed's encryption key pair, with the seed's
  // generation and type; a seed this device lacks rethrows its error.
  explicit EmailX25519PublicKey(const EmailSeed& seed);

  const jexobox::encryption::asymmetric::PublicKey& get_public_key() const { return public_key_; }
  uint32_t get_generation() const { return generation_; }
  KeyType get_key_type() const { return key_type_; }

  // {key type, generation}.
  email_crypto::EmailKID get_kid() const;
  bool equals(const email_crypto::EmailKID& kid) const;

  // The key's id and its 34 encoded bytes.
  email_crypto::X25519PublicKey to_proto() const;
  // The hex text of to_proto()'s bytes.
  std::string serialize() const;

 private:
  jexobox::encryption::asymmetric::PublicKey public_key_;
  uint32_t generation_;
  KeyType key_type_;
};

// The message that a key's hex text form encodes: hex decoding errors are
// std::runtime_error, bytes that do not parse ProtobufParseException.
email_crypto::X25519PublicKey parseX25519PublicKey(const std::string& text);

}  // namespace jexobase::jxmail
