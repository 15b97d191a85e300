#pragma once

// The production key finder: the key server says which entity stands behind
// each address (answers cached for five minutes), the user loader loads the
// users among them, and each loaded user becomes its entity.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/user_id.h"
#include "core/labeling_logger.h"
#include "email/i_email_key_finder.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "runtime/contextified.h"
#include "sigchain/load_user_arg.h"

namespace jexobase {
class GlobalContext;
namespace contacts {
class IContactStorage;
}
}  // namespace jexobase

namespace jexobase::jxmail {

// Called on worker threads only, possibly several at once: the key-server
// client refuses any other. The cache lock is never held across the
// key-server request, whose answer comes through the host, so concurrent
// lookups of one address may both fetch it; user loading runs without it. The cache has no bound:
// entries live as long as the finder.
class SigchainEmailKeyFinder : public IEmailKeyFinder, public Contextified, public LabelingLogger {
 public:
  // `verified_addresses` holds the addresses whose fingerprints the user
  // verified; it is not owned and must outlive the finder.
  SigchainEmailKeyFinder(GlobalContext* gctx, contacts::IContactStorage& verified_addresses);

  EntityList GetEntityFromEmail(const std::shared_ptr<Context>& ctx,
                                const NormalizedJxmailAddress& address,
                                const KeyFindOptions& options) override;
  // The delegate list is always empty.
  EntityWithSecretsAndDelegates GetEntityWithSecretsFromEmail(
      const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address,
      const KeyFindOptions& options) override;
  BatchResult GetEntityFromEmailBatch(const std::shared_ptr<Context>& ctx,
                                      const BatchRequest& addresses) override;

 private:
  using UserInfo = raradiver::v1::GetUserInfoViaEmailResponse;
  using InfoMap = std::unordered_map<NormalizedJxmailAddress, ErrorOrResult<UserInfo, ErrorDesc>>;
  using UserEntities = std::pair<std::optional<EmailEntityWithSecrets>, EntityList>;
  using UserOutcomes =
      std::unordered_map<NormalizedJxmailAddress, ErrorOrResult<UserEntities, ErrorDesc>>;

  struct emailInfoCacheItem {
    UserInfo info;
    // The clock's monotonic reading at the fetch, so that a step of the
    // civil clock neither keeps an answer fresh nor ages it.
    int64_t fetched_at;
  };

  struct entityInfoAndOpts {
    UserInfo info;
    KeyFindOptions options;
    bool with_secrets;
  };
  using UserRequests = std::unordered_map<NormalizedJxmailAddress, entityInfoAndOpts>;

  // The key server's answer or error per address, from the cache where it
  // is fresh and from one request for the rest. Addresses the server leaves
  // out have no entry; errors are not cached.
  InfoMap email_to_info_batch(const std::shared_ptr<Context>& ctx,
                              const std::vector<NormalizedJxmailAddress>& addresses);
  // Throws the address's error, or std::out_of_range when it has none.
  UserInfo email_to_info(const std::shared_ptr<Context>& ctx,
                         const NormalizedJxmailAddress& address);
  LoadUserArg to_load_user_arg(const UserID& uid, const NormalizedJxmailAddress& address,
                               const KeyFindOptions& options) const;
  // Throws unless the key server's word that no user holds the address may
  // be taken: over a fingerprint the user verified behind it, it is taken
  // and meets that fingerprint as a change; otherwise it is held to the
  // address's verified chain (refuse_no_holder_over_verified_email_chain),
  // read under the token its user's load would carry.
  void refuseNoHolderOverItsChain(const std::shared_ptr<Context>& ctx,
                                  const NormalizedJxmailAddress& address,
                                  const KeyFindOptions& options);
  // One outcome per request: users are loaded in one batch, each user once,
  // with the argument of its first address. An address no user holds, by
  // the key server's word, is a pre-provisioned or virtual entity only once
  // its verified e-mail chain does not deny it.
  UserOutcomes load_user_and_delegates_helper(const std::shared_ptr<Context>& ctx,
                                              const UserRequests& requests);
  // The one user's outcome; its error is thrown.
  UserEntities load_user_and_delegates(const std::shared_ptr<Context>& ctx, const UserInfo& info,
                                       const KeyFindOptions& options, bool with_secrets);

  contacts::IContactStorage& verified_addresses_;
  std::mutex mutex_;
  std::map<NormalizedJxmailAddress, emailInfoCacheItem> info_cache_;
};

}  // namespace jexobase::jxmail
