#include "service/service.h"

// PLACEHOLDER: mail-objects owner fills this file in.

namespace jexobase {

jxmail::IJxmail* Service::CreateJxmail() { return nullptr; }
std::shared_ptr<jxmail::IJxmail> Service::CreateJxmailShared() { return nullptr; }
voicemail::IVoicemail* Service::CreateVoicemail() { return nullptr; }
std::shared_ptr<voicemail::IVoicemail> Service::CreateVoicemailShared() { return nullptr; }

}  // namespace jexobase
