/*
 * Writes and reads back the text of an acknowledgement offer; the format string and the pattern
 * must change together.
 */
#include "support/acknowledgement_offers.h"

#include <regex>

namespace jexobase::testing {

std::string AcknowledgementOffered(const std::string& owner, const std::string& chain,
                                   const std::string& tail, const std::string& root) {
  return "(AcknowledgeRestartedChain: user " + owner + ", chain " + chain + ", stored tail " +
         tail + ", root " + root + ")";
}

std::optional<OfferedAcknowledgement> OfferIn(const std::string& refusal) {
  // Hashes match in lower-case hex only, and the user must contain no comma. User and chain are
  // matched but not returned.
  static const std::regex kOffer(
      "\\(AcknowledgeRestartedChain: user [^,]*, chain [A-Z]+, stored tail ([0-9a-f]+), root "
      "([0-9a-f]+)\\)");
  std::smatch offered;
  if (!std::regex_search(refusal, offered, kOffer)) return std::nullopt;
  return OfferedAcknowledgement{offered[1].str(), offered[2].str()};
}

}  // namespace jexobase::testing
