#pragma once

// A chain fetch ("sigchain" or "sigchainBatch") as the fake key server
// received it, decoded into what a test asserts about: the token, the chain
// arguments in order with which of their fields were written, and who asked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chain_type.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase::testing {

struct KeyServerRequest;

// One chain argument; an unset field was not written.
struct FetchedChainArg {
  ChainType type = ChainType::NONE;
  std::optional<std::string> iden;
  // The seqno of a written `low` (0 when the message is empty).
  std::optional<uint64_t> low;

  bool operator==(const FetchedChainArg&) const = default;
};

// One user's part of a fetch: the whole of a single fetch, or one entry of
// a batch.
struct UserFetch {
  // The batch key, or a single fetch's USER identifier.
  std::string uid;
  std::optional<raradiver::v1::SigchainToken> token;
  std::optional<raradiver::v1::IdentityVisibility> id_visibility;
  std::optional<raradiver::v1::MeetingUserID> meeting_user_id;
  std::vector<FetchedChainArg> args;

  // The chain types of the arguments, in order.
  std::vector<ChainType> ChainTypes() const;
  // The first argument of `type`, or null.
  const FetchedChainArg* Arg(ChainType type) const;
};

struct SigchainFetch {
  // The host request id: what a cancel frame names.
  std::string req_id;
  bool batch = false;
  // The user whose verified device token signed the request, if any.
  std::optional<std::string> requester;
  // A single fetch's one user, or a batch's users ordered by id.
  std::vector<UserFetch> users;

  // The part for `uid`, or null.
  const UserFetch* User(const std::string& uid) const;
};

// The fetch that `request` carries; nothing for another request or a
// message that does not parse.
std::optional<SigchainFetch> ParseSigchainFetch(const KeyServerRequest& request);

}  // namespace jexobase::testing
