#pragma once

#include <memory>

#include "raradiver/v1/link_envelope.pb.h"
#include "sigchain/account_sigchain_state.h"

namespace jexobase {

class Context;
class LabelingLogger;

// Whether the ADN links of a key-server answer may be consumed: only when
// the account chain's latest ADN details name a domain. Throws
// ClientException code 1, extended code 146 when the account chain says the
// ADN is empty and the server sent ADN links all the same.
bool should_consume_adn_chain(
    const std::shared_ptr<Context>& ctx, LabelingLogger& log,
    const account_sigchain::State& account,
    const google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric>& adn_links);

}  // namespace jexobase
