#include "support/fake_email_key_finder.h"

#include <utility>

#include "core/exception_to_error_desc.h"
#include "core/internal_entity_does_not_exist.h"

namespace jexobase::testing {

void FakeEmailKeyFinder::SetEntities(const NormalizedJxmailAddress& address, EntityList entities) {
  std::lock_guard<std::mutex> lock(mutex_);
  entities_.insert_or_assign(address, std::move(entities));
}

void FakeEmailKeyFinder::SetEntityWithSecrets(const NormalizedJxmailAddress& address,
                                              EntityWithSecretsAndDelegates answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  with_secrets_.insert_or_assign(address, std::move(answer));
}

void FakeEmailKeyFinder::SetError(const NormalizedJxmailAddress& address,
                                  std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.insert_or_assign(address, std::move(error));
}

void FakeEmailKeyFinder::SetErrorOnce(const NormalizedJxmailAddress& address,
                                      std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_errors_.insert_or_assign(address, std::move(error));
}

FakeEmailKeyFinder::EntityList FakeEmailKeyFinder::GetEntityFromEmail(
    const std::shared_ptr<Context>&, const NormalizedJxmailAddress& address,
    const KeyFindOptions& options) {
  record(kGetEntity, address, options);
  return entitiesFor(address);
}

FakeEmailKeyFinder::EntityWithSecretsAndDelegates FakeEmailKeyFinder::GetEntityWithSecretsFromEmail(
    const std::shared_ptr<Context>&, const NormalizedJxmailAddress& address,
    const KeyFindOptions& options) {
  record(kGetEntityWithSecrets, address, options);
  std::lock_guard<std::mutex> lock(mutex_);
  throwErrorLocked(address);
  auto found = with_secrets_.find(address);
  if (found == with_secrets_.end()) throw InternalEntityDoesNotExist(address.ToString());
  return found->second;
}

FakeEmailKeyFinder::BatchResult FakeEmailKeyFinder::GetEntityFromEmailBatch(
    const std::shared_ptr<Context>&, const BatchRequest& addresses) {
  BatchResult result;
  for (const auto& request : addresses) {
    record(kGetEntityBatch, request.first, request.second);
    try {
      result.emplace(request.first, entitiesFor(request.first));
    } catch (...) {
      result.emplace(request.first,
                     ExceptionToErrorDesc(kGetEntityBatch, std::current_exception()));
    }
  }
  return result;
}

void FakeEmailKeyFinder::record(const char* op, const NormalizedJxmailAddress& address,
                                const KeyFindOptions& options) {
  log_.Add(RecordedCall{op, {address.ToString()}, std::nullopt, options});
}

FakeEmailKeyFinder::EntityList FakeEmailKeyFinder::entitiesFor(
    const NormalizedJxmailAddress& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  throwErrorLocked(address);
  auto found = entities_.find(address);
  if (found == entities_.end()) throw InternalEntityDoesNotExist(address.ToString());
  return found->second;
}

void FakeEmailKeyFinder::throwErrorLocked(const NormalizedJxmailAddress& address) {
  if (auto next = next_errors_.find(address); next != next_errors_.end()) {
    const std::exception_ptr error = next->second;
    next_errors_.erase(next);
    std::rethrow_exception(error);
  }
  if (auto error = errors_.find(address); error != errors_.end()) {
    std::rethrow_exception(error->second);
  }
}

}  // namespace jexobase::testing
