#pragma once

#include <optional>
#include <string>

namespace jexobase::testing {

// The call a refusal of a restarted side chain offers the host: that user,
// chain, stored tail and root (both in hex), as the refusal spells it.
std::string AcknowledgementOffered(const std::string& owner, const std::string& chain,
                                   const std::string& tail, const std::string& root);

// What the first acknowledgement a refusal offers names, as a host reads it.
struct OfferedAcknowledgement {
  std::string tail;
  std::string root;
};
// Nothing when the refusal offers none.
std::optional<OfferedAcknowledgement> OfferIn(const std::string& refusal);

}  // namespace jexobase::testing
