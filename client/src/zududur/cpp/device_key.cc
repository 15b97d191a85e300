#include "zududur/cpp/device_key.h"

#include <sodium.h>

#include <algorithm>
#include <gsl/span>

#include "client/device_key.pb.h"
#include "core/old_device_key_exception.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/ed25519.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/wipers.h"
#include "zududur/cpp/x25519.h"

namespace jexobase {

namespace signing = jexobox::signing;
namespace asymmetric = jexobox::encryption::asymmetric;
namespace symmetric = jexobox::encryption::symmetric;
using jexobox::CryptoException;
using jexobox::ZududurError;
using jexobox::util::StringWiper;
using jexobox::util::WipeString;

namespace {

// Each pair is its private key followed by its public key.
constexpr std::size_t kSigningPrivateSize = 66;
constexpr std::size_t kEncryptionPrivateSize = 34;
constexpr std::size_t kPublicSize = 34;

// Wipes the key fields of a record before it is freed.
struct RecordWiper {
  ::client::DeviceKey* record;
  ~RecordWiper() {
    WipeString(record->mutable_signing_private_key());
    WipeString(record->mutable_encryption_private_key());
  }
};

// Copies one key field into `out` at `offset`: exactly `size` bytes, starting
// with the version byte and the given type byte. A stored key of another type
// must never be taken for this one, so wrong leading bytes are refused like a
// wrong length. The messages name the field, never its bytes.
template <std::size_t N>
void TakeKeyField(std::array<uint8_t, N>& out, std::size_t offset, const std::string& field,
                  std::size_t size, uint8_t type, const std::string& label) {
  jexobox::util::check_size(field.size(), size, label, jexobox::util::ThrowIf::kNotEqual);
  if (static_cast<uint8_t>(field[0]) != jexobox::kKeyVersion) {
    throw CryptoException(label + " has an unexpected version byte", ZududurError::BAD_KEY_VERSION);
  }
  if (static_cast<uint8_t>(field[1]) != type) {
    throw CryptoException(label + " has an unexpected type byte", ZududurError::BAD_KEY_TYPE);
  }
  std::copy_n(reinterpret_cast<const uint8_t*>(field.data()), size, out.begin() + offset);
}

// A stored record may be corrupted, and a private half that does not make
// its public half would sign and decrypt as another key than the one the
// record (and the chain) names. Each pair is made again from its private
// key and compared, in constant time, with the one read.
void CheckPairsMatch(const signing::KeyPair& signing_pair,
                     const asymmetric::KeyPair& encryption_pair) {
  const signing::KeyPair derived = signing::generate_keypair_from_seed(
      gsl::span<const uint8_t>(signing_pair.data() + 2, crypto_sign_SEEDBYTES));
  const asymmetric::PublicKey made = asymmetric::derive_public_key(encryption_pair);
  const bool signing_matches =
      jexobox::util::constant_time_equal(derived.data(), signing_pair.data(), derived.size());
  const bool encryption_matches = jexobox::util::constant_time_equal(
      made.data(), encryption_pair.data() + kEncryptionPrivateSize, made.size());
  if (!signing_matches || !encryption_matches) {
    throw CryptoException("from_string: a private key does not make its public key",
                          ZududurError::VERIFICATION_FAILED);
  }
}

}  // namespace

DeviceKey DeviceKey::KeyGen() {
  return DeviceKey(SigningKeyPair::KeyGen(), Curve25519KeyPair::KeyGen());
}

DeviceKey DeviceKey::Parse(const std::vector<uint8_t>& bytes) {
  std::string wire = bytesToProtoBytes(bytes);
  StringWiper wire_wiper{&wire};
  ::client::DeviceKey record;
  RecordWiper record_wiper{&record};
  // The parser copies each private key into its field's string, and a copy
  // that does not fit moves the string to a new buffer and frees the old one
  // unwiped (a field may come more than once). Room for the whole record in
  // each field keeps every copy in the one buffer that the wiper clears,
  // whether the record parses or not: parsing clears the strings but keeps
  // their buffers.
  record.mutable_signing_private_key()->reserve(wire.size());
  record.mutable_encryption_private_key()->reserve(wire.size());
  protoParseInto(wire, record);

  signing::KeyPair signing_pair{};
  TakeKeyField(signing_pair, 0, record.signing_private_key(), kSigningPrivateSize,
               jexobox::kEd25519PrivateKeyType, "from_string: PrivateKey k");
  TakeKeyField(signing_pair, kSigningPrivateSize, record.signing_public_key(), kPublicSize,
               jexobox::kEd25519PublicKeyType, "from_string: PublicKey k");

  if (!record.has_encryption_private_key()) throw OldDeviceKeyException();

  asymmetric::KeyPair encryption_pair{};
  TakeKeyField(encryption_pair, 0, record.encryption_private_key(), kEncryptionPrivateSize,
               jexobox::kX25519PrivateKeyType, "from_string: PrivatKey k");
  TakeKeyField(encryption_pair, kEncryptionPrivateSize, record.encryption_public_key(), kPublicSize,
               jexobox::kX25519PublicKeyType, "from_string: PublicKey k");
  CheckPairsMatch(signing_pair, encryption_pair);

  return DeviceKey(SigningKeyPair(signing_pair), Curve25519KeyPair(encryption_pair));
}

std::vector<uint8_t> DeviceKey::Serialize() const {
  const signing::KeyPair& sp = signing_pair_.pair_;
  const asymmetric::KeyPair& ep = encryption_pair_.pair_;
  auto chars = [](const auto& pair, std::size_t offset, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(pair.data()) + offset, size);
  };

  ::client::DeviceKey record;
  RecordWiper record_wiper{&record};
  record.set_signing_public_key(chars(sp, kSigningPrivateSize, kPublicSize));
  record.set_signing_private_key(chars(sp, 0, kSigningPrivateSize));
  record.set_encryption_public_key(chars(ep, kEncryptionPrivateSize, kPublicSize));
  record.set_encryption_private_key(chars(ep, 0, kEncryptionPrivateSize));

  std::string wire = protoSerializeToString(record);
  StringWiper wire_wiper{&wire};
  return protoBytesToBytes(wire);
}

signing::DetachedSig DeviceKey::Sign(const std::string& context,
                                     const std::array<uint8_t, 32>& hash) const {
  return signing_pair_.Sign(context, hash);
}

void DeviceKey::Verify(const std::string& context, const std::array<uint8_t, 32>& hash,
                       const signing::DetachedSig& sig) const {
  signing_pair_.Verify(context, hash, sig);
}

symmetric::SecretKey DeviceKey::DiffieHellmanExchange(const asymmetric::PublicKey& peer) const {
  return encryption_pair_.DiffieHellmanExchange(peer);
}

std::vector<uint8_t> DeviceKey::DeriveSymmetricKey(const std::string& context) const {
  return encryption_pair_.DeriveSymmetricKey(context);
}

signing::PublicKey DeviceKey::PublicSigningKey() const { return signing_pair_.PublicKey(); }

asymmetric::PublicKey DeviceKey::PublicEncryptionKey() const {
  return encryption_pair_.PublicKey();
}

std::string DeviceKey::PublicSigningKeyHex() const { return signing_pair_.PublicKeyHex(); }

std::string DeviceKey::PublicSigningKeySecurityCode() const {
  return signing_pair_.PublicKeySecurityCode();
}

}  // namespace jexobase
