#pragma once

// An e-mail key finder that answers from per-address tables: an entity list,
// an entity with secrets and delegates, or an error to throw. Addresses in no
// table have no internal entity. Every call is logged with the address and
// its KeyFindOptions. Safe to use from several threads.

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "email/i_email_key_finder.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "support/call_log.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase::testing {

class FakeEmailKeyFinder : public jxmail::IEmailKeyFinder {
 public:
  // Log op names of the three lookups; the value of each entry is the
  // KeyFindOptions of the call (the batch logs one entry per address).
  static constexpr char kGetEntity[] = "GetEntityFromEmail";
  static constexpr char kGetEntityWithSecrets[] = "GetEntityWithSecretsFromEmail";
  static constexpr char kGetEntityBatch[] = "GetEntityFromEmailBatch";

  void SetEntities(const NormalizedJxmailAddress& address, EntityList entities);
  void SetEntityWithSecrets(const NormalizedJxmailAddress& address,
                            EntityWithSecretsAndDelegates answer);
  // Every lookup of the address throws this error.
  void SetError(const NormalizedJxmailAddress& address, std::exception_ptr error);
  // The batch answer has no entry for the address, as for one the finder
  // could not place; the single lookups still answer.
  void LeaveOutOfBatch(const NormalizedJxmailAddress& address);
  // Only the next lookup of the address throws this error (before any error
  // SetError set); later ones answer as before.
  void SetErrorOnce(const NormalizedJxmailAddress& address, std::exception_ptr error);

  EntityList GetEntityFromEmail(const std::shared_ptr<Context>& ctx,
                                const NormalizedJxmailAddress& address,
                                const KeyFindOptions& options) override;
  EntityWithSecretsAndDelegates GetEntityWithSecretsFromEmail(
      const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address,
      const KeyFindOptions& options) override;
  // Each address's outcome is what GetEntityFromEmail would have answered,
  // errors as their ErrorDesc under the operation's name.
  BatchResult GetEntityFromEmailBatch(const std::shared_ptr<Context>& ctx,
                                      const BatchRequest& addresses) override;

  const CallLog& Log() const { return log_; }
  // How many batch calls came, empty ones included (they log no entry).
  std::size_t BatchCalls() const;

 private:
  void record(const char* op, const NormalizedJxmailAddress& address,
              const KeyFindOptions& options);
  bool leftOutOfBatch(const NormalizedJxmailAddress& address) const;
  EntityList entitiesFor(const NormalizedJxmailAddress& address);
  // Throws the error set for the address, if any; the caller holds mutex_.
  void throwErrorLocked(const NormalizedJxmailAddress& address);

  mutable std::mutex mutex_;
  std::unordered_map<NormalizedJxmailAddress, EntityList> entities_;
  std::unordered_map<NormalizedJxmailAddress, EntityWithSecretsAndDelegates> with_secrets_;
  std::unordered_map<NormalizedJxmailAddress, std::exception_ptr> errors_;
  std::unordered_set<NormalizedJxmailAddress> left_out_of_batch_;
  std::size_t batch_calls_ = 0;
  std::unordered_map<NormalizedJxmailAddress, std::exception_ptr> next_errors_;
  CallLog log_;
};

}  // namespace jexobase::testing
