#pragma once

#include <memory>

#include "raradiver/v1/types.pb.h"

namespace jexobase {
class Context;
class GlobalContext;
class LabelingLogger;
class NormalizedJxmailAddress;
}  // namespace jexobase

namespace jexobase::jxmail {

// The key server's word that no user holds an address (no user, a virtual
// user, a user without chain) is taken only if it cannot deny what this
// device verified: an address whose e-mail chain was verified here (a floor
// is stored for it) may have been left by its user, and only its verified
// chain shows that. So the chain is asked for as a load of its holder asks
// for it (that user's chain first, then the address's chain past what the
// most advanced verified record attaching it holds) under `token`, verified
// on from that record, held to its floor, and must show the address
// released: its last owner change came with its record and names neither a
// user nor a group. Returns when that holds, or when no floor is stored for
// the address (a user to come); otherwise throws ClientException 1/120: the
// rollback refusal for no chain or one below the floor, "...still names a
// holder, or hides it" for a chain that does not show the address released,
// "...no verified record of its holder reads..." when no record to go on
// from reads.
void refuse_no_holder_over_verified_email_chain(const std::shared_ptr<Context>& ctx,
                                                GlobalContext* gctx, LabelingLogger& log,
                                                const NormalizedJxmailAddress& address,
                                                const raradiver::v1::SigchainToken& token);

}  // namespace jexobase::jxmail
