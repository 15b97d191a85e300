#pragma once

#include <cstdint>
#include <memory>

#include "client/sigchains.pb.h"
#include "sigchain/i_sigchain_inbox_notification_handler.h"
#include "sigchain/sigchain_inbox_handler_type.h"
#include "support/call_log.h"

namespace jexobase::testing {

// What OnSigchainInboxDeviceApproved was told.
struct RecordedDeviceApproval {
  std::uint64_t seqno = 0;
  bool by_backup_key = false;
};

// Inbox handler of a given type that records each event in a CallLog as
// "Handler::<event>" with the handler type's name as its id and the
// arguments after the context as the value: OnSigchainInboxNewPUK the
// client::UserKeysAtSeqno, OnSigchainInboxDeviceApproved a
// RecordedDeviceApproval, OnSigchainIdentityOrDeviceChanged the
// std::uint64_t seqno, OnSigchainInboxRequestEscrowConsent nothing.
class RecordingInboxHandler : public sigchain_inbox::INotificationHandler {
 public:
  RecordingInboxHandler(CallLog* calls, sigchain_inbox::HandlerType type)
      : calls_(calls), type_(type) {}

  sigchain_inbox::HandlerType GetSigchainInboxHandlerType() const override { return type_; }
  void OnSigchainInboxNewPUK(const std::shared_ptr<Context>& ctx,
                             const client::UserKeysAtSeqno& keys) override;
  void OnSigchainInboxDeviceApproved(const std::shared_ptr<Context>& ctx, std::uint64_t seqno,
                                     bool by_backup_key) override;
  void OnSigchainIdentityOrDeviceChanged(const std::shared_ptr<Context>& ctx,
                                         std::uint64_t seqno) override;
  void OnSigchainInboxRequestEscrowConsent(const std::shared_ptr<Context>& ctx) override;

 private:
  void Record(const char* event, std::any value);

  CallLog* calls_;
  sigchain_inbox::HandlerType type_;
};

}  // namespace jexobase::testing
