#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "api/create_jexobase.h"
#include "support/jexobase_test_host.h"
#include "support/shared_library_path.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using testing::JexobaseTestHost;
using testing::ThreadCount;

TEST(JexobaseFactoryTest, DestroyJexobaseRunsUninitFirst) {
  JexobaseTestHost host;
  IJexobase* jexobase = CreateJexobase();
  ASSERT_TRUE(jexobase->Init(&host.app(), &host.secrets(), &host.memory()));
  DestroyJexobase(jexobase);
  EXPECT_THAT(host.HostLines("Jexobase", "Uninit"), ElementsAre("D Uninit end."));
}

TEST(JexobaseFactoryTest, DestroyJexobaseOfNothingDoesNothing) { DestroyJexobase(nullptr); }

TEST(JexobaseFactoryTest, HostFindsTheThreeFactoriesInTheSharedLibrary) {
  void* lib = dlopen(testing::SharedLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Create = IJexobase* (*)();
  using CreateShared = std::shared_ptr<IJexobase> (*)();
  using Destroy = void (*)(IJexobase*);
  auto create = reinterpret_cast<Create>(dlsym(lib, "_ZN8jexobase14CreateJexobaseEv"));
  auto create_shared =
      reinterpret_cast<CreateShared>(dlsym(lib, "_ZN8jexobase20CreateJexobaseSharedEv"));
  auto destroy =
      reinterpret_cast<Destroy>(dlsym(lib, "_ZN8jexobase15DestroyJexobaseEPNS_9IJexobaseE"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(create_shared, nullptr);
  ASSERT_NE(destroy, nullptr);
  {
    JexobaseTestHost host;
    // The library loaded here counts its public calls in its own copy.
    host.app().log().RequirePublicCall(false);
    IJexobase* raw = create();
    ASSERT_NE(raw, nullptr);
    EXPECT_FALSE(raw->IsInited());
    EXPECT_TRUE(raw->Init(&host.app(), &host.secrets(), &host.memory()));
    raw->Heartbeat();
    destroy(raw);
    EXPECT_THAT(host.HostLines("Jexobase", "Uninit"), ElementsAre("D Uninit end."));
  }
  {
    const std::shared_ptr<IJexobase> shared = create_shared();
    ASSERT_NE(shared, nullptr);
    EXPECT_FALSE(shared->IsInited());
  }
  dlclose(lib);
}

TEST(JexobaseSharedReleaseTest, DroppingAnInitialisedFacadeLeavesNoLibraryThread) {
  JexobaseTestHost host;
  const std::size_t before = ThreadCount();
  {
    std::shared_ptr<IJexobase> jexobase = CreateJexobaseShared();
    ASSERT_TRUE(jexobase->Init(&host.app(), &host.secrets(), &host.memory()));
    EXPECT_GT(ThreadCount(), before) << "no worker thread started";
  }
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_THAT(host.HostLines("Jexobase", "Uninit"), ElementsAre("D Uninit end."));
}

}  // namespace
}  // namespace jexobase
