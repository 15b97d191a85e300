#pragma once

#include <cstddef>

#include "api/i_voicemail.h"
#include "devicekeys/lent_user_context.h"

namespace jexobase::voicemail {

// The voicemail object the identity service makes over its own user. It
// takes the service's context and device key before Init; decryption is not
// offered yet and keeps the interface's "not implemented" answers.
class Voicemail : public IVoicemail, public LentUserContext {
 public:
  Voicemail();
  ~Voicemail() override;

  // Fixes the lent context, then fails as the interface does: there is no
  // voicemail host to serve yet.
  ErrorOrResult<std::nullptr_t> Init(IVoicemailApp* app) override;
};

}  // namespace jexobase::voicemail
