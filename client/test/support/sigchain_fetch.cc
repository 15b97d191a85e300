#include "support/sigchain_fetch.h"

#include <algorithm>

#include "raradiver/v1/raradiver_p2.pb.h"
#include "support/fake_key_server.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;

// Both argument messages share their first three fields.
template <typename Arg>
FetchedChainArg fetchedArg(const Arg& arg) {
  FetchedChainArg out;
  out.type = static_cast<ChainType>(arg.chain_type().enum_value());
  if (arg.has_chain_iden()) out.iden = arg.chain_iden();
  if (arg.has_low()) out.low = arg.low().seqno();
  return out;
}

// Both request messages carry the token fields under the same names.
template <typename Message>
UserFetch userFetch(const std::string& uid, const Message& message) {
  UserFetch out;
  out.uid = uid;
  if (message.has_sigchain_token()) out.token = message.sigchain_token();
  if (message.has_id_visibility()) out.id_visibility = message.id_visibility();
  if (message.has_meeting_user_id()) out.meeting_user_id = message.meeting_user_id();
  for (const auto& arg : message.chain_args()) out.args.push_back(fetchedArg(arg));
  return out;
}

}  // namespace

std::vector<ChainType> UserFetch::ChainTypes() const {
  std::vector<ChainType> types;
  for (const FetchedChainArg& arg : args) types.push_back(arg.type);
  return types;
}

const FetchedChainArg* UserFetch::Arg(ChainType type) const {
  const auto it =
      std::find_if(args.begin(), args.end(), [type](const auto& arg) { return arg.type == type; });
  return it == args.end() ? nullptr : &*it;
}

const UserFetch* SigchainFetch::User(const std::string& uid) const {
  const auto it = std::find_if(users.begin(), users.end(),
                               [&uid](const auto& user) { return user.uid == uid; });
  return it == users.end() ? nullptr : &*it;
}

std::optional<SigchainFetch> ParseSigchainFetch(const KeyServerRequest& request) {
  if (request.base != "keyserver") return std::nullopt;
  SigchainFetch fetch;
  fetch.req_id = request.req_id;
  if (request.auth) fetch.requester = request.auth->user_id().uid();
  if (request.path == "sigchain") {
    v1::GetSigchainRequest single;
    if (!single.ParseFromString(request.arg)) return std::nullopt;
    const std::string uid = single.chain_args().empty() ? "" : single.chain_args(0).chain_iden();
    fetch.users.push_back(userFetch(uid, single));
  } else if (request.path == "sigchainBatch") {
    v1::GetSigchainBatchRequest batch;
    if (!batch.ParseFromString(request.arg)) return std::nullopt;
    fetch.batch = true;
    for (const auto& [uid, arg] : batch.requests()) fetch.users.push_back(userFetch(uid, arg));
    std::sort(fetch.users.begin(), fetch.users.end(),
              [](const auto& a, const auto& b) { return a.uid < b.uid; });
  } else {
    return std::nullopt;
  }
  return fetch;
}

}  // namespace jexobase::testing
