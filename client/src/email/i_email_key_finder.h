#pragma once

// How the e-mail code turns normalised addresses into the entities behind
// them, and the signed-in user's own address into its entity with secrets.

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase {
class Context;
}

namespace jexobase::jxmail {

class IEmailKeyFinder {
 public:
  using EntityList = std::vector<EmailEntity>;
  using EntityWithSecretsAndDelegates = std::pair<EmailEntityWithSecrets, EntityList>;
  using BatchRequest = std::unordered_map<NormalizedJxmailAddress, KeyFindOptions>;
  using BatchResult =
      std::unordered_map<NormalizedJxmailAddress, ErrorOrResult<EntityList, ErrorDesc>>;

  virtual ~IEmailKeyFinder() = default;

  // The entities to encrypt to for the address; throws on failure.
  virtual EntityList GetEntityFromEmail(const std::shared_ptr<Context>& ctx,
                                        const NormalizedJxmailAddress& address,
                                        const KeyFindOptions& options) = 0;
  // The signed-in user's entity with secrets and its delegates; throws on
  // failure.
  virtual EntityWithSecretsAndDelegates GetEntityWithSecretsFromEmail(
      const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address,
      const KeyFindOptions& options) = 0;
  // One outcome per address the finder could place: its entities or its
  // error. A failure of the whole batch is thrown.
  virtual BatchResult GetEntityFromEmailBatch(const std::shared_ptr<Context>& ctx,
                                              const BatchRequest& addresses) = 0;
};

}  // namespace jexobase::jxmail
