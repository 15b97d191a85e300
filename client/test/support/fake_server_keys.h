#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_server_key.h"
#include "transport/i_server_keys.h"
#include "zududur/cpp/signing_key_verifying_only.h"

namespace jexobase::testing {

// A server-key store that holds the test server keys it is given, each
// with its own lifespan, and verifies with them as ServerKeys does: a key
// counts only when its lifespan covers the given time point, the first key
// that verifies is moved to the front, and when none verifies it throws
// ClientException 1003. It fetches nothing and checks no certificate: the
// two UpdateServerKeys forms only count their calls.
class FakeServerKeys : public IServerKeys {
 public:
  // `key` valid over [start, end) (nanoseconds since the epoch).
  void AddKey(const TestServerKey& key, int64_t start, int64_t end);

  void UpdateServerKeys(const std::shared_ptr<Context>& ctx) override;
  void UpdateServerKeys(const std::shared_ptr<Context>& ctx, const ServerKeyList& keys,
                        const raradiver::v1::ServerKey* additional_key,
                        const CertificateChains& chains, const MeetingDesc& meeting) override;
  void VerifyServerSignature(const std::shared_ptr<Context>& ctx, const std::string& label,
                             const HashForKey& hash_for_key,
                             const jexobox::signing::DetachedSig& sig,
                             const int64_t& time) override;
  bool HasServerKey(const jexobox::signing::PublicKey& key) const override;
  std::vector<SigningKeyVerifyingOnlyWithLifespan> GetVerifiedServerSigningKeys() const override;

  // Why each key failed in the last VerifyServerSignature, in the order
  // tried (for a key outside its lifespan, ClientException 3001's text).
  std::vector<std::string> LastKeyFailures() const;
  int UpdateCalls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SigningKeyVerifyingOnlyWithLifespan> keys_;
  std::vector<std::string> last_key_failures_;
  int update_calls_ = 0;
};

}  // namespace jexobase::testing
