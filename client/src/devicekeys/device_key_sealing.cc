#include "devicekeys/device_key_sealing.h"

#include <array>
#include <exception>
#include <string>

#include "core/old_device_key_exception.h"
#include "core/protocol_constants.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/secret_key.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

constexpr std::array<uint8_t, 32> kZeroSalt{};

SecretKey secretStoreKey(const SecretKeySeedBase& kwk) {
  return SecretKey(kwk.DeriveSecretKey(CtxStrDeriveSecretStoreEncryptionKeyFromKWK, kZeroSalt));
}

}  // namespace

std::vector<uint8_t> SealDeviceKey(const SecretKeySeedBase& kwk, const DeviceKey& key) {
  std::vector<uint8_t> serialized = key.Serialize();
  const jexobox::util::BytesWiper wipe_serialized{&serialized};
  return secretStoreKey(kwk).EncryptWithBoundKey(CtxStrSecretStoreEncrypt, kZeroSalt, serialized);
}

DeviceKey OpenSealedDeviceKey(const SecretKeySeedBase& kwk, const std::vector<uint8_t>& sealed) {
  std::vector<uint8_t> plaintext =
      secretStoreKey(kwk).DecryptWithBoundKey(CtxStrSecretStoreEncrypt, kZeroSalt, sealed);
  const jexobox::util::BytesWiper wipe_plaintext{&plaintext};
  return DeviceKey::Parse(plaintext);
}

std::optional<DeviceKey> OpenSealedDeviceKeyOrNone(const LabelingLogger& logger,
                                                   const std::shared_ptr<Context>& ctx,
                                                   const char* func, const SecretKeySeedBase& kwk,
                                                   const std::vector<uint8_t>& sealed) {
  try {
    return OpenSealedDeviceKey(kwk, sealed);
  } catch (const jexobox::CryptoException& e) {
    logger.Log(ctx, nullptr, func, __LINE__,
               std::string("failed to decrypt device key, will make a new one: ") + e.what(),
               LogLevel_Default);
  } catch (const OldDeviceKeyException&) {
    logger.Log(ctx, nullptr, func, __LINE__, "Discarding old device key", LogLevel_Info);
  }
  return std::nullopt;
}

std::optional<DeviceKey> ParseStoredGuestKeyOrNone(const LabelingLogger& logger,
                                                   const std::shared_ptr<Context>& ctx,
                                                   const char* func,
                                                   const std::vector<uint8_t>& stored) {
  try {
    return DeviceKey::Parse(stored);
  } catch (const std::exception& e) {
    logger.Log(ctx, nullptr, func, __LINE__,
               "failed to set ephemeral device key from secret store: len: " +
                   std::to_string(stored.size()) + " err: " + e.what(),
               LogLevel_Default);
    return std::nullopt;
  }
}

}  // namespace jexobase
