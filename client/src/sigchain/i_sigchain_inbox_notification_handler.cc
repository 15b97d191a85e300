#include "sigchain/i_sigchain_inbox_notification_handler.h"

namespace jexobase::sigchain_inbox {

void INotificationHandler::OnSigchainInboxNewPUK(const std::shared_ptr<Context>& /*ctx*/,
                                                 const client::UserKeysAtSeqno& /*keys*/) {}

void INotificationHandler::OnSigchainInboxDeviceApproved(const std::shared_ptr<Context>& /*ctx*/,
                                                         std::uint64_t /*seqno*/,
                                                         bool /*by_backup_key*/) {}

void INotificationHandler::OnSigchainIdentityOrDeviceChanged(
    const std::shared_ptr<Context>& /*ctx*/, std::uint64_t /*seqno*/) {}

void INotificationHandler::OnSigchainInboxRequestEscrowConsent(
    const std::shared_ptr<Context>& /*ctx*/) {}

}  // namespace jexobase::sigchain_inbox
