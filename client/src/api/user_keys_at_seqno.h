#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jexobase::jxmail {

// The user's e-mail keys at one chain sequence number.
struct UserKeysAtSeqno {
  std::string entity_id;                 // hex of the serialised entity id
  std::vector<std::string> public_keys;  // text forms of the public X25519 keys
  std::uint64_t seqno = 0;
};

}  // namespace jexobase::jxmail
