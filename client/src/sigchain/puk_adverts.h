#pragma once

#include "sigchain/puk.h"
#include "sigchain/user_key_advertisements.h"

namespace jexobase {

// What a link introducing `puk` advertises of it: its public keys and
// commitments, all derived from the seed.
sigchain_utils::UserKeyAdvertisements AdvertsOf(const PUK& puk);

}  // namespace jexobase
