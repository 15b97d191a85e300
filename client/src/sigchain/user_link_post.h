#pragma once

// The steps that every post of a user-chain link shares: the link a maker
// made put into its request, the request sent with the key-server client,
// and the answer turned into the server's refusal or a checked write.

#include <memory>
#include <optional>

#include "raradiver/i_raradiver_client.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "runtime/global_context.h"
#include "sigchain/link_hash.h"
#include "sigchain/sigchain_write_response.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase::user_link_post {

// Puts the maker's outer link, signatures and inner link (into the field
// that `inner` points to) into the request.
template <typename Request, typename Made, typename Inner>
void PutLink(Request& request, const Made& made, Inner* inner) {
  *request.mutable_outer_link() = *made.outer;
  *request.mutable_link_signatures() = *made.sigs;
  *inner = *made.inner;
}

// Sends the request and returns the server's refusal, if any; an accepted
// link's write proof is checked against the chain as it was before it, and
// the link is stored as the chain's floor before the post is reported done:
// no later answer without it is taken, before or after a restart.
template <typename Request, typename Response, typename Made>
std::optional<raradiver::v1::UserLinkErrorInfo> Send(
    const std::shared_ptr<Context>& ctx, GlobalContext* gctx, const user_sigchain::State& state,
    const Made& made, const Request& request,
    Response (IRaradiverClient::*method)(const std::shared_ptr<Context>&, const Request&) const) {
  const Response response = (*gctx->GetJBClient().*method)(ctx, request);
  if (response.has_error()) return response.error();
  sigchain_utils::validate_sigchain_write_response(ctx, gctx, state, *made.outer, made.sigs.get(),
                                                   std::nullopt, response.proof(), 0);
  store_posted_tail(ctx, gctx, state, sigchain_utils::get_link_hash(*made.outer, made.sigs.get()));
  return std::nullopt;
}

}  // namespace jexobase::user_link_post
