#include "sigchain/should_consume_adn_chain.h"

#include "core/client_exception.h"
#include "core/labeling_logger.h"

namespace jexobase {

bool should_consume_adn_chain(
    const std::shared_ptr<Context>& ctx, LabelingLogger& log,
    const account_sigchain::State& account,
    const google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric>& adn_links) {
  const client::LocalADNDetailsForAccountChain latest = account.get_adn_details();
  if (!latest.has_adn_details()) {
    log.Log(ctx, nullptr, "should_consume_adn_chain", __LINE__,
            "shouldn't process ADN chain because ADN preimage is hidden in account chain",
            LogLevel_Debug);
    return false;
  }
  if (!latest.adn_details().adn().domain().empty()) return true;
  if (!adn_links.empty()) {
    throw ClientException(1, "ADN is known-empty but server returned an ADN chain",
                          static_cast<InternalErrorExtendedCode>(146));
  }
  log.Log(ctx, nullptr, "should_consume_adn_chain", __LINE__,
          "shouldn't process ADN chain because we observed an empty ADN", LogLevel_Debug);
  return false;
}

}  // namespace jexobase
