#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/sigchains.pb.h"
#include "raradiver/v1/link_envelope.pb.h"
#include "sigchain/i_sigchain_inbox_storage.h"
#include "support/call_log.h"

namespace jexobase::testing {

// One link of an ObserveLinks batch: the link, and the chain state's bytes
// as they were when the batch showed it.
struct ObservedLink {
  raradiver::v1::LinkGeneric link;
  std::string state;
};

// The links recorded in `calls`, in the order the batches showed them.
std::vector<ObservedLink> ObservedLinks(const CallLog& calls);

// Inbox storage that records its calls in a CallLog, as
// "InboxStorage::<operation>" with the argument after the context as the
// value: ObserveLinks one "InboxStorage::ObserveLink" per link of the batch,
// an ObservedLink, ObserveEscrowAdmin the
// std::optional<client::EscrowInboxState>, FlushNotifications the const User*,
// Dismiss the std::uint64_t seqno, RegisterHandler and DeregisterHandler the
// sigchain_inbox::INotificationHandler*; GetInbox and Shutdown record the
// context. Its destruction records "~InboxStorage". GetInbox answers `inbox`,
// as `on_read` leaves it.
class RecordingInboxStorage : public ISigchainInboxStorage {
 public:
  explicit RecordingInboxStorage(CallLog* calls) : calls_(calls) {}
  ~RecordingInboxStorage() override;

  void ObserveLinks(const std::shared_ptr<Context>& ctx, const LinkBatch& links) override;
  void ObserveEscrowAdmin(const std::shared_ptr<Context>& ctx,
                          const std::optional<client::EscrowInboxState>& escrow) override;
  void FlushNotifications(const std::shared_ptr<Context>& ctx, const User& user) override;
  void Dismiss(const std::shared_ptr<Context>& ctx, std::uint64_t seqno) override;
  client::SigchainInbox GetInbox(const std::shared_ptr<Context>& ctx) override;
  void Shutdown(const std::shared_ptr<Context>& ctx) override;
  void RegisterHandler(const std::shared_ptr<Context>& ctx,
                       sigchain_inbox::INotificationHandler* handler) override;
  void DeregisterHandler(const std::shared_ptr<Context>& ctx,
                         sigchain_inbox::INotificationHandler* handler) override;

  client::SigchainInbox inbox;
  // Run by every operation after it is recorded, with the operation's name
  // ("GetInbox"); may throw, to stand for a failing storage.
  std::function<void(std::string_view op)> on_call;
  // Run by Shutdown after on_call.
  std::function<void()> on_shutdown;
  // Run by GetInbox after on_call on the copy it answers: may change it, to
  // stand for what the storage made of its stored record, or throw, to stand
  // for a record that cannot be read.
  std::function<void(client::SigchainInbox& answer)> on_read;

 private:
  void Record(std::string_view op, std::any value);

  CallLog* calls_;
};

}  // namespace jexobase::testing
