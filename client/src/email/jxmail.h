#pragma once

#include "api/i_jxmail.h"
#include "devicekeys/lent_user_context.h"

namespace jexobase::jxmail {

// The e-mail object the identity service makes over its own user. It takes
// the service's context and device key before Init; the e-mail operations
// themselves are not offered yet and keep the interface's "not implemented"
// answers.
class Jxmail : public IJxmail, public LentUserContext {
 public:
  Jxmail();
  ~Jxmail() override;

  // Fixes the lent context, then fails as the interface does: there is no
  // e-mail host to serve yet.
  void Init(IJxmailApp* app, ISecretStore* secret_store) override;
};

}  // namespace jexobase::jxmail
