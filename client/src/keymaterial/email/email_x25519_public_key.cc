/*
 * Builds an e-mail public key from several kinds of source and turns it back into a message or hex
 * text. Text is parsed into a message, the message is taken apart, and each of these routes ends
 * in the constructor that takes key, generation and type, so the fields are set in one place. On
 * the way out, serialize encodes what to_proto builds, and get_kid supplies the id to both
 * to_proto and equals.
 */
#include "keymaterial/email/email_x25519_public_key.h"

#include <string>

#include "core/hex.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "keymaterial/email/email_kid.h"
#include "zududur/cpp/size_checks.h"

namespace jexobase::jxmail {

namespace {

// Runs while the arguments of the delegated constructor are being built, so a key of the wrong
// length throws before any field is set.
jexobox::encryption::asymmetric::PublicKey KeyOf(const email_crypto::X25519PublicKey& message) {
  jexobox::encryption::asymmetric::PublicKey key{};
  jexobox::util::check_length_and_copy(key, message.public_key().key(), "from_string: PublicKey k");
  return key;
}

}  // namespace

EmailX25519PublicKey::EmailX25519PublicKey(const jexobox::encryption::asymmetric::PublicKey& key,
                                           const uint32_t& generation, const KeyType& type)
    : public_key_(key), generation_(generation), key_type_(type) {}

EmailX25519PublicKey::EmailX25519PublicKey(const email_crypto::X25519PublicKey& message)
    : EmailX25519PublicKey(KeyOf(message), message.kid().generation(),
                           parse_key_type(message.kid().key_type())) {}

EmailX25519PublicKey::EmailX25519PublicKey(const std::string& text)
    : EmailX25519PublicKey(parseX25519PublicKey(text)) {}

EmailX25519PublicKey::EmailX25519PublicKey(const EmailSeed& seed)
    : EmailX25519PublicKey(seed.X25519().PublicKey(), seed.get_key_generation(),
                           seed.get_key_type()) {}

email_crypto::EmailKID EmailX25519PublicKey::get_kid() const {
  return MakeEmailKid(key_type_, generation_);
}

// The key bytes play no part: two different keys of the same type and generation match the same
// id.
bool EmailX25519PublicKey::equals(const email_crypto::EmailKID& kid) const {
  return SameKid(get_kid(), kid);
}

email_crypto::X25519PublicKey EmailX25519PublicKey::to_proto() const {
  email_crypto::X25519PublicKey message;
  *message.mutable_kid() = get_kid();
  message.mutable_public_key()->set_key(std::string(public_key_.begin(), public_key_.end()));
  return message;
}

std::string EmailX25519PublicKey::serialize() const { return EncodeForExternal(to_proto()); }

email_crypto::X25519PublicKey parseX25519PublicKey(const std::string& text) {
  return protoParseFromString<email_crypto::X25519PublicKey>(hexDecodeToString(text));
}

}  // namespace jexobase::jxmail
