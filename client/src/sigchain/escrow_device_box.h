#pragma once

#include <memory>

#include "raradiver/v1/key_boxes.pb.h"

namespace jexobase {

class Context;
class GlobalContext;
class IUserLoader;
class LabelingLogger;

namespace user_sigchain {
class State;
}

// Opens an escrow box of another user's chain: the private key of that
// user's escrow device, sealed to the per-user key of the escrow admin,
// which is the signed-in user. The box is taken only while the escrow device
// is the chain's tail link, and only when the key it holds is the escrow
// device's own (anyone can seal a box to the admin's public key); the key is
// then kept in `state` under the tail seqno, replacing any earlier one.
//
// Refusals are ClientException 1/120, a missing admin key 1/123; the
// signed-in user is loaded through `loader` (blocking) only after the box
// has passed the checks that need no key.
void unbox_escrow_device_box(const std::shared_ptr<Context>& ctx, IUserLoader& loader,
                             const GlobalContext* gctx, LabelingLogger& log,
                             user_sigchain::State& state, const raradiver::v1::UserKeyBox& box);

// Takes over from `previous`, an earlier record of the same user, each
// escrowed key that `state` lacks whose device `state`'s chain holds at the
// same seqno as an escrow device with the key's public halves: what an
// escrow box gave once may never be served again.
void carry_over_escrowed_keys(const user_sigchain::State& previous, user_sigchain::State& state);

}  // namespace jexobase
