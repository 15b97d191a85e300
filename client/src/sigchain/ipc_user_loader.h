#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "core/labeling_logger.h"
#include "runtime/contextified.h"
#include "sigchain/i_user_loader.h"

namespace jexobase {

class IPC;

// The user loader of an instance that asks its peer, the instance owning the
// real loader, for every user over the RPC channel: each call sends one
// request, blocks its worker thread until the answer, its time-out or the
// context's cancellation, and rebuilds the users the peer verified. Nothing
// is cached, stored or retried here; the peer's failures pass on as the
// exceptions they were there.
class IPCUserLoader : public IUserLoader, public Contextified, public LabelingLogger {
 public:
  // The bundle is not owned and must outlive the loader; nothing is sent.
  IPCUserLoader(GlobalContext* gctx, IPC* ipc);
  ~IPCUserLoader() override;

  IPCUserLoader(const IPCUserLoader&) = delete;
  IPCUserLoader& operator=(const IPCUserLoader&) = delete;

  // Calls in flight end with their answers.
  void Shutdown(const std::shared_ptr<Context>& ctx) override;
  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                       const LoadUserArg& arg) override;
  // Exactly the users of the answer, each a user or the error the peer gave
  // for it; an entry that does not parse throws.
  std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>> LoadUserBatch(
      const std::shared_ptr<Context>& ctx,
      const std::unordered_map<UserID, LoadUserArg>& args) override;
  std::string DebugUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                        const raradiver::v1::SigchainToken& token) override;
  const RetrySettings& GetRetrySettings() const override { return settings_; }

 private:
  IPC* ipc_;
  RetrySettings settings_;
};

}  // namespace jexobase
