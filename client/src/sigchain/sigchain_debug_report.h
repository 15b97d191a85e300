#pragma once

// The human-readable report of what the key server holds for one user,
// written from its raw answer: nothing in it is verified.

#include <string>

#include "api/user_id.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase {

// The lower-case hex of each id's bytes, in order, joined by ", ".
std::string hex_encode_and_join(
    const google::protobuf::RepeatedPtrField<raradiver::v1::DeviceID>& ids);

// Every link of the five chains, one per line (the user chain's with their
// signer and device details), then the count of the answer's key boxes and
// a short entry per box on the same, last line; no final line break.
// ProtobufParseException when a user-chain link of a known user type holds
// an inner link that does not parse as that type's message.
std::string sigchain_debug_report(const UserID& uid,
                                  const raradiver::v1::GetSigchainResponse& response);

}  // namespace jexobase
