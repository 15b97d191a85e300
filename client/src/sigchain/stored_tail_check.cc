#include "sigchain/stored_tail_check.h"

#include <mutex>
#include <string>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "sigchain/i_chain_state.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_loader_error_codes.h"

namespace jexobase {
namespace {

std::mutex& tailsMutex() {
  static std::mutex mutex;
  return mutex;
}

// The refusal of a chain in hand (none, or one without the stored link)
// below what the device stored.
[[noreturn]] void refuseBelow(const StoredTail& stored, ChainType type) {
  if (stored.kind == StoredTail::Kind::kUnknown) {
    throw ClientException(1,
                          "check_and_store_tail: Stored tail unknown for chain: " +
                              to_string(type) + ": " + stored.reason,
                          kUserLoaderRefusal);
  }
  throw ClientException(
      1,
      "check_and_store_tail: Stored tail: " + hexEncodeUnchecked(stored.hash.hash()) +
          " not found on current chain: " + to_string(type),
      kUserLoaderRefusal);
}

}  // namespace

StoredTail look_up_stored_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                               ChainType type, const std::string& iden) {
  StoredTail stored;
  try {
    if (storage.FetchTail(ctx, type, iden, &stored.hash)) stored.kind = StoredTail::Kind::kTail;
  } catch (...) {
    stored.kind = StoredTail::Kind::kUnknown;
    stored.reason = ExceptionToErrorDesc("FetchTail", std::current_exception()).printf();
  }
  return stored;
}

namespace {

// Callers hold tailsMutex().
void checkLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                 const sigchain_utils::IChainState& state) {
  const StoredTail stored =
      look_up_stored_tail(ctx, storage, state.GetChainType(), state.GetChainIden());
  if (stored.kind == StoredTail::Kind::kUnknown ||
      (stored.kind == StoredTail::Kind::kTail && !state.IsAncestor(stored.hash))) {
    refuseBelow(stored, state.GetChainType());
  }
}

}  // namespace

void check_stored_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                       const sigchain_utils::IChainState& state) {
  if (state.GetChainIden().empty()) return;
  const std::lock_guard<std::mutex> lock(tailsMutex());
  checkLocked(ctx, storage, state);
}

void check_and_store_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                          const sigchain_utils::IChainState& state) {
  const std::string iden = state.GetChainIden();
  if (iden.empty()) return;
  const std::lock_guard<std::mutex> lock(tailsMutex());
  checkLocked(ctx, storage, state);
  const raradiver::v1::LinkHash& tail = state.TailLinkHash();
  if (!tail.hash().empty()) storage.StoreTail(ctx, state.GetChainType(), iden, tail);
}

void refuse_no_chain_over_stored_tail(const std::shared_ptr<Context>& ctx,
                                      const SigchainStorage& storage, const UserID& uid) {
  if (uid.empty()) return;
  const StoredTail stored = look_up_stored_tail(ctx, storage, ChainType::USER, uid);
  if (stored.kind != StoredTail::Kind::kNone) refuseBelow(stored, ChainType::USER);
}

}  // namespace jexobase
