#pragma once

// A loaded user as it crosses between library instances: the instance that
// owns the user loader sends the verified chain state, the other rebuilds a
// user from it without verifying it again.

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "api/user_id.h"
#include "client/rpc_requests.pb.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"

namespace jexobase {

class GlobalContext;
class User;

// The user's chain state (its side chains and, for the own user, its opened
// seeds included) and its unverified identity-provider attestation when it
// has one.
client::LoadUserRPCResponse marshalUserLoad(const User& user);

// The user of an answer; an absent state makes a user of an empty state.
// Attestation bytes that do not parse throw ProtobufParseException. For the
// context's own user it records whether this build's e-mail manifest
// version is too old for the user's account.
std::shared_ptr<const User> unmarshalUserLoadRPC(GlobalContext* gctx,
                                                 const client::LoadUserRPCResponse& response);

// Exactly the users of a batch answer, sized for `requested` entries: each
// failed entry's error rebuilt and described as a failure of "LoadUser",
// each other entry's user as unmarshalUserLoadRPC makes it. An entry whose
// bytes do not parse throws ProtobufParseException.
std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>
unmarshalUserLoadBatchRPC(GlobalContext* gctx, const client::LoadUserBatchRPCResponse& response,
                          std::size_t requested);

}  // namespace jexobase
