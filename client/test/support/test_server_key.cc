#include "support/test_server_key.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>

#include "core/protocol_constants.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

TestServerKey::TestServerKey(uint8_t seed_byte) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  seed.fill(seed_byte);
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

jexobox::signing::PublicKey TestServerKey::PublicKey() const {
  jexobox::signing::PublicKey typed{};
  typed[0] = 1;
  typed[1] = 1;
  std::copy(public_key_.begin(), public_key_.end(), typed.begin() + 2);
  return typed;
}

jexobox::signing::DetachedSig TestServerKey::Sign(const std::string& label,
                                                  const std::array<uint8_t, 32>& digest) const {
  std::array<unsigned char, 64> message{};
  SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), message.data());
  std::copy(digest.begin(), digest.end(), message.begin() + 32);
  jexobox::signing::DetachedSig sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return sig;
}

raradiver::v1::ServerKey TestServerKey::Record(int64_t start, int64_t end,
                                               const std::string& fingerprint,
                                               const testpki::Issued& binding) const {
  raradiver::v1::ServerKey record;
  const jexobox::signing::PublicKey key = PublicKey();
  auto* statement = record.mutable_key();
  statement->mutable_key()->set_key(std::string(key.begin(), key.end()));
  statement->mutable_lifespan()->mutable_start()->set_time(start);
  statement->mutable_lifespan()->mutable_end()->set_time(end);
  const std::array<uint8_t, 32> digest = WoofDigest(*statement);
  const jexobox::signing::DetachedSig self_sig = Sign(CtxStrServerKeyWOOF, digest);
  record.mutable_sig()->set_sig(std::string(self_sig.begin(), self_sig.end()));
  record.set_fingerprint(fingerprint);

  // ECDSA with SHA-256 over the 32-byte statement hash.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, binding.key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    throw std::runtime_error("binding signature");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, digest.data(),
                     digest.size()) != 1) {
    throw std::runtime_error("binding signature");
  }
  der.resize(len);
  record.mutable_keyserver_binding_bundle()->mutable_sig()->set_sig(der);
  return record;
}

raradiver::v1::ServerKeysResponse SignedServerKeysResponse(
    const std::vector<const TestServerKey*>& keys, int64_t start, int64_t end) {
  const testpki::TestPki& pki = testpki::TestPki::Get();
  raradiver::v1::ServerKeysResponse response;
  for (const TestServerKey* key : keys) {
    *response.add_keys() = key->Record(start, end, "leaf", pki.leaf);
  }
  (*response.mutable_x509_certificate_chains())["leaf"] = pki.StapledLeafChain();
  return response;
}

ServerKeysSettings TestServerKeysSettings() {
  ServerKeysSettings settings;
  settings.root_bundle = testpki::TestPki::Get().root.Pem();
  settings.cert_names.dev_cert_names = {"server.example.test"};
  settings.cert_names.prod_cert_names = {"server.example.test"};
  return settings;
}

void StoreTestServerKeys(IServerKeys& store, const std::shared_ptr<Context>& ctx,
                         const std::vector<const TestServerKey*>& keys, int64_t start,
                         int64_t end) {
  const raradiver::v1::ServerKeysResponse response = SignedServerKeysResponse(keys, start, end);
  store.UpdateServerKeys(ctx, response.keys(), nullptr, response.x509_certificate_chains(),
                         MeetingDesc{});
}

}  // namespace jexobase::testing
