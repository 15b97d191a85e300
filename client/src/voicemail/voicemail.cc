#include "voicemail/voicemail.h"

namespace jexobase::voicemail {

Voicemail::Voicemail() = default;
Voicemail::~Voicemail() = default;

ErrorOrResult<std::nullptr_t> Voicemail::Init(IVoicemailApp* app) {
  markInited();
  return IVoicemail::Init(app);
}

}  // namespace jexobase::voicemail
