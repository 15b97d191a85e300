#include "sigchain/stored_tail_check.h"

#include <mutex>
#include <string>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "raradiver/v1/types.pb.h"
#include "sigchain/i_chain_state.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_loader_error_codes.h"

namespace jexobase {

void check_and_store_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                          const sigchain_utils::IChainState& state) {
  const std::string iden = state.GetChainIden();
  if (iden.empty()) return;
  static std::mutex tails_mutex;
  const std::lock_guard<std::mutex> lock(tails_mutex);
  raradiver::v1::LinkHash stored;
  if (storage.FetchTail(ctx, state.GetChainType(), iden, &stored) && !state.IsAncestor(stored)) {
    throw ClientException(
        1,
        "check_and_store_tail: Stored tail: " + hexEncodeUnchecked(stored.hash()) +
            " not found on current chain: " + to_string(state.GetChainType()),
        kUserLoaderRefusal);
  }
  const raradiver::v1::LinkHash& tail = state.TailLinkHash();
  if (!tail.hash().empty()) storage.StoreTail(ctx, state.GetChainType(), iden, tail);
}

}  // namespace jexobase
