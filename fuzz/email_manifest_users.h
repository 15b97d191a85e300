#pragma once

// The simulated users the manifest fuzzer expects, for whom its seeds are
// made: alice@example.com (seqno 7, ADN example.com) signs, bob@example.com
// receives, team@example.com is alice's group; the BCC header is
// "Bcc: carol@example.com".

#include <string>

#include "support/simulated_email_users.h"

namespace jexobase::email_manifest_fuzz {

inline const std::string kSigner = "alice@example.com";
inline const std::string kRecipient = "bob@example.com";
inline const std::string kGroup = "team@example.com";
inline const std::string kBccHeader = "Bcc: carol@example.com";

inline testing::SimulatedEmailUsers MakeUsers() {
  testing::SimulatedEmailUsers users;
  testing::SimulatedUser signer;
  signer.seqno = 7;
  signer.adn = "example.com";
  users.AddUser(kSigner, signer);
  users.AddUser(kRecipient);
  users.AddGroup(kGroup, {kSigner});
  return users;
}

}  // namespace jexobase::email_manifest_fuzz
