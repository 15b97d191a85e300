#pragma once

// The simulated users the e-mail session fuzzer's signed-in reader knows,
// for whom its seeds are made: the manifest fuzzer's alice (who signs),
// bob (the reader) and team (alice's group), and carol, who holds keys of
// nobody else's address. The session's input starts with a byte naming what
// the rest is (kManifest, kMetadata, kVerifiedRecord); metadata names its
// kind and owner in the next two bytes (indexes into kMetadataKinds and
// kMetadataOwners).

#include <array>
#include <cstdint>
#include <string>

#include "email_manifest_users.h"
#include "support/simulated_email_users.h"

namespace jexobase::email_session_fuzz {

using email_manifest_fuzz::kBccHeader;
using email_manifest_fuzz::kGroup;
using email_manifest_fuzz::kRecipient;
using email_manifest_fuzz::kSigner;
inline const std::string kOther = "carol@example.com";

enum Input : uint8_t { kManifest = 0, kMetadata = 1, kVerifiedRecord = 2, kInputs = 3 };

inline const std::array<std::string, 4> kMetadataKinds = {"label", "subject", "signature",
                                                          "vacation response"};
inline const std::array<std::string, 3> kMetadataOwners = {kRecipient, kGroup, kSigner};

inline testing::SimulatedEmailUsers MakeUsers() {
  testing::SimulatedEmailUsers users = email_manifest_fuzz::MakeUsers();
  users.AddUser(kOther);
  return users;
}

}  // namespace jexobase::email_session_fuzz
