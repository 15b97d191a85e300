#include "email/unbox_shared_key_cake.h"

#include <algorithm>
#include <gsl/util>

#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/secret_key.h"

namespace jexobase::jxmail {

std::vector<uint8_t> UnboxSharedKeyCake(
    const jexobox::encryption::asymmetric::PublicKey& ephemeral_public_key,
    const Curve25519KeyPair& recipient_key_pair, const std::string& label,
    const std::vector<uint8_t>& box_ciphertext, const std::array<uint8_t, 32>& associated_data) {
  const auto shared = recipient_key_pair.DiffieHellmanExchange(ephemeral_public_key);
  const auto box_key = SecretKey::DeriveFrom(shared, label, associated_data).GetSecretKey();
  cake_aes::Key key;
  std::copy(box_key.begin(), box_key.end(), key.begin());
  auto wipe_key = gsl::finally([&] { jexobox::util::wipe_bytes(key.data(), key.size()); });
  std::string plaintext =
      cake_aes::decrypt(key, std::string(box_ciphertext.begin(), box_ciphertext.end()));
  std::vector<uint8_t> result(plaintext.begin(), plaintext.end());
  jexobox::util::wipe_bytes(plaintext.data(), plaintext.size());
  return result;
}

}  // namespace jexobase::jxmail
