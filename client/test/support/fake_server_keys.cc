/*
 * Keeps test server keys in the order in which they are tried and verifies server signatures
 * against them. VerifyServerSignature works on a copy of the list and takes the mutex again only
 * to store its outcome, so the caller's hash function and the signature checks run unlocked. The
 * reasons for failed keys replace those of the call before.
 */
#include "support/fake_server_keys.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "core/client_exception.h"

namespace jexobase::testing {

namespace {

constexpr int kVerifyFailed = 1003;

}  // namespace

// Nothing looks for duplicates: the same key added with two lifespans is held and tried as two
// entries.
void FakeServerKeys::AddKey(const TestServerKey& key, int64_t start, int64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The time-point form of Verify never reads the clock.
  keys_.emplace_back(key.PublicKey(), Lifespan(start, end), nullptr);
}

void FakeServerKeys::UpdateServerKeys(const std::shared_ptr<Context>&) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++update_calls_;
}

void FakeServerKeys::UpdateServerKeys(const std::shared_ptr<Context>&, const ServerKeyList&,
                                      const raradiver::v1::ServerKey*, const CertificateChains&,
                                      const MeetingDesc&) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++update_calls_;
}

void FakeServerKeys::VerifyServerSignature(const std::shared_ptr<Context>&,
                                           const std::string& label, const HashForKey& hash_for_key,
                                           const jexobox::signing::DetachedSig& sig,
                                           const int64_t& time) {
  std::vector<SigningKeyVerifyingOnlyWithLifespan> candidates;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the check for an empty list, so a call that throws there leaves no reasons
    // from an earlier one.
    last_key_failures_.clear();
    candidates = keys_;
  }
  if (candidates.empty()) {
    throw ClientException(kVerifyFailed, "VerifyServerSignature: no server keys known",
                          EXT_CODE_NONE);
  }
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    try {
      // The hash is computed anew for each key because it depends on the public key. A
      // std::exception from the hash function counts as that key's failure too, and the next key
      // is tried.
      candidates[i].Verify(label, hash_for_key(candidates[i].PublicKey()), sig, time);
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    last_key_failures_ = failures;
    // Keys are only ever added, so index i still names the same key.
    const auto found = std::next(keys_.begin(), static_cast<std::ptrdiff_t>(i));
    // With keys A, B, C, D and C the one that verified, the order becomes C, A, B, D: the others
    // keep their relative order.
    std::rotate(keys_.begin(), found, std::next(found));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_key_failures_ = failures;
  }
  throw ClientException(
      kVerifyFailed,
      "VerifyServerSignature: none of the server keys were able to verify the server sig",
      EXT_CODE_NONE);
}

bool FakeServerKeys::HasServerKey(const jexobox::signing::PublicKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Lifespans are not looked at, so an expired key is still found.
  return std::any_of(keys_.begin(), keys_.end(),
                     [&key](const auto& stored) { return stored.PublicKey() == key; });
}

std::vector<SigningKeyVerifyingOnlyWithLifespan> FakeServerKeys::GetVerifiedServerSigningKeys()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_;
}

std::vector<std::string> FakeServerKeys::LastKeyFailures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_key_failures_;
}

int FakeServerKeys::UpdateCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return update_calls_;
}

}  // namespace jexobase::testing
