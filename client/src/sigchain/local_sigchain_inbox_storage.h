#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/sigchains.pb.h"
#include "core/labeling_logger.h"
#include "raradiver/v1/link_envelope.pb.h"
#include "raradiver/v1/types.pb.h"
#include "runtime/contextified.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/i_sigchain_inbox_storage.h"
#include "sigchain/sigchain_inbox_handler_type.h"

namespace jexobase {

// The inbox storage of the process that owns the user's database: one
// client::SigchainInbox per user and device in the permanent key-value
// table, the registered handlers, and what each handler has been told. A new
// per-user key or this device's approval is told once per seqno (the marks
// are stored); a pending identity change or escrow state once per process.
//
// One mutex guards everything and is held for each whole operation,
// database access and handler calls included: a handler must not call back
// into the inbox. RegisterHandler runs on worker threads only,
// DeregisterHandler and Shutdown on the main thread only.
class LocalSigchainInboxStorage : public Contextified,
                                  public LabelingLogger,
                                  public ISigchainInboxStorage {
 public:
  // Opens (and creates when missing) the permanent table; reads nothing.
  explicit LocalSigchainInboxStorage(GlobalContext* gctx);
  ~LocalSigchainInboxStorage() override;

  LocalSigchainInboxStorage(const LocalSigchainInboxStorage&) = delete;
  LocalSigchainInboxStorage& operator=(const LocalSigchainInboxStorage&) = delete;

  // Links at or below the highest seqno seen are passed over. The batch is
  // saved once, when it brought a new link or the seen seqno was held to the
  // stored chain; a batch that throws leaves the inbox and its record as they
  // were, so observing it again adds nothing twice.
  void ObserveLinks(const std::shared_ptr<Context>& ctx, const LinkBatch& links) override;
  void ObserveEscrowAdmin(const std::shared_ptr<Context>& ctx,
                          const std::optional<client::EscrowInboxState>& escrow) override;
  // One write; a failed write throws and leaves the inbox, and what each
  // handler was told, as they were.
  void FlushNotifications(const std::shared_ptr<Context>& ctx, const User& user) override;
  // Erases the leading items up to the first one above `seqno`, once the
  // record holds it, then tells each handler the first review still owed; a
  // seqno beyond what was seen throws ClientException 1/124, a failed write
  // its error, and either leaves the inbox as it was.
  void Dismiss(const std::shared_ptr<Context>& ctx, std::uint64_t seqno) override;
  client::SigchainInbox GetInbox(const std::shared_ptr<Context>& ctx) override;
  // Saves a loaded inbox (a failure is logged) and refuses handler changes
  // from then on; other operations load the stored inbox again.
  void Shutdown(const std::shared_ptr<Context>& ctx) override;
  // Tells the handler at once what it has not been told.
  void RegisterHandler(const std::shared_ptr<Context>& ctx,
                       sigchain_inbox::INotificationHandler* handler) override;
  // Removes whichever handler is registered under the handler's type.
  void DeregisterHandler(const std::shared_ptr<Context>& ctx,
                         sigchain_inbox::INotificationHandler* handler) override;

 private:
  std::string storage_key() const;
  void initLocked(const std::shared_ptr<Context>& ctx);
  // The seqno of the own chain as last verified and stored, or nothing when
  // no readable user record is stored.
  std::optional<std::uint64_t> storedChainSeqno(const std::shared_ptr<Context>& ctx) const;
  // Lowers what the inbox saw, and what each handler was told, to `chain`
  // where they lie beyond it, so that the links past it are observed and
  // told when they arrive; true when the record changes.
  bool holdToChainLocked(client::SigchainInbox& inbox, std::uint64_t chain);
  void saveLocked(const std::shared_ptr<Context>& ctx, const client::SigchainInbox& inbox) const;
  void commitLocked(const std::shared_ptr<Context>& ctx, client::SigchainInbox next);
  // Tells the handler, from the inbox as committed, what came after `told`
  // and what it has not been told in this process.
  void notifyHandler(const std::shared_ptr<Context>& ctx, sigchain_inbox::HandlerType type,
                     sigchain_inbox::INotificationHandler* handler, std::uint64_t told);
  // Tells the handler the first identity change above `above`, if any, and
  // marks it told up to the seqno seen.
  void tellIdentityChange(const std::shared_ptr<Context>& ctx, sigchain_inbox::HandlerType type,
                          sigchain_inbox::INotificationHandler* handler, std::uint64_t above);
  void preparePUKRotateNotification(const std::shared_ptr<Context>& ctx,
                                    client::SigchainInbox& inbox, const User& user) const;
  bool updateApprovalClass(client::SigchainInbox& inbox, const user_sigchain::State& state) const;
  void setPUKInbox(const std::shared_ptr<Context>& ctx, client::SigchainInbox& inbox,
                   const user_sigchain::State& state) const;
  static void addDeviceReviewInbox(client::SigchainInbox& inbox, std::uint64_t seqno);
  void maybeSetDeviceApproveInbox(client::SigchainInbox& inbox, const user_sigchain::State& state,
                                  const raradiver::v1::KID& kid) const;
  const client::SigchainInboxItem* findIdentityChangeItem(std::uint64_t above) const;
  // Fills `inbox` with what the link at the state's seqno makes of it.
  void applyLink(const std::shared_ptr<Context>& ctx, client::SigchainInbox& inbox,
                 const raradiver::v1::LinkGeneric& link, const user_sigchain::State& state) const;
  void clearItems(const std::shared_ptr<Context>& ctx, client::SigchainInbox& inbox,
                  std::uint64_t seqno) const;

  localstorage::Permanent permanent_;
  client::SigchainInbox inbox_;
  bool loaded_ = false;
  // Loaded with no readable user record, so the seen seqno is not yet held
  // to the stored chain.
  bool floor_unchecked_ = false;
  bool shutdown_ = false;
  std::map<sigchain_inbox::HandlerType, sigchain_inbox::INotificationHandler*> handlers_;
  std::map<sigchain_inbox::HandlerType, std::uint64_t> identity_marks_;
  std::map<sigchain_inbox::HandlerType, client::EscrowInboxState> escrow_marks_;
  std::mutex mutex_;
};

}  // namespace jexobase
