#include "support/recording_inbox_handler.h"

#include <string>
#include <utility>

namespace jexobase::testing {

void RecordingInboxHandler::Record(const char* event, std::any value) {
  calls_->Add(RecordedCall{std::string("Handler::") + event,
                           {sigchain_inbox::to_string(type_)},
                           std::nullopt,
                           std::move(value)});
}

void RecordingInboxHandler::OnSigchainInboxNewPUK(const std::shared_ptr<Context>& /*ctx*/,
                                                  const client::UserKeysAtSeqno& keys) {
  Record("OnSigchainInboxNewPUK", keys);
}

void RecordingInboxHandler::OnSigchainInboxDeviceApproved(const std::shared_ptr<Context>& /*ctx*/,
                                                          std::uint64_t seqno, bool by_backup_key) {
  Record("OnSigchainInboxDeviceApproved", RecordedDeviceApproval{seqno, by_backup_key});
}

void RecordingInboxHandler::OnSigchainIdentityOrDeviceChanged(
    const std::shared_ptr<Context>& /*ctx*/, std::uint64_t seqno) {
  Record("OnSigchainIdentityOrDeviceChanged", seqno);
}

void RecordingInboxHandler::OnSigchainInboxRequestEscrowConsent(
    const std::shared_ptr<Context>& /*ctx*/) {
  Record("OnSigchainInboxRequestEscrowConsent", {});
}

}  // namespace jexobase::testing
