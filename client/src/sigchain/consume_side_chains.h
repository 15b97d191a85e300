#pragma once

// Bringing a user's account, e-mail and ADN chains up to date from the links
// of a key-server answer. Each function works on its own copy: the caller's
// previous state (null when none is known) is only read, and a link the
// builder refuses ends the call with the builder's exception.

#include <memory>
#include <optional>

#include "raradiver/v1/link_envelope.pb.h"
#include "sigchain/account_sigchain_state.h"
#include "sigchain/adn_sigchain_state.h"
#include "sigchain/email_sigchain_state.h"
#include "sigchain/history_tree_root_and_epoch_record.h"

namespace jexobase {

class Context;
class GlobalContext;
class LabelingLogger;

account_sigchain::State consume_account_chain(
    const std::shared_ptr<Context>& ctx, const GlobalContext* gctx, LabelingLogger& log,
    const account_sigchain::State* previous,
    const google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric>& links,
    const std::optional<jtt::HistoryTreeRootAndEpochRecord>& root);

email_sigchain::State consume_email_chain(
    const std::shared_ptr<Context>& ctx, const GlobalContext* gctx, LabelingLogger& log,
    const email_sigchain::State* previous,
    const google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric>& links,
    const std::optional<jtt::HistoryTreeRootAndEpochRecord>& root);

adn_sigchain::State consume_adn_chain(
    const std::shared_ptr<Context>& ctx, const GlobalContext* gctx, LabelingLogger& log,
    const adn_sigchain::State* previous,
    const google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric>& links,
    const std::optional<jtt::HistoryTreeRootAndEpochRecord>& root);

}  // namespace jexobase
