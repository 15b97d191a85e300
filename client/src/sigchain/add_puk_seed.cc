// Opening a per-user-key seed box and keeping the seed once it reproduces
// exactly what the chain advertises for its generation.

#include <algorithm>
#include <exception>
#include <gsl/util>
#include <string>
#include <vector>

#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "core/proto_at.h"
#include "sigchain/user_chain_secrets.h"
#include "sigchain/user_sigchain_state.h"
#include "zududur/cpp/size_checks.h"

namespace jexobase::user_sigchain {
namespace {

using jexobox::encryption::asymmetric::PublicKey;

std::string bytesOf(const PublicKey& key) { return std::string(key.begin(), key.end()); }

std::string bytesOf(const std::array<uint8_t, 32>& value) {
  return std::string(value.begin(), value.end());
}

ErrorDesc keyMismatch(const std::string& subject, const std::string& got,
                      const std::string& expected) {
  return ErrorDesc(
      1, subject + " doesn't match KID from the sigchain (got KID=" + hexEncodeUnchecked(got) +
             ", expected KID=" + hexEncodeUnchecked(expected) + ")");
}

ErrorDesc commitmentMismatch(const std::string& subject, const std::string& got,
                             const std::string& expected) {
  return ErrorDesc(1, subject + " doesn't match commitment from the sigchain (got<" +
                          hexEncodeUnchecked(got) + ">, expected<" + hexEncodeUnchecked(expected) +
                          ">)");
}

// The first difference between what the seed derives and the chain's entry.
std::optional<ErrorDesc> compareWithChain(const PUK& puk, uint32_t g,
                                          const client::PerUserKeyEntry& entry) {
  const std::string generation = "generation=" + std::to_string(g);
  const std::string encryption = bytesOf(puk.X25519().PublicKey());
  if (entry.encryption().key_bytes() != encryption) {
    return keyMismatch("PUK seed for " + generation, encryption, entry.encryption().key_bytes());
  }
  const std::string email_encryption = bytesOf(puk.EmailX25519().PublicKey());
  if (entry.email_encryption().key_bytes() != email_encryption) {
    return keyMismatch("email PUK seed for " + generation, email_encryption,
                       entry.email_encryption().key_bytes());
  }
  const std::string email_commitment = bytesOf(puk.EmailRandomizationCommitment());
  const std::string& chain_email_commitment =
      entry.email_randomization_commitment().commitment_bytes();
  if (chain_email_commitment != email_commitment) {
    return commitmentMismatch("email randomization commitment for " + generation, email_commitment,
                              chain_email_commitment);
  }
  // Generations advertised without an annex carry no randomization
  // commitment.
  const std::string& chain_commitment = entry.randomization_commitment().commitment_bytes();
  if (!chain_commitment.empty()) {
    const std::string commitment = bytesOf(puk.RandomizationCommitment());
    if (chain_commitment != commitment) {
      return commitmentMismatch("randomization commitment for " + generation, commitment,
                                chain_commitment);
    }
  }
  const std::vector<PublicKey> application_keys = puk.ApplicationX25519PublicKeys();
  for (int i = 0; i < entry.application_encryption_size(); ++i) {
    const std::string& chain_key =
        ProtoAt(entry.application_encryption(), i, "add_puk_seed").key_bytes();
    const std::string derived = bytesOf(application_keys.at(static_cast<std::size_t>(i)));
    if (chain_key != derived) {
      return keyMismatch("puk.application_key[" + std::to_string(i) + "]", derived, chain_key);
    }
  }
  return std::nullopt;
}

}  // namespace

ErrorOrResult<std::nullptr_t> State::add_puk_seed(const std::vector<DeviceKey>& devices,
                                                  const raradiver::v1::UserKeyBox& box) {
  try {
    const uint32_t g = box.ad().g().generation();
    const int n = state_.puks_size();
    if (g == 0) return ErrorDesc(1, "invalid PUK generation=" + std::to_string(g));
    if (g > static_cast<uint32_t>(n)) {
      return ErrorDesc(1, "unexpected PUK seed with generation=" + std::to_string(g) +
                              " (we only know of " + std::to_string(n) + " PUKs total)");
    }
    PublicKey receiver;
    jexobox::util::check_length_and_copy(receiver, box.receiver_key().key_bytes(),
                                         "from_string: PublicKey k");
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const DeviceKey& key) {
      return key.PublicEncryptionKey() == receiver;
    });
    if (device == devices.end()) {
      std::string listed;
      for (const DeviceKey& key : devices) {
        listed += (listed.empty() ? "" : ", ") + hexEncodeUnchecked(key.PublicEncryptionKey());
      }
      return ErrorDesc(1, "invalid UserKeyBox for generation=" + std::to_string(g) +
                              " (for device: " + hexEncodeUnchecked(receiver) +
                              ", current device is: " + listed + ")");
    }

    const PUK puk = PUK::UnboxFromDevice(box, *device);
    client::PerUserKeyFull secret = puk.Serialize();
    const auto wiped = gsl::finally([&secret] { WipePerUserKeySecret(secret); });
    if (std::optional<ErrorDesc> mismatch =
            compareWithChain(puk, g, state_.puks(static_cast<int>(g) - 1))) {
      return std::move(*mismatch);
    }
    putPUKSecrets(g, secret);
    return nullptr;
  } catch (...) {
    return ExceptionToErrorDesc("add_puk_seed", std::current_exception());
  }
}

bool State::keep_puk_secret(uint32_t generation, const client::PerUserKeyFull& secret) {
  if (generation == 0 || generation > static_cast<uint32_t>(state_.puks_size()) ||
      state_.puk_secrets().count(generation) != 0) {
    return false;
  }
  try {
    const PUK puk(secret);
    if (compareWithChain(puk, generation, state_.puks(static_cast<int>(generation) - 1))) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  putPUKSecrets(generation, secret);
  return true;
}

}  // namespace jexobase::user_sigchain
