#include "sigchain/stored_user_chain_state.h"

#include "core/client_exception.h"

namespace jexobase {

std::string StoredUserChainStateKey(const std::string& uid) { return "us_" + uid; }

std::string SerializeStoredUserChainState(const client::UserChainState& state) {
  std::string record;
  // Room for all of it up front, so no partial copy of the secrets is left
  // behind in a buffer given up while growing.
  record.reserve(1 + state.ByteSizeLong());
  record.push_back(kUserChainStateSchemaByte);
  if (!state.IsInitialized() || !state.AppendToString(&record)) {
    throw ClientException(1, "SerializeToString failed", EXT_CODE_PROTOBUF_SERIALIZE);
  }
  return record;
}

std::optional<user_sigchain::State> ParseStoredUserChainState(std::string_view record) {
  if (record.empty() || record.front() != kUserChainStateSchemaByte) return std::nullopt;
  record.remove_prefix(1);
  return std::optional<user_sigchain::State>(std::in_place, record);
}

}  // namespace jexobase
