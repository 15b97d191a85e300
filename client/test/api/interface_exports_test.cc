// A host's classes derive from the callback interfaces and hold the library's
// objects through theirs: linked against the shipped library alone, a host
// needs each interface's class information and vtable from it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "api/i_bulletin_board.h"
#include "api/i_e2ee_meeting_crypto.h"
#include "api/i_jexo_app.h"
#include "api/i_jexo_app_service.h"
#include "api/i_jexo_meeting_app.h"
#include "api/i_jexo_phone.h"
#include "api/i_jexo_phone_app.h"
#include "api/i_jexo_phone_crypto.h"
#include "api/i_jexobase.h"
#include "api/i_jxmail.h"
#include "api/i_jxmail_app.h"
#include "api/i_meeting.h"
#include "api/i_memory_store.h"
#include "api/i_secret_store.h"
#include "api/i_service.h"
#include "api/i_voicemail.h"
#include "api/i_voicemail_app.h"
#include "core/error_desc.h"
#include "support/shared_library_path.h"

namespace jexobase {
namespace {

TEST(InterfaceExportsTest, SharedLibraryExportsTheClassInformationOfEveryInterface) {
  void* lib = dlopen(testing::SharedLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const std::vector<const std::type_info*> classes = {
      &typeid(IWebService),
      &typeid(IWebServiceSink),
      &typeid(IAppCommon),
      &typeid(IAppIPC),
      &typeid(IJxLxCryptoProxy),
      &typeid(ISecretStore),
      &typeid(IMemoryStore),
      &typeid(IJexoApp),
      &typeid(IJexoMeetingApp),
      &typeid(IBulletinBoard),
      &typeid(IJexoAppService),
      &typeid(IJexoPhoneApp),
      &typeid(jxmail::IJxmailApp),
      &typeid(voicemail::IVoicemailApp),
      &typeid(IJbCommonHandler),
      &typeid(IJexobase),
      &typeid(IMeeting),
      &typeid(IService),
      &typeid(IJexoPhone),
      &typeid(IJexoPhoneCrypto),
      &typeid(aesgcm::IE2EEMeetingCrypto),
      &typeid(jxmail::IJxmail),
      &typeid(voicemail::IVoicemail),
      &typeid(ErrorDesc),
  };
  for (const std::type_info* type : classes) {
    // The mangled symbols of the class's typeinfo, its name and its vtable.
    for (const char* prefix : {"_ZTI", "_ZTS", "_ZTV"}) {
      const std::string symbol = prefix + std::string(type->name());
      EXPECT_NE(dlsym(lib, symbol.c_str()), nullptr) << symbol;
    }
  }
  dlclose(lib);
}

}  // namespace
}  // namespace jexobase
