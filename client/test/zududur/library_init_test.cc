#include "zududur/cpp/library_init.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "core/reaper.h"
#include "support/wait_for_cancel.h"
#include "zududur/cpp/hashes.h"

namespace jexobase {
namespace {

constexpr int kUsesAsTheProgramEnds = 20000;

std::promise<void> g_first_use_made;
std::promise<void> g_end_begun;
std::atomic<bool> g_step_done{false};

// Runs inside OpenSSL's own cleanup at the program's end.
void cleanupCameAfterTheStep() {
  if (!g_step_done) {
    std::fputs("the crypto cleanup ran under a step still on its way\n", stderr);
    _exit(3);
  }
}

// In the child, a program that never used the crypto library: a reaper's
// step (a take-down as the program ends) makes that first use, then goes on
// using it once the program's end has begun. OpenSSL's cleanup must wait
// for it: it runs only after the reaper's end wait.
[[noreturn]] void EndWhileAReapersStepUsesTheCryptoLibraryFirst() {
  Reaper::Run([] {
    jexobox::sha256::sha256(std::string("the program's first use"));
    OPENSSL_atexit(&cleanupCameAfterTheStep);
    g_first_use_made.set_value();
    g_end_begun.get_future().wait_for(testing_util::kHangLimit);
    // Long enough a use to be under way still when anything else the end
    // runs does.
    for (int use = 0; use < kUsesAsTheProgramEnds; ++use) {
      jexobox::sha256::sha256(std::string("a use as the program ends"));
    }
    g_step_done = true;
  });
  g_first_use_made.get_future().wait_for(testing_util::kHangLimit);
  // Registered last, so run first: the program's end has begun.
  std::atexit([] { g_end_begun.set_value(); });
  std::exit(0);
}

TEST(LibraryInitTest, TheCryptoCleanupWaitsForAReapersStepThatMadeTheFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndWhileAReapersStepUsesTheCryptoLibraryFirst(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace jexobase
