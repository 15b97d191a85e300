#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/device_key.pb.h"
#include "client/meeting.pb.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/old_device_key_exception.h"
#include "core/protobuf_parse_exception.h"
#include "devicekeys/local_device_secret_storage_cache.h"
#include "devicekeys/memory_store_device_secret_storage_cache.h"
#include "facade/jexo_app_adapter.h"
#include "support/freed_memory_watch.h"
#include "support/heartbeat_pump.h"
#include "support/internal_error_matchers.h"
#include "support/recording_memory_store.h"

namespace jexobase {
namespace {

using testing::RecordingMemoryStore;
using testing_util::ThrowsInternalError;
using Bytes = std::vector<uint8_t>;

const UserID kUser("u1");
const std::string kHardware = "hw";

InitUserPersistentAuthOptions Options(bool anonymous, bool ephemeral) {
  InitUserPersistentAuthOptions options;
  options.is_anonymous = anonymous;
  options.is_ephemeral = ephemeral;
  return options;
}

TEST(DeviceSecretStorageCacheKeyTest, NamesUserHardwareAndTheTwoFlags) {
  struct Row {
    bool anonymous, ephemeral;
    const char* key;
  };
  for (const Row& row :
       {Row{false, false, "dkc_u1_hw_false_false"}, Row{true, false, "dkc_u1_hw_true_false"},
        Row{false, true, "dkc_u1_hw_false_true"}, Row{true, true, "dkc_u1_hw_true_true"}}) {
    EXPECT_EQ(
        IDeviceSecretStorageCache::key(kUser, kHardware, Options(row.anonymous, row.ephemeral)),
        row.key);
  }
  InitUserPersistentAuthOptions others;
  others.is_guest_retry = true;
  others.device_name = "room 4";
  others.hide_email = true;
  others.reason = InitUserPersistentAuthOptions::Reason::JXMAIL;
  EXPECT_EQ(IDeviceSecretStorageCache::key(kUser, kHardware, others), "dkc_u1_hw_false_false");
}

// Both caches behave alike; the memory-store one is driven on the main
// thread here (the host answers at once) and through the Heartbeat below.
struct CacheUnderTest {
  std::string name;
  std::function<std::unique_ptr<IDeviceSecretStorageCache>(JexoAppAdapter*)> make;
};

void PrintTo(const CacheUnderTest& cache, std::ostream* os) { *os << cache.name; }

class DeviceSecretStorageCacheTest : public ::testing::TestWithParam<CacheUnderTest> {
 protected:
  std::optional<DeviceSecretStorage> Get(const InitUserPersistentAuthOptions& options = {}) {
    return cache_->Get(ctx_, kUser, kHardware, options, *g_systemClock);
  }
  void Add(const DeviceKey& key, const JBDeviceID& id,
           const InitUserPersistentAuthOptions& options = {}) {
    cache_->Add(ctx_, kUser, kHardware, options, key, id);
  }

  RecordingMemoryStore store_;
  JexoAppAdapter adapter_{nullptr, &store_};
  std::shared_ptr<Context> ctx_ = Context::NewMainThreadContext(Context::JB_MEETING);
  std::unique_ptr<IDeviceSecretStorageCache> cache_ = GetParam().make(&adapter_);
  const DeviceKey key_ = DeviceKey::KeyGen();
};

TEST_P(DeviceSecretStorageCacheTest, GivesBackWhatWasAdded) {
  EXPECT_FALSE(Get().has_value());
  const JBDeviceID id = GenerateJBDeviceID();
  Add(key_, id);
  auto got = Get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get_device_key().Serialize(), key_.Serialize());
  EXPECT_EQ(got->get_device_id(), id);

  Add(key_, JBDeviceID());
  EXPECT_EQ(Get()->get_device_id(), JBDeviceID());
}

TEST_P(DeviceSecretStorageCacheTest, SecondAddReplacesTheFirst) {
  const DeviceKey second = DeviceKey::KeyGen();
  Add(key_, JBDeviceID("first"));
  Add(second, JBDeviceID("second"));
  auto got = Get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get_device_key().Serialize(), second.Serialize());
  EXPECT_EQ(got->get_device_id(), JBDeviceID("second"));
}

TEST_P(DeviceSecretStorageCacheTest, OnlyAnonymousAndEphemeralSplitEntries) {
  Add(key_, JBDeviceID("plain"));
  Add(key_, JBDeviceID("anonymous"), Options(true, false));
  Add(key_, JBDeviceID("ephemeral"), Options(false, true));
  InitUserPersistentAuthOptions others;
  others.device_name = "room 4";
  others.is_guest_retry = true;
  EXPECT_EQ(Get(others)->get_device_id(), JBDeviceID("plain"));
  EXPECT_EQ(Get(Options(true, false))->get_device_id(), JBDeviceID("anonymous"));
  EXPECT_EQ(Get(Options(false, true))->get_device_id(), JBDeviceID("ephemeral"));
  EXPECT_FALSE(Get(Options(true, true)).has_value());

  cache_->Remove(ctx_, kUser, kHardware, Options(true, false));
  EXPECT_FALSE(Get(Options(true, false)).has_value());
  EXPECT_TRUE(Get().has_value());
  cache_->Remove(ctx_, kUser, kHardware, Options(true, false));  // missing: nothing happens
  EXPECT_EQ(Get()->get_device_id(), JBDeviceID("plain"));
}

INSTANTIATE_TEST_SUITE_P(
    BothCaches, DeviceSecretStorageCacheTest,
    ::testing::Values(
        CacheUnderTest{"Local",
                       [](JexoAppAdapter*) -> std::unique_ptr<IDeviceSecretStorageCache> {
                         return std::make_unique<LocalDeviceSecretStorageCache>();
                       }},
        CacheUnderTest{"MemoryStore",
                       [](JexoAppAdapter* ja) -> std::unique_ptr<IDeviceSecretStorageCache> {
                         return std::make_unique<MemoryStoreDeviceSecretStorageCache>(ja);
                       }}),
    [](const ::testing::TestParamInfo<CacheUnderTest>& info) { return info.param.name; });

// The host may hold anything under a cache key; the library copies it only
// through the cache.
class MemoryStoreCacheTest : public ::testing::Test {
 protected:
  void Plant(const std::string& value) {
    store_.SetMemoryKV("dkc_u1_hw_false_false", Bytes(value.begin(), value.end()));
  }
  std::optional<DeviceSecretStorage> Get(const std::shared_ptr<Context>& ctx) {
    return cache_.Get(ctx, kUser, kHardware, {}, *g_systemClock);
  }
  bool Ready(const std::future<std::optional<DeviceSecretStorage>>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  RecordingMemoryStore store_;
  JexoAppAdapter adapter_{nullptr, &store_};
  MemoryStoreDeviceSecretStorageCache cache_{&adapter_};
  std::shared_ptr<Context> main_ = Context::NewMainThreadContext(Context::JB_MEETING);
  std::shared_ptr<Context> worker_ = Context::NewWorkerThreadContext(Context::JB_MEETING);
  testing::HeartbeatPump pump_{[this] { adapter_.Pump(main_); }};
  const DeviceKey key_ = DeviceKey::KeyGen();
};

TEST_F(MemoryStoreCacheTest, RoundTripsThroughTheHostOnTheHeartbeat) {
  cache_.Add(worker_, kUser, kHardware, {}, key_, JBDeviceID("dev"));
  EXPECT_FALSE(store_.Value("dkc_u1_hw_false_false").has_value());  // not waited for
  pump_.Pump();

  auto stored = store_.Value("dkc_u1_hw_false_false");
  ASSERT_TRUE(stored.has_value());
  ::client::DeviceSecretStorage value;
  ASSERT_TRUE(value.ParseFromArray(stored->data(), static_cast<int>(stored->size())));
  EXPECT_EQ(Bytes(value.device_key().begin(), value.device_key().end()), key_.Serialize());
  EXPECT_EQ(value.device_id(), "dev");

  auto got = std::async(std::launch::async, [this] { return Get(worker_); });
  ASSERT_TRUE(pump_.PumpUntil([&] { return Ready(got); }));
  auto pair = got.get();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->get_device_key().Serialize(), key_.Serialize());
  EXPECT_EQ(pair->get_device_id(), JBDeviceID("dev"));

  cache_.Remove(worker_, kUser, kHardware, {});
  EXPECT_TRUE(store_.Value("dkc_u1_hw_false_false").has_value());
  pump_.Pump();
  EXPECT_FALSE(store_.Value("dkc_u1_hw_false_false").has_value());
  EXPECT_THAT(store_.log().Ops(),
              ::testing::ElementsAre("SetMemoryKV", "GetMemoryKV", "DeleteMemoryKV"));
}

TEST_F(MemoryStoreCacheTest, BadValueFailsEveryTimeUntilRemoved) {
  Plant("\xff\xff\xff");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THAT([&] { Get(main_); },
                ThrowsInternalError<ProtobufParseException>(
                    6001, 2, "parsing message error: client.DeviceSecretStorage"));
  }
  auto got = std::async(std::launch::async, [this] { return Get(worker_); });
  ASSERT_TRUE(pump_.PumpUntil([&] { return Ready(got); }));
  EXPECT_THROW(got.get(), ProtobufParseException);

  cache_.Remove(main_, kUser, kHardware, {});
  EXPECT_FALSE(Get(main_).has_value());
}

TEST_F(MemoryStoreCacheTest, OldKeyRecordFailsAsDeviceKeyParseDoes) {
  const Bytes record = key_.Serialize();
  ::client::DeviceKey old;
  ASSERT_TRUE(old.ParseFromArray(record.data(), static_cast<int>(record.size())));
  old.clear_encryption_private_key();
  ::client::DeviceSecretStorage value;
  value.set_device_key(old.SerializeAsString());
  value.set_device_id("");
  Plant(value.SerializeAsString());
  EXPECT_THROW(Get(main_), OldDeviceKeyException);
  EXPECT_TRUE(store_.Value("dkc_u1_hw_false_false").has_value());
}

TEST(MemoryStoreCacheConstructionTest, RefusesAMissingAdapter) {
  EXPECT_THAT([] { MemoryStoreDeviceSecretStorageCache cache(nullptr); },
              ThrowsInternalError<InternalError>(
                  1, 0, "MemoryStoreDeviceSecretStorageCache: no host adapter"));
}

// The secret halves of both private keys (after their version and type
// bytes) in the 176-byte record.
std::vector<Bytes> PrivateHalves(const DeviceKey& key) {
  const Bytes record = key.Serialize();
  return {Bytes(record.begin() + 40, record.begin() + 72),
          Bytes(record.begin() + 144, record.begin() + 176)};
}

// Every copy the local cache lets go of, overwritten, removed, cleared or
// left at its end, was wiped first.
TEST(LocalDeviceSecretStorageCacheTest, LeavesNoPrivateKeyInFreedMemory) {
  if (!testing_util::FreedMemoryWatch::Available()) {
    GTEST_SKIP() << "needs a sanitizer runtime's free hook";
  }
  auto ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  const DeviceKey first = DeviceKey::KeyGen();
  const DeviceKey second = DeviceKey::KeyGen();
  std::vector<Bytes> secrets = PrivateHalves(first);
  for (Bytes& half : PrivateHalves(second)) secrets.push_back(std::move(half));

  testing_util::FreedMemoryWatch watch(secrets);
  {
    LocalDeviceSecretStorageCache cache;
    cache.Add(ctx, kUser, kHardware, {}, first, JBDeviceID("a"));
    cache.Add(ctx, kUser, kHardware, {}, second, JBDeviceID("b"));  // overwrites
    EXPECT_TRUE(cache.Get(ctx, kUser, kHardware, {}, *g_systemClock).has_value());
    cache.Remove(ctx, kUser, kHardware, {});
    cache.Add(ctx, kUser, kHardware, Options(true, false), first, JBDeviceID("c"));
    cache.Clear();
    EXPECT_FALSE(
        cache.Get(ctx, kUser, kHardware, Options(true, false), *g_systemClock).has_value());
    cache.Add(ctx, kUser, kHardware, {}, second, JBDeviceID("d"));
  }  // destroyed holding one entry
  EXPECT_EQ(watch.Hits(), 0);
}

TEST(MemoryStoreCacheWipeTest, LibraryCopiesAreWipedWhileTheHostKeepsItsOwn) {
  if (!testing_util::FreedMemoryWatch::Available()) {
    GTEST_SKIP() << "needs a sanitizer runtime's free hook";
  }
  RecordingMemoryStore store;
  JexoAppAdapter adapter(nullptr, &store);
  MemoryStoreDeviceSecretStorageCache cache(&adapter);
  auto main = Context::NewMainThreadContext(Context::JB_MEETING);
  auto worker = Context::NewWorkerThreadContext(Context::JB_MEETING);
  const DeviceKey key = DeviceKey::KeyGen();

  const std::vector<Bytes> secrets = PrivateHalves(key);
  testing_util::FreedMemoryWatch watch(secrets);
  cache.Add(worker, kUser, kHardware, {}, key, JBDeviceID());
  adapter.Pump(main);
  EXPECT_TRUE(cache.Get(main, kUser, kHardware, {}, *g_systemClock).has_value());
  EXPECT_EQ(watch.Hits(), 0);
}

TEST(LocalDeviceSecretStorageCacheTest, ServesSeveralThreadsAtOnce) {
  LocalDeviceSecretStorageCache cache;
  const DeviceKey key = DeviceKey::KeyGen();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, &key, t] {
      auto ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
      const UserID user("u" + std::to_string(t));
      for (int i = 0; i < 50; ++i) {
        cache.Add(ctx, user, kHardware, {}, key, JBDeviceID(std::to_string(i)));
        auto got = cache.Get(ctx, user, kHardware, {}, *g_systemClock);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->get_device_id(), JBDeviceID(std::to_string(i)));
        if (i % 10 == 0) cache.Remove(ctx, user, kHardware, {});
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace jexobase
