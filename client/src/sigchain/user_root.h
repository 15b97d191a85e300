#pragma once

// A first device's root of its user's chain as made once per provisioning:
// every post of it sends this same signed link, so that a retry never signs
// a second root (a fork of the chain a server could show other viewers).

#include "raradiver/v1/key_boxes.pb.h"
#include "sigchain/user_sigchain_maker.h"

namespace jexobase {

struct UserRoot {
  user_sigchain_maker::UserRootResult made;
  // The root's per-user key sealed to this device; the key itself is wiped
  // once they are made.
  raradiver::v1::PerUserKeySeedBoxes boxes;
};

}  // namespace jexobase
