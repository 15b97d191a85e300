#include "support/recording_inbox_storage.h"

#include <utility>
#include <vector>

#include "sigchain/user_sigchain_state.h"

namespace jexobase::testing {

std::vector<ObservedLink> ObservedLinks(const CallLog& calls) {
  std::vector<ObservedLink> links;
  for (const RecordedCall& call : calls.Calls("InboxStorage::ObserveLink")) {
    links.push_back(call.As<ObservedLink>());
  }
  return links;
}

RecordingInboxStorage::~RecordingInboxStorage() {
  calls_->Add(RecordedCall{"~InboxStorage", {}, std::nullopt, {}});
}

void RecordingInboxStorage::Record(std::string_view op, std::any value) {
  calls_->Add(RecordedCall{"InboxStorage::" + std::string(op), {}, std::nullopt, std::move(value)});
  if (on_call) on_call(op);
}

void RecordingInboxStorage::ObserveLinks(const std::shared_ptr<Context>& /*ctx*/,
                                         const LinkBatch& links) {
  links([this](const raradiver::v1::LinkGeneric& link, const user_sigchain::State& state) {
    Record("ObserveLink", ObservedLink{link, state.Serialize()});
  });
}

void RecordingInboxStorage::ObserveEscrowAdmin(
    const std::shared_ptr<Context>& /*ctx*/,
    const std::optional<client::EscrowInboxState>& escrow) {
  Record("ObserveEscrowAdmin", escrow);
}

void RecordingInboxStorage::FlushNotifications(const std::shared_ptr<Context>& /*ctx*/,
                                               const User& user) {
  Record("FlushNotifications", &user);
}

void RecordingInboxStorage::Dismiss(const std::shared_ptr<Context>& /*ctx*/, std::uint64_t seqno) {
  Record("Dismiss", seqno);
}

client::SigchainInbox RecordingInboxStorage::GetInbox(const std::shared_ptr<Context>& ctx) {
  Record("GetInbox", ctx);
  client::SigchainInbox answer = inbox;
  if (on_read) on_read(answer);
  return answer;
}

void RecordingInboxStorage::Shutdown(const std::shared_ptr<Context>& ctx) {
  Record("Shutdown", ctx);
  if (on_shutdown) on_shutdown();
}

void RecordingInboxStorage::RegisterHandler(const std::shared_ptr<Context>& /*ctx*/,
                                            sigchain_inbox::INotificationHandler* handler) {
  Record("RegisterHandler", handler);
}

void RecordingInboxStorage::DeregisterHandler(const std::shared_ptr<Context>& /*ctx*/,
                                              sigchain_inbox::INotificationHandler* handler) {
  Record("DeregisterHandler", handler);
}

}  // namespace jexobase::testing
