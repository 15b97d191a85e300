// Seeds of the phase-2 device-key record target: records as the poster
// writes them (a sealed key, an ephemeral user's bare key) and the
// unreadable ones a start replaces by a new device.

#include <cstdint>
#include <string>
#include <vector>

#include "client/identity_announcement.pb.h"
#include "devicekeys/device_key_sealing.h"
#include "fuzz_seeds.h"
#include "phase2_device_key_record_input.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase::fuzz_seeds {

namespace {

using Record = client::DeviceSecretStorageEncrypted;

std::string sealed(const DeviceKey& key) {
  const std::string& kwk = fuzz_input::kKeyWrappingKey;
  const std::vector<std::uint8_t> bytes = SealDeviceKey(
      SecretKeySeedBase(reinterpret_cast<const std::uint8_t*>(kwk.data()), kwk.size()), key);
  return {bytes.begin(), bytes.end()};
}

Record sealedRecord() {
  Record record;
  record.set_device_key(sealed(DeviceKey::KeyGen()));
  record.set_device_id(fuzz_input::kDeviceID);
  return record;
}

std::string input(const Record& record, bool ephemeral = false) {
  return std::string(1, static_cast<char>(ephemeral ? fuzz_input::kEphemeralUser : 0)) +
         record.SerializeAsString();
}

}  // namespace

Seeds Phase2DeviceKeyRecordSeeds() {
  Seeds seeds;
  const Record current = sealedRecord();
  seeds["sealed_key"] = input(current);

  Record bare;
  const std::vector<std::uint8_t> key = DeviceKey::KeyGen().Serialize();
  bare.set_device_key(key.data(), key.size());
  bare.set_device_id(fuzz_input::kDeviceID);
  seeds["ephemeral_bare_key"] = input(bare, true);

  // A rotation left pending with both keys opens the user's database and
  // loads the chain, which costs a replay a second: the fuzzer finds it from
  // the pending key alone.
  Record pending_alone = current;
  pending_alone.set_new_device_key(sealed(DeviceKey::KeyGen()));
  pending_alone.clear_device_key();
  seeds["pending_without_current"] = input(pending_alone);

  Record anonymous = current;
  anonymous.clear_device_id();
  seeds["no_device_id"] = input(anonymous);

  Record foreign = current;
  foreign.set_device_key(std::string(80, 'x'));
  seeds["foreign_ciphertext"] = input(foreign);
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
