#include "devicekeys/device_key_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_util::ThrowsInternalError;

constexpr char kNotLoaded[] =
    "GetDeviceKey: long term signing key pair not loaded, failed permanently";

std::unique_ptr<DeviceKey> NewKey() { return std::make_unique<DeviceKey>(DeviceKey::KeyGen()); }

// A provider with a key and a log of the handlers it ran, by name.
class DeviceKeyProviderTest : public ::testing::Test {
 protected:
  void RegisterRecorder(const std::string& name) {
    provider_.RegisterDeviceKeyChangeHandler(name, [this, name] { calls_.push_back(name); });
  }

  // Installs a fresh key and returns its public half.
  std::string InstallNewKey() {
    auto key = NewKey();
    std::string hex = key->PublicSigningKeyHex();
    provider_.SetDeviceKey(std::move(key));
    return hex;
  }

  DeviceKey first_key_ = DeviceKey::KeyGen();
  DeviceKeyProvider provider_{first_key_};
  std::vector<std::string> calls_;
};

TEST(DeviceKeyProviderWithoutKeyTest, ReadsGiveNoneAndStrictReadsFailWith2002) {
  const DeviceKeyProvider provider(std::unique_ptr<DeviceKey>{});
  EXPECT_FALSE(provider.HasDeviceKey());
  EXPECT_FALSE(provider.GetDeviceKeyAllowNone().has_value());

  const auto main_ctx = provider.MainCtxAllowNoDeviceKey(Context::JB_MEETING);
  EXPECT_TRUE(main_ctx->IsMainThread());
  EXPECT_EQ(main_ctx->GetSrcApp(), Context::JB_MEETING);
  EXPECT_FALSE(main_ctx->HasDeviceKey());
  const auto worker_ctx = provider.WorkerCtxAllowNoDeviceKey(Context::JB_PHONE);
  EXPECT_TRUE(worker_ctx->IsWorkerThread());
  EXPECT_EQ(worker_ctx->GetSrcApp(), Context::JB_PHONE);
  EXPECT_FALSE(worker_ctx->HasDeviceKey());

  EXPECT_THAT([&] { provider.GetDeviceKey(); },
              ThrowsInternalError<ClientException>(2002, 0, kNotLoaded));
  EXPECT_THAT([&] { provider.WorkerCtx(Context::JB_SERVICE); },
              ThrowsInternalError<ClientException>(2002, 0, kNotLoaded));
}

TEST_F(DeviceKeyProviderTest, EveryContextCarriesACopyOfTheKey) {
  const std::string hex = first_key_.PublicSigningKeyHex();
  EXPECT_TRUE(provider_.HasDeviceKey());
  EXPECT_EQ(provider_.GetDeviceKey().PublicSigningKeyHex(), hex);
  ASSERT_TRUE(provider_.GetDeviceKeyAllowNone().has_value());
  EXPECT_EQ(provider_.GetDeviceKeyAllowNone()->PublicSigningKeyHex(), hex);

  const auto main_ctx = provider_.MainCtxAllowNoDeviceKey(Context::JB_JXMAIL);
  EXPECT_TRUE(main_ctx->IsMainThread());
  EXPECT_EQ(main_ctx->GetDeviceKey().PublicSigningKeyHex(), hex);
  const auto worker_ctx = provider_.WorkerCtx(Context::JB_SERVICE);
  EXPECT_TRUE(worker_ctx->IsWorkerThread());
  EXPECT_EQ(worker_ctx->GetSrcApp(), Context::JB_SERVICE);
  EXPECT_EQ(worker_ctx->GetDeviceKey().PublicSigningKeyHex(), hex);
  EXPECT_EQ(
      provider_.WorkerCtxAllowNoDeviceKey(Context::NONE)->GetDeviceKey().PublicSigningKeyHex(),
      hex);
}

TEST_F(DeviceKeyProviderTest, ANewKeyRunsEachHandlerOnceAndClearingRunsNone) {
  RegisterRecorder("a");
  RegisterRecorder("b");

  provider_.SetDeviceKey(nullptr);
  EXPECT_FALSE(provider_.HasDeviceKey());
  EXPECT_THAT(calls_, IsEmpty());

  auto key = NewKey();
  const std::string hex = key->PublicSigningKeyHex();
  provider_.SetDeviceKey(std::move(key));
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(provider_.GetDeviceKey().PublicSigningKeyHex(), hex);
  EXPECT_THAT(calls_, ElementsAre("a", "b"));
}

TEST_F(DeviceKeyProviderTest, HandlersRunInByteWiseNameOrder) {
  // Upper case sorts before lower case and a byte above 0x7f after both.
  for (const char* name : {"b", "\xc3\xa9", "a", "B", "ab"}) RegisterRecorder(name);
  InstallNewKey();
  EXPECT_THAT(calls_, ElementsAre("B", "a", "ab", "b", "\xc3\xa9"));
}

TEST_F(DeviceKeyProviderTest, DuplicateAndUnknownNamesAreRefused) {
  RegisterRecorder("ipc");
  EXPECT_THAT(
      [&] { provider_.RegisterDeviceKeyChangeHandler("ipc", [this] { calls_.push_back("dup"); }); },
      ThrowsInternalError<ClientException>(
          1, 124, "RegisterDeviceKeyChangeHandler: duplicate DeviceKeyChangeHandler id: ipc"));
  EXPECT_THAT(
      [&] { provider_.DeregisterDeviceKeyChangeHandler("never"); },
      ThrowsInternalError<ClientException>(
          1, 176, "DeregisterDeviceKeyChangeHandler: unknown DeviceKeyChangeHandler id: never"));
  InstallNewKey();
  EXPECT_THAT(calls_, ElementsAre("ipc"));

  provider_.DeregisterDeviceKeyChangeHandler("ipc");
  InstallNewKey();
  EXPECT_THAT(calls_, ElementsAre("ipc"));
  EXPECT_THAT([&] { provider_.DeregisterDeviceKeyChangeHandler("ipc"); },
              ThrowsInternalError<ClientException>(1, 176, ::testing::HasSubstr("ipc")));
}

TEST_F(DeviceKeyProviderTest, AThrowingHandlerStopsTheNotificationButKeepsTheNewKey) {
  provider_.RegisterDeviceKeyChangeHandler("1-first", [] { throw std::runtime_error("refused"); });
  RegisterRecorder("2-second");

  auto key = NewKey();
  const std::string hex = key->PublicSigningKeyHex();
  EXPECT_THROW(provider_.SetDeviceKey(std::move(key)), std::runtime_error);
  EXPECT_THAT(calls_, IsEmpty());
  // The lock was released on the way out: the provider still answers.
  EXPECT_EQ(provider_.GetDeviceKey().PublicSigningKeyHex(), hex);
  provider_.DeregisterDeviceKeyChangeHandler("1-first");
  InstallNewKey();
  EXPECT_THAT(calls_, ElementsAre("2-second"));
}

TEST_F(DeviceKeyProviderTest, AnEmptyHandlerRaisesBadFunctionCall) {
  provider_.RegisterDeviceKeyChangeHandler("empty", DeviceKeyProvider::ChangeHandler{});
  EXPECT_THROW(InstallNewKey(), std::bad_function_call);
}

TEST_F(DeviceKeyProviderTest, ContextsAndCopiesKeepTheKeyTheyWereGiven) {
  const std::string old_hex = first_key_.PublicSigningKeyHex();
  const auto main_ctx = provider_.MainCtxAllowNoDeviceKey(Context::JB_MEETING);
  const auto worker_ctx = provider_.WorkerCtx(Context::JB_MEETING);
  const DeviceKey copy = provider_.GetDeviceKey();

  const std::string new_hex = InstallNewKey();
  ASSERT_NE(new_hex, old_hex);
  EXPECT_EQ(main_ctx->GetDeviceKey().PublicSigningKeyHex(), old_hex);
  EXPECT_EQ(worker_ctx->GetDeviceKey().PublicSigningKeyHex(), old_hex);
  EXPECT_EQ(copy.PublicSigningKeyHex(), old_hex);

  provider_.SetDeviceKey(nullptr);
  EXPECT_EQ(main_ctx->GetDeviceKey().PublicSigningKeyHex(), old_hex);
  EXPECT_FALSE(provider_.MainCtxAllowNoDeviceKey(Context::JB_MEETING)->HasDeviceKey());
}

TEST_F(DeviceKeyProviderTest, HandlersMayCallBackIntoTheProvider) {
  std::vector<std::string> seen_keys;
  provider_.RegisterDeviceKeyChangeHandler("a-reader", [this, &seen_keys] {
    seen_keys.push_back(provider_.GetDeviceKey().PublicSigningKeyHex());
    seen_keys.push_back(
        provider_.WorkerCtx(Context::JB_SERVICE)->GetDeviceKey().PublicSigningKeyHex());
  });
  // Changes to the map during a run take effect from the next run on.
  provider_.RegisterDeviceKeyChangeHandler("b-editor", [this] {
    calls_.push_back("b-editor");
    provider_.DeregisterDeviceKeyChangeHandler("b-editor");
    RegisterRecorder("c-late");
    provider_.DeregisterDeviceKeyChangeHandler("d-removed");
  });
  RegisterRecorder("d-removed");

  const std::string hex = InstallNewKey();
  EXPECT_THAT(seen_keys, ElementsAre(hex, hex));
  EXPECT_THAT(calls_, ElementsAre("b-editor", "d-removed"));

  calls_.clear();
  InstallNewKey();
  EXPECT_THAT(calls_, ElementsAre("c-late"));
}

TEST_F(DeviceKeyProviderTest, AHandlerMayClearTheKeyItWasToldAbout) {
  provider_.RegisterDeviceKeyChangeHandler("clear", [this] { provider_.SetDeviceKey(nullptr); });
  RegisterRecorder("later");
  InstallNewKey();
  EXPECT_FALSE(provider_.HasDeviceKey());
  EXPECT_THAT(calls_, ElementsAre("later"));
}

}  // namespace
}  // namespace jexobase
