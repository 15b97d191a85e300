#pragma once

#include <cstdint>
#include <string>

#include "support/fake_meeting_app.h"

namespace jexobase::testing {

// Test expectations on a meeting host app: it was told of a key generation
// at least once, and its only media channel, `session`, was sent one key
// message of meeting `meeting_id` per generation it was told of by
// OnKeyRotation, in the same order.
void ExpectMediaKeysFollowRotations(FakeMeetingApp const& app, std::uint64_t session,
                                    std::string const& meeting_id);

}  // namespace jexobase::testing
