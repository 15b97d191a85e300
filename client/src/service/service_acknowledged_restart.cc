/*
 * Acknowledges a user's restarted chain through the global context and turns whatever that step
 * throws into a returned error description.
 */
#include <cstddef>
#include <exception>
#include <string>

#include "core/entry_call.h"
#include "core/exception_to_error_desc.h"
#include "runtime/library_uninitialized_error.h"
#include "service/service.h"
#include "sigchain/stored_tail_check.h"

namespace jexobase {

ErrorOrResult<std::nullptr_t> Service::AcknowledgeRestartedChain(const UserID& user,
                                                                 const std::string& chain,
                                                                 const std::string& stored_tail,
                                                                 const std::string& root) {
  // Declared before the context is fetched, so it outlives every use of it here.
  const EntryCall call(lifecycle_);
  GlobalContext* const gctx = GetGCtx();
  // The call below dereferences the pointer, so a null context ends here, with nothing
  // acknowledged.
  if (gctx == nullptr) return library_uninitialized_error();
  try {
    acknowledge_restarted_chain(*gctx, user, chain, stored_tail, root);
    return nullptr;
  } catch (...) {
    return ExceptionToErrorDesc(__func__, std::current_exception());
  }
}

}  // namespace jexobase
