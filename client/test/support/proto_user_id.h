#pragma once

#include <string>

#include "raradiver/v1/types.pb.h"

namespace jexobase::testing {

// The key server's form of a user id.
inline raradiver::v1::UserID Uid(const std::string& uid) {
  raradiver::v1::UserID id;
  id.set_uid(uid);
  return id;
}

}  // namespace jexobase::testing
