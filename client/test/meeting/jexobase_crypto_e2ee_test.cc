// The factory is part of libjexobase_shared.so's external interface: a host
// finds it under its C++ name and uses the object it makes.

#include "api/jexobase_crypto_e2ee.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "media_crypto_fixture.h"
#include "support/shared_library_path.h"

namespace jexobase::testing {
namespace {

TEST(CreateE2EEMeetingCryptoExportTest, HostFindsTheFactoryInTheSharedLibrary) {
  void* lib = dlopen(SharedLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Factory = std::shared_ptr<aesgcm::IE2EEMeetingCrypto> (*)(const aesgcm::LogFunction&);
  auto factory = reinterpret_cast<Factory>(
      dlsym(lib, "_ZN8jexobase6aesgcm23CreateE2EEMeetingCryptoERKPFvPKcE"));
  ASSERT_NE(factory, nullptr) << dlerror();
  {
    const aesgcm::LogFunction none = nullptr;
    const auto crypto = factory(none);
    ASSERT_NE(crypto, nullptr);
    EXPECT_EQ(crypto->GetEncryptGeneration(), 0u);
    Deliver(*crypto, KeyCommand(MeetingKeyBytes(3), 256, 0));
    const std::vector<uint8_t> sender = {1, 2};
    const auto packet = EncryptPacket(*crypto, {1, 2, 3}, sender, 1, 2);
    ASSERT_TRUE(packet);
    EXPECT_EQ(DecryptPacket(*crypto, *packet, sender, 1, 2), (std::vector<uint8_t>{1, 2, 3}));
  }
  dlclose(lib);
}

}  // namespace
}  // namespace jexobase::testing
