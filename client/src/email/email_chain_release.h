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
// chain shows that. So the chain is fetched from its root under `token`,
// verified, held to its floor, and must show the address released: its last
// owner change came with its record and names neither a user nor a group
// (or it never had an owner). Returns when that holds, or when no floor is
// stored for the address (a user to come); otherwise throws: the rollback
// refusal (ClientException 1/120) for no chain or one below the floor, and
// ClientException 1/120 "...still held..." for a chain that names a holder,
// or hides it from this reader.
void refuse_no_holder_over_verified_email_chain(const std::shared_ptr<Context>& ctx,
                                                GlobalContext* gctx, LabelingLogger& log,
                                                const NormalizedJxmailAddress& address,
                                                const raradiver::v1::SigchainToken& token);

}  // namespace jexobase::jxmail
