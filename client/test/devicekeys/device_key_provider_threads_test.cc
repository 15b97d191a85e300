#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/client_exception.h"
#include "devicekeys/device_key_provider.h"

namespace jexobase {
namespace {

// Writers install keys while readers make contexts and handlers come and go:
// every context holds one of the keys installed, and a handler registered
// throughout hears of every installation exactly once.
TEST(DeviceKeyProviderThreadsTest, ConcurrentCallsSeeOnlyInstalledKeys) {
  constexpr int kWriters = 3;
  constexpr int kKeysPerWriter = 20;
  constexpr int kReaders = 3;
  constexpr int kRounds = 200;

  std::vector<std::vector<std::unique_ptr<DeviceKey>>> keys(kWriters);
  std::set<std::string> installed;
  for (auto& writer_keys : keys) {
    for (int i = 0; i < kKeysPerWriter; ++i) {
      writer_keys.push_back(std::make_unique<DeviceKey>(DeviceKey::KeyGen()));
      installed.insert(writer_keys.back()->PublicSigningKeyHex());
    }
  }

  DeviceKeyProvider provider(std::unique_ptr<DeviceKey>{});
  std::atomic<int> notifications{0};
  std::atomic<int> unknown_keys{0};
  provider.RegisterDeviceKeyChangeHandler("counter", [&] {
    // Another writer may have cleared the key since: read it as it is now.
    const auto key = provider.GetDeviceKeyAllowNone();
    if (key && installed.count(key->PublicSigningKeyHex()) == 0) ++unknown_keys;
    ++notifications;
  });

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (auto& key : keys[w]) {
        provider.SetDeviceKey(std::move(key));
        if (w == 0) provider.SetDeviceKey(nullptr);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const std::string name = "reader-" + std::to_string(r);
      for (int i = 0; i < kRounds; ++i) {
        provider.RegisterDeviceKeyChangeHandler(name, [] {});
        for (const auto& ctx : {provider.MainCtxAllowNoDeviceKey(Context::JB_MEETING),
                                provider.WorkerCtxAllowNoDeviceKey(Context::JB_SERVICE)}) {
          const auto key = ctx->GetDeviceKeyAllowNone();
          if (key && installed.count(key->PublicSigningKeyHex()) == 0) ++unknown_keys;
        }
        try {
          if (installed.count(
                  provider.WorkerCtx(Context::JB_PHONE)->GetDeviceKey().PublicSigningKeyHex()) ==
              0) {
            ++unknown_keys;
          }
        } catch (const ClientException& e) {
          EXPECT_EQ(e.get_error_code(), 2002);
        }
        provider.DeregisterDeviceKeyChangeHandler(name);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(unknown_keys.load(), 0);
  EXPECT_EQ(notifications.load(), kWriters * kKeysPerWriter);
  const auto last = provider.GetDeviceKeyAllowNone();
  if (last) {
    EXPECT_EQ(installed.count(last->PublicSigningKeyHex()), 1u);
  }
}

}  // namespace
}  // namespace jexobase
