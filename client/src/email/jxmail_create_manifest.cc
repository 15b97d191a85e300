#include "email/jxmail.h"

namespace jexobase::jxmail {

void Jxmail::CreateManifest(std::string const& call_id, std::string const& sender,
                            std::vector<std::string> const& recipients,
                            std::vector<std::string> const& hidden_recipients,
                            std::vector<ManifestEntry> const& pieces, std::string const& bcc_header,
                            KeyResolutionOptions const& options) {
  IJxmail::CreateManifest(call_id, sender, recipients, hidden_recipients, pieces, bcc_header,
                          options);
}

}  // namespace jexobase::jxmail
