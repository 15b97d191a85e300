#pragma once

// The stored record of a user's verified chain state in the local cache
// store: one schema byte that marks this layout, then the serialised
// UserChainState. The record holds the per-user-key secrets and escrow
// device keys of the state.

#include <optional>
#include <string>
#include <string_view>

#include "client/sigchains.pb.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase {

// The schema byte of the current record layout.
inline constexpr char kUserChainStateSchemaByte = 7;

// The key of a user's record: "us_" followed by the user id.
std::string StoredUserChainStateKey(const std::string& uid);

// Schema byte and serialised state. A state that cannot be serialised throws
// ClientException code 1, "SerializeToString failed".
std::string SerializeStoredUserChainState(const client::UserChainState& state);

// The state of a record, parsed straight into a state that wipes its
// secrets when it goes: every reading of a record goes through here. An
// empty record, or one with another schema byte, is not parsed and gives
// nullopt; a record of the schema byte alone is an empty state. A record
// whose state does not parse throws ProtobufParseException naming
// "client.UserChainState".
std::optional<user_sigchain::State> ParseStoredUserChainState(std::string_view record);

}  // namespace jexobase
