#pragma once

// The body check of a membership link that is read without a chain state:
// the outer link's body must be the inner link's digest, unless the key
// server left it out.

#include <string>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/proto_bytes.h"
#include "raradiver/v1/outer_link.pb.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::sigchain_utils {

// Throws ClientException 20004/37 "unexpected body: <body> != <digest> in
// membership chain link" (lower-case hex) on a mismatch.
template <typename Inner>
void check_outer_link_body_for_membership_chain(const raradiver::v1::OuterLink& outer,
                                                const Inner& inner) {
  const std::string& body = outer.body().hash();
  if (body.empty()) return;
  const std::string digest = hashToProtoBytes(WoofDigest(inner));
  if (body == digest) return;
  throw ClientException(20004,
                        "unexpected body: " + hexEncodeUnchecked(body) +
                            " != " + hexEncodeUnchecked(digest) + " in membership chain link",
                        static_cast<InternalErrorExtendedCode>(37));
}

}  // namespace jexobase::sigchain_utils
