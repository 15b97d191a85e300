#include "devicekeys/phase1_device_key_poster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/device_key.pb.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/http_response_exception.h"
#include "core/internal_error.h"
#include "core/protobuf_parse_exception.h"
#include "core/protocol_constants.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/memory_store_device_secret_storage_cache.h"
#include "facade/jexo_app_adapter.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "runtime/secret_store_tasks.h"
#include "support/clock_waiting_work.h"
#include "support/counting_jexo_app_adapter.h"
#include "support/fake_device_keys.h"
#include "support/fake_key_server.h"
#include "support/heartbeat_pump.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/logged_secrets.h"
#include "support/long_run_rounds.h"
#include "support/manual_clock.h"
#include "support/recording_memory_store.h"
#include "support/test_user_context.h"
#include "support/thread_count.h"
#include "support/unknown_post_outcomes.h"
#include "support/unusable_kwk_answers.h"
#include "zududur/cpp/secret_key.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {
namespace {

using testing::FakeHTTPAnswer;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::HeartbeatPump;
using testing::KeyServerTestEnv;
using testing::TestUserContext;
using testing_util::ThrowsInternalError;

using Bytes = std::vector<uint8_t>;

const std::string kName = "JDK1:c9c86909aaa2e9b09b1873b6498b8459931ddbf901ad99e62b7f0d2299802e24";
// The same with ":false:true" added to the hashed text.
const std::string kEphemeralName =
    "JDK1:3043ae71dedf826819fda168ff960b38a77e7707fb596ac7c71b69dcd71d3da9";
constexpr std::array<uint8_t, 32> kZeroSalt{};

// The device-secret cache the creator hands the poster: a plain map.
class MapDeviceSecretStorageCache : public IDeviceSecretStorageCache {
 public:
  using Key = std::tuple<std::string, std::string, bool, bool>;

  void Add(const std::shared_ptr<Context>&, const UserID& uid, const std::string& hardware_id,
           const InitUserPersistentAuthOptions& options, const DeviceKey& device_key,
           const JBDeviceID& device_id) override {
    entries.insert_or_assign(key(uid, hardware_id, options),
                             DeviceSecretStorage(device_key, device_id));
  }
  std::optional<DeviceSecretStorage> Get(const std::shared_ptr<Context>&, const UserID& uid,
                                         const std::string& hardware_id,
                                         const InitUserPersistentAuthOptions& options,
                                         IClock&) override {
    ++gets;
    const auto it = entries.find(key(uid, hardware_id, options));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void Remove(const std::shared_ptr<Context>&, const UserID& uid, const std::string& hardware_id,
              const InitUserPersistentAuthOptions& options) override {
    entries.erase(key(uid, hardware_id, options));
  }

  static Key key(const UserID& uid, const std::string& hardware_id,
                 const InitUserPersistentAuthOptions& options) {
    return {uid, hardware_id, options.is_anonymous, options.is_ephemeral};
  }

  std::map<Key, DeviceSecretStorage> entries;
  int gets = 0;
};

std::string bytes(const auto& array) {
  return std::string(reinterpret_cast<const char*>(array.data()), array.size());
}

SecretKey storeKey(const std::string& kwk) {
  const SecretKeySeedBase seed(reinterpret_cast<const uint8_t*>(kwk.data()), kwk.size());
  return SecretKey(seed.DeriveSecretKey(CtxStrDeriveSecretStoreEncryptionKeyFromKWK, kZeroSalt));
}

InitUserPersistentAuthOptions ephemeral() {
  InitUserPersistentAuthOptions options;
  options.is_ephemeral = true;
  return options;
}

// Another context of u1 on hw (another host object of the user), over the
// same secret store and host queue, with a cache and a poster of its own;
// with `process`, the context of another process of the device, which
// knows nothing of this one's posts.
struct AnotherContext {
  AnotherContext(TestUserContext& user, FakeKeyServer& server,
                 ProcessDevicePosts& process = ProcessDevicePosts::OfThisProcess())
      : env("u1", server), poster(&env.gctx(), cache, process) {
    env.gctx().setHardwareID("hw");
    env.gctx().setManager(&user.manager);
    env.gctx().setClock(&user.clock);
  }

  KeyServerTestEnv env;
  MapDeviceSecretStorageCache cache;
  Phase1DeviceKeyPoster poster;
};

// User u1 on hardware hw, signed in on a fake key server, with a phase-1
// poster over a map cache. The test thread plays the host's main thread.
class Phase1DeviceKeyPosterTest : public ::testing::Test {
 public:
  Phase1DeviceKeyPosterTest() { user.gctx.setHardwareID("hw"); }

  // Runs `work` on a worker thread while pumping the host's Heartbeat, then
  // runs what it queued; its failure is rethrown here.
  void onWorker(const std::function<void()>& work) {
    HeartbeatPump([&] { user.manager.ExecuteQueue(main_ctx, false); }, {&user.clock})
        .RunWhilePumping(work);
  }
  void ensure(DeviceKeyProvider& provider, const InitUserPersistentAuthOptions& options = {}) {
    onWorker([&] { poster.EnsureDeviceKey(user.ctx, provider, options); });
  }
  std::optional<raradiver::v1::PostDeviceKeyRequest> lastPost() const {
    const auto posts = server.PostedDeviceKeys();
    if (posts.empty()) return std::nullopt;
    return posts.back();
  }
  // What the host holds under the library's name (development key servers
  // get names of their own).
  std::optional<Bytes> stored(const std::string& name) {
    return user.store.Value(get_ss_key_with_prefix(name, env.client().IsDev()));
  }
  void store(const std::string& name, const Bytes& value) {
    user.store.Set(get_ss_key_with_prefix(name, env.client().IsDev()), value);
  }
  // The stored value under the KWK the server holds for u1 / hw.
  DeviceKey storedKey() {
    const auto record = server.DeviceKeyRecord("u1", "hw");
    EXPECT_TRUE(record.has_value());
    const Bytes plaintext = storeKey(record->kwk)
                                .DecryptWithBoundKey(CtxStrSecretStoreEncrypt, kZeroSalt,
                                                     stored(kName).value_or(Bytes()));
    return DeviceKey::Parse(plaintext);
  }
  // Every line logged so far, joined.
  std::string allLogs() const {
    std::string all;
    for (const auto& entry : user.logger.entries()) all += entry.line + "\n";
    return all;
  }
  void expectNotLogged(const std::string& secret) const {
    testing::ExpectNotLogged(allLogs(), secret);
  }

  // A writer of the record `name` stores and serves one anew, on another
  // worker.
  using Writer = std::function<void(DeviceKeyProvider&, const InitUserPersistentAuthOptions&)>;
  // A sign-out, then a post the key server refuses; between the refusal and
  // the queueing of its record's deletion, `write`. The key served is the one
  // the server took, the record the deletion spares is the later one, and
  // the next call serves it (`other` is the writer's cache, if its own).
  void RefuseAPostWhileAnotherWrites(bool guest, const Writer& write,
                                     MapDeviceSecretStorageCache* other = nullptr) {
    const InitUserPersistentAuthOptions options =
        guest ? ephemeral() : InitUserPersistentAuthOptions{};
    const std::string& name = guest ? kEphemeralName : kName;
    user.gctx.setInitAuthOptions(options);
    onWorker([&] { poster.ClearDeviceKeyLocal(user.ctx, provider); });
    server.FailRequests("deviceKey", FakeKeyServer::Error(404, 9, "refused"));
    std::optional<DeviceKey> stored_anew;
    user.logger.ActAtLine("its record goes", [&] {
      server.RestoreAnswers("deviceKey");
      DeviceKeyProvider again{nullptr};
      // Another worker: the refused post's is still inside its failure.
      std::thread([&] { write(again, options); }).join();
      stored_anew = again.GetDeviceKey();
    });
    EXPECT_THROW(ensure(provider, options), HTTPResponseException);
    ASSERT_TRUE(stored_anew.has_value()) << "the refusal did not reach the deletion";
    const auto posted = lastPost();
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->device_key().key(), bytes(stored_anew->PublicSigningKey()))
        << "the other writer served a key the server refused";
    const std::optional<Bytes> kept = stored(name);
    EXPECT_TRUE(kept.has_value()) << "the refused post's deletion took the record stored after it";
    if (kept) {
      const DeviceKey held = guest ? DeviceKey::Parse(*kept) : storedKey();
      EXPECT_EQ(held.Serialize(), stored_anew->Serialize());
    }
    provider.SetDeviceKey(nullptr);
    cache.entries.clear();
    if (other != nullptr) other->entries.clear();
    ensure(provider, options);
    EXPECT_EQ(provider.GetDeviceKey().Serialize(), stored_anew->Serialize());
    server.RestoreAnswers("deviceKey");
  }
  // The poster itself signs out and posts anew.
  void RefuseAPostThenPostAgainAfterAClear(bool guest) {
    RefuseAPostWhileAnotherWrites(
        guest, [&](DeviceKeyProvider& again, const InitUserPersistentAuthOptions& options) {
          poster.ClearDeviceKeyLocal(main_ctx, provider);
          poster.EnsureDeviceKey(user.ctx, again, options);
        });
  }

  TestUserContext user{"u1"};
  FakeKeyServer server;
  KeyServerTestEnv env{user, server, DeviceKey::KeyGen()};
  std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
  MapDeviceSecretStorageCache cache;
  Phase1DeviceKeyPoster poster{&user.gctx, cache};
  DeviceKeyProvider provider{nullptr};
};

TEST_F(Phase1DeviceKeyPosterTest, FirstKeyIsStoredPostedAndLoadedBackByAnotherContext) {
  ensure(provider);
  const DeviceKey key = provider.GetDeviceKey();
  EXPECT_EQ(storedKey().Serialize(), key.Serialize());
  const auto post = lastPost();
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->device_id().device_id(), "hw");
  EXPECT_EQ(post->device_key().key(), bytes(key.PublicSigningKey()));
  EXPECT_FALSE(post->is_ephemeral());
  EXPECT_EQ(post->client_time().time(), user.clock.UTCnow());
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.entries.begin()->first,
            MapDeviceSecretStorageCache::Key("u1", "hw", false, false));
  EXPECT_EQ(cache.entries.begin()->second.get_device_id(), JBDeviceID());

  // Another context of the same user, with an empty cache.
  AnotherContext second(user, server);
  DeviceKeyProvider second_provider(nullptr);
  onWorker([&] { second.poster.EnsureDeviceKey(user.ctx, second_provider, {}); });
  EXPECT_EQ(second_provider.GetDeviceKey().Serialize(), key.Serialize());
  EXPECT_EQ(server.PostedDeviceKeys().size(), 1u);

  for (const std::string& secret : testing::DeviceKeySecrets(key)) expectNotLogged(secret);
  expectNotLogged(server.DeviceKeyRecord("u1", "hw")->kwk);
}

TEST_F(Phase1DeviceKeyPosterTest, EphemeralKeyIsKeptInTheClearUnderTheFlaggedName) {
  ensure(provider, ephemeral());
  const DeviceKey key = provider.GetDeviceKey();
  EXPECT_EQ(stored(kEphemeralName), key.Serialize());
  EXPECT_FALSE(stored(kName).has_value());
  ASSERT_TRUE(lastPost().has_value());
  EXPECT_TRUE(lastPost()->is_ephemeral());

  // Loaded back without the key server.
  DeviceKeyProvider again(nullptr);
  cache.entries.clear();
  const std::size_t requests = server.Requests().size();
  ensure(again, ephemeral());
  EXPECT_EQ(again.GetDeviceKey().Serialize(), key.Serialize());
  EXPECT_EQ(server.Requests().size(), requests);

  // Clearing deletes the entry written for that user.
  user.gctx.setInitAuthOptions(ephemeral());
  onWorker([&] { poster.ClearDeviceKeyLocal(user.ctx, again); });
  EXPECT_FALSE(stored(kEphemeralName).has_value());
  EXPECT_FALSE(again.HasDeviceKey());
  EXPECT_TRUE(cache.entries.empty());
}

// A sign-out once the host shut the queue down: the deletion is refused,
// yet the key still leaves the poster and its cache, and a notice behind the
// deletion is handed back to run failing rather than kept for nothing.
TEST_F(Phase1DeviceKeyPosterTest, ASignOutAfterTheQueueShutDownStillForgetsTheKey) {
  ensure(provider);
  ASSERT_TRUE(stored(kName).has_value());
  user.manager.Shutdown(main_ctx);

  std::shared_ptr<AwaitedDeletions> deletions;
  ASSERT_NO_THROW(deletions = poster.ClearDeviceKeyLocal(main_ctx, provider));
  EXPECT_FALSE(provider.HasDeviceKey());
  EXPECT_TRUE(cache.entries.empty()) << "the signed-out key is still cached";
  ASSERT_NE(deletions, nullptr);
  EXPECT_NE(deletions->Behind(std::make_unique<SecretStoreDeleteTask>("notice")), nullptr)
      << "the notice waits behind a deletion that will never run";
}

TEST_F(Phase1DeviceKeyPosterTest, AHeldOrCachedKeyNeedsNeitherStoreNorServer) {
  ensure(provider);
  const DeviceKey key = provider.GetDeviceKey();
  const std::size_t requests = server.Requests().size();
  const std::size_t store_calls = user.store.calls();

  ensure(provider);
  EXPECT_EQ(cache.gets, 1);

  DeviceKeyProvider fresh(nullptr);
  ensure(fresh);
  EXPECT_EQ(fresh.GetDeviceKey().Serialize(), key.Serialize());
  EXPECT_EQ(server.Requests().size(), requests);
  EXPECT_EQ(user.store.calls(), store_calls);
}

// Each way the stored key cannot be read, and what becomes of it.
TEST_F(Phase1DeviceKeyPosterTest, UnreadableStoredKeysAreReplacedOrFailAsTheyShould) {
  struct Row {
    std::string name;
    std::function<void(Phase1DeviceKeyPosterTest&)> spoil;
    bool replaced;  // false: EnsureDeviceKey fails and the entry stays
    std::string logged;
  };
  std::vector<Row> rows = {
      {"no KWK on the server",
       [](auto& t) { t.server.FailRequests("kwk", FakeKeyServer::Error(404, 5, "KWK not found")); },
       true, "KWK is not found, will make new device key: "},
      {"a foreign KWK",
       [](auto& t) { t.server.SetKeyWrappingKey("u1", "hw", std::string(32, 'f')); }, true,
       "failed to decrypt device key, will make a new one: "},
      {"the old format",
       [](auto& t) {
         client::DeviceKey record;
         const Bytes current = t.provider.GetDeviceKey().Serialize();
         ASSERT_TRUE(record.ParseFromArray(current.data(), static_cast<int>(current.size())));
         record.clear_encryption_private_key();
         const std::string old = record.SerializeAsString();
         t.store(kName, storeKey(t.server.DeviceKeyRecord("u1", "hw")->kwk)
                            .EncryptWithBoundKey(CtxStrSecretStoreEncrypt, kZeroSalt,
                                                 Bytes(old.begin(), old.end())));
       },
       true, "Discarding old device key"},
  };
  // Whatever else the server answers, the key it holds may still open the
  // entry: the call fails and the entry stays.
  for (const testing::UnusableKWKAnswer& unusable : testing::UnusableKWKAnswers()) {
    rows.push_back({unusable.name,
                    [answer = unusable.answer](auto& t) { t.server.FailRequests("kwk", answer); },
                    false, ""});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Phase1DeviceKeyPosterTest& t = *this;
    t.server.RestoreAnswers("kwk");
    t.provider.SetDeviceKey(nullptr);
    t.cache.entries.clear();
    t.user.store.Delete(get_ss_key_with_prefix(kName, t.env.client().IsDev()));
    ensure(t.provider);
    row.spoil(t);
    const Bytes before = t.stored(kName).value_or(Bytes());
    const std::size_t posts = t.server.PostedDeviceKeys().size();
    t.provider.SetDeviceKey(nullptr);
    t.cache.entries.clear();
    if (row.replaced) {
      ensure(t.provider);
      EXPECT_EQ(t.server.PostedDeviceKeys().size(), posts + 1);
      EXPECT_NE(t.stored(kName), before);
      t.server.RestoreAnswers("kwk");
      EXPECT_EQ(storedKey().Serialize(), t.provider.GetDeviceKey().Serialize());
      EXPECT_THAT(allLogs(), HasSubstr(row.logged));
    } else {
      EXPECT_ANY_THROW(ensure(t.provider));
      EXPECT_FALSE(t.provider.HasDeviceKey());
      EXPECT_TRUE(t.cache.entries.empty());
      EXPECT_EQ(t.server.PostedDeviceKeys().size(), posts);
      EXPECT_EQ(t.stored(kName), before);
    }
  }
}

TEST_F(Phase1DeviceKeyPosterTest, ACancelledKWKFetchLeavesTheStoredKeyReadable) {
  ensure(provider);
  const DeviceKey key = provider.GetDeviceKey();
  const Bytes before = stored(kName).value();
  provider.SetDeviceKey(nullptr);
  cache.entries.clear();

  server.CancelRequests("kwk", user.ctx);
  EXPECT_THROW(ensure(provider), ContextCanceledException);
  EXPECT_EQ(stored(kName), before);
  EXPECT_EQ(server.PostedDeviceKeys().size(), 1u);
  EXPECT_FALSE(provider.HasDeviceKey());
  EXPECT_TRUE(cache.entries.empty());

  server.RestoreAnswers("kwk");
  user.ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  ensure(provider);
  EXPECT_EQ(provider.GetDeviceKey().Serialize(), key.Serialize());
}

TEST_F(Phase1DeviceKeyPosterTest, AFailedPostQueuesTheDeletionAfterTheWrite) {
  server.FailRequests("deviceKey", FakeKeyServer::Error(404, 9, "refused"));
  EXPECT_THROW(ensure(provider), HTTPResponseException);
  EXPECT_FALSE(stored(kName).has_value());
  EXPECT_FALSE(provider.HasDeviceKey());
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_THAT(allLogs(), HasSubstr("failed to post device key: "));

  // An ephemeral user's key, in the clear, goes too: the next call makes and
  // posts a device rather than serve the one the server never took.
  EXPECT_THROW(ensure(provider, ephemeral()), HTTPResponseException);
  EXPECT_FALSE(stored(kEphemeralName).has_value());
  server.RestoreAnswers("deviceKey");
  ensure(provider, ephemeral());
  EXPECT_EQ(server.PostedDeviceKeys().size(), 1u);
}

// Another writer of the record between the refusal of a post and the run
// of its record's deletion: the poster after a sign-out, or the poster of
// another context of the user (another host object), loading meanwhile or
// after its own sign-out. The deletion takes
// the refused record only, and the key served from the record, then and on
// the next call, is the one the server took.
TEST_F(Phase1DeviceKeyPosterTest, ARefusedPostsDeletionSparesARecordAnotherWriterStoredMeanwhile) {
  AnotherContext second(user, server);
  const struct {
    const char* name;
    Writer write;
  } writers[] = {
      {"ThePosterAfterItsSignOut",
       [&](DeviceKeyProvider& again, const InitUserPersistentAuthOptions& options) {
         poster.ClearDeviceKeyLocal(main_ctx, provider);
         poster.EnsureDeviceKey(user.ctx, again, options);
       }},
      {"AnotherContextMeanwhile",
       [&](DeviceKeyProvider& again, const InitUserPersistentAuthOptions& options) {
         second.env.gctx().setInitAuthOptions(options);
         second.poster.EnsureDeviceKey(user.ctx, again, options);
       }},
      {"AnotherContextAfterItsSignOut",
       [&](DeviceKeyProvider& again, const InitUserPersistentAuthOptions& options) {
         second.env.gctx().setInitAuthOptions(options);
         second.poster.ClearDeviceKeyLocal(main_ctx, again);
         second.poster.EnsureDeviceKey(user.ctx, again, options);
       }},
  };
  for (const auto& writer : writers) {
    for (const bool guest : {false, true}) {
      SCOPED_TRACE(std::string(writer.name) + (guest ? "/AGuest" : "/APersistentUser"));
      RefuseAPostWhileAnotherWrites(guest, writer.write, &second.cache);
    }
  }
}

// Rounds of a refused post, then a sign-out and a new post before its
// record's deletion, N then 4N, each costing the key server what the first
// did and leaving the host's store, the cache, the tasks held after their
// run and the threads where the first round left them: nothing of an
// earlier round's refusal is left to run or to hold.
TEST_F(Phase1DeviceKeyPosterTest, RoundsOfRefusedPostsAndClearsComeBackToTheFirstRound) {
  for (const bool guest : {false, true}) {
    SCOPED_TRACE(guest ? "AGuest" : "APersistentUser");
    std::optional<std::size_t> first_cost;
    const auto round = [&](std::size_t) {
      const std::size_t requests = server.Requests().size();
      RefuseAPostThenPostAgainAfterAClear(guest);
      const std::size_t cost = server.Requests().size() - requests;
      if (!first_cost) first_cost = cost;
      EXPECT_EQ(cost, *first_cost);
    };
    round(0);
    const std::size_t keys = user.store.Keys().size();
    const std::size_t entries = cache.entries.size();
    const std::size_t delayed = user.manager.NumDelayedTasks();
    const std::size_t threads = testing::ThreadCount();
    testing::RunNThen4NRounds(3, round, [&](std::size_t) {
      EXPECT_EQ(user.store.Keys().size(), keys);
      EXPECT_EQ(cache.entries.size(), entries);
      EXPECT_LE(user.manager.NumDelayedTasks(), delayed);
      EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
    });
  }
}

// A guest's post whose outcome is unknown, as the server may have taken it,
// keeps its key, in the clear: the next call posts that key again rather
// than make another. (A persistent key opens only under the KWK the server
// holds for it, so it is served only once its post was taken.)
class Phase1UnknownPostOutcomeTest
    : public Phase1DeviceKeyPosterTest,
      public ::testing::WithParamInterface<testing::UnknownPostOutcome> {};

// The next call is this poster's, or that of another context of the user
// (another host object), which reads the same record.
TEST_P(Phase1UnknownPostOutcomeTest, TheNextCallPostsTheGuestsKeyAgain) {
  AnotherContext second(user, server);
  for (const bool another : {false, true}) {
    SCOPED_TRACE(another ? "AnotherContext" : "ThePoster");
    server.FailRequests("deviceKey", GetParam().answer);
    EXPECT_ANY_THROW(ensure(provider, ephemeral()));
    EXPECT_FALSE(provider.HasDeviceKey());
    const std::optional<Bytes> kept = stored(kEphemeralName);
    ASSERT_TRUE(kept.has_value()) << "the key of a post that may have landed went";

    server.RestoreAnswers("deviceKey");
    const std::size_t posted = server.PostedDeviceKeys().size();
    DeviceKeyProvider next{nullptr};
    onWorker(
        [&] { (another ? second.poster : poster).EnsureDeviceKey(user.ctx, next, ephemeral()); });
    EXPECT_EQ(next.GetDeviceKey().Serialize(), *kept);
    ASSERT_EQ(server.PostedDeviceKeys().size(), posted + 1) << "the key was not posted again";
    EXPECT_EQ(lastPost()->device_key().key(), bytes(next.GetDeviceKey().PublicSigningKey()))
        << "a post whose outcome was unknown gave way to another key";
    user.gctx.setInitAuthOptions(ephemeral());
    onWorker([&] { poster.ClearDeviceKeyLocal(user.ctx, provider); });
    second.cache.entries.clear();
  }
}

// A clear takes the key and what its post left unsettled: a key stored
// later under the same name, by another instance of the device, is posted
// as itself, not settled as though it were the cleared one.
TEST_P(Phase1UnknownPostOutcomeTest, AClearedKeyTakesItsUnsettledPostWithIt) {
  server.FailRequests("deviceKey", GetParam().answer);
  EXPECT_ANY_THROW(ensure(provider, ephemeral()));
  server.RestoreAnswers("deviceKey");
  user.gctx.setInitAuthOptions(ephemeral());
  onWorker([&] { poster.ClearDeviceKeyLocal(user.ctx, provider); });
  ASSERT_FALSE(stored(kEphemeralName).has_value());

  const DeviceKey other = DeviceKey::KeyGen();
  store(kEphemeralName, other.Serialize());
  const std::size_t posted = server.PostedDeviceKeys().size();
  ensure(provider, ephemeral());
  EXPECT_EQ(provider.GetDeviceKey().Serialize(), other.Serialize());
  ASSERT_EQ(server.PostedDeviceKeys().size(), posted + 1);
  EXPECT_EQ(lastPost()->device_key().key(), bytes(other.PublicSigningKey()))
      << "the cleared key's unsettled post was taken for the next key under its name";
}

// A sign-out while the guest's key is posted again: the key goes out with
// its entry and is served to nobody.
TEST_P(Phase1UnknownPostOutcomeTest, ASignOutWhileTheKeyIsPostedAgainServesNothing) {
  server.FailRequests("deviceKey", GetParam().answer);
  EXPECT_ANY_THROW(ensure(provider, ephemeral()));
  server.RestoreAnswers("deviceKey");
  user.gctx.setInitAuthOptions(ephemeral());
  server.AfterAnswering("deviceKey", [&] { poster.ClearDeviceKeyLocal(main_ctx, provider); });
  EXPECT_ANY_THROW(ensure(provider, ephemeral())) << "a key was served from a cleared entry";
  EXPECT_FALSE(provider.HasDeviceKey());
  EXPECT_FALSE(stored(kEphemeralName).has_value());
}

INSTANTIATE_TEST_SUITE_P(EachAnswer, Phase1UnknownPostOutcomeTest,
                         ::testing::ValuesIn(testing::UnknownPostOutcomes()),
                         [](const auto& info) { return std::string(info.param.name); });

// A clear (a sign-out) while the device key is posted, the post reaching
// the key server: nobody here holds the key once the post settles, nor a
// record to revoke it by later, so the device the server may hold (the
// post landed, or its answer was lost) is revoked with the key, signed by
// it; a refused post leaves nothing to revoke. The revocation's own failure
// is the call's failure, never reported as done.
struct ClearDuringPost {
  const char* name;
  // How the post ends once the clear came: taken and answered, taken with
  // its answer lost, or refused.
  enum class Post { kAnswered, kAnswerLost, kRefused } post;
  // How the key server answers the revocation: none when it takes it.
  std::optional<FakeHTTPAnswer> revocation;
};

void PrintTo(const ClearDuringPost& row, std::ostream* os) { *os << row.name; }

class Phase1ClearDuringPostTest : public Phase1DeviceKeyPosterTest,
                                  public ::testing::WithParamInterface<ClearDuringPost> {};

TEST_P(Phase1ClearDuringPostTest, RevokesTheDeviceTheServerMayHoldOrFails) {
  const ClearDuringPost& row = GetParam();
  using Post = ClearDuringPost::Post;
  if (row.post == Post::kRefused) {
    server.RefuseSignedInDeviceKeyPosts(FakeKeyServer::Error(404, 9, "refused"));
  }
  if (row.post == Post::kAnswerLost) {
    server.LoseNextAnswer("deviceKey", FakeHTTPAnswer::TransportError("connection reset"));
  }
  if (row.revocation) server.FailRequests("revokeDeviceKey", *row.revocation);
  server.AfterAnswering("deviceKey", [&] { poster.ClearDeviceKeyLocal(main_ctx, provider); });

  const bool revoked = row.post != Post::kRefused;
  std::exception_ptr failure;
  try {
    ensure(provider);
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure) << "a key was served from a cleared entry";
  if (revoked && row.revocation) {
    EXPECT_THAT([&] { std::rethrow_exception(failure); },
                ThrowsInternalError<ClientException>(1, 200, HasSubstr("revocation failed")))
        << "a revocation that failed was not reported";
  }
  EXPECT_FALSE(provider.HasDeviceKey());
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_FALSE(stored(kName).has_value());

  const auto posts = server.PostedDeviceKeys();
  ASSERT_FALSE(posts.empty());
  const auto revocations = server.RevokedDeviceKeys();
  if (!revoked) {
    EXPECT_TRUE(revocations.empty()) << "a refused post's device was revoked";
    return;
  }
  if (row.revocation) {
    const auto requests = server.Requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& request) {
      return request.path == "revokeDeviceKey";
    })) << "the cleared device's post was not revoked";
    EXPECT_TRUE(server.DeviceKeyRecord("u1", "hw").has_value());
    return;
  }
  ASSERT_EQ(revocations.size(), 1u) << "the cleared device's post was not revoked";
  EXPECT_EQ(revocations[0].device_key_to_revoke().key(), posts.back().device_key().key());
  EXPECT_TRUE(testing::RevocationSignedByItsKey(revocations[0]))
      << "the revocation is not signed by the key it revokes";
  EXPECT_FALSE(server.DeviceKeyRecord("u1", "hw").has_value())
      << "the key server holds a device nobody here holds the key of";
}

INSTANTIATE_TEST_SUITE_P(
    Each, Phase1ClearDuringPostTest,
    ::testing::Values(
        ClearDuringPost{"Answered", ClearDuringPost::Post::kAnswered, std::nullopt},
        ClearDuringPost{"AnswerLost", ClearDuringPost::Post::kAnswerLost, std::nullopt},
        ClearDuringPost{"Refused", ClearDuringPost::Post::kRefused, std::nullopt},
        ClearDuringPost{"AnsweredRevocationRefused", ClearDuringPost::Post::kAnswered,
                        FakeKeyServer::Error(404, 9, "no such device")},
        ClearDuringPost{"AnswerLostRevocationFailed", ClearDuringPost::Post::kAnswerLost,
                        FakeHTTPAnswer::TransportError("connection reset")}),
    [](const auto& info) { return std::string(info.param.name); });

// A guest's record that another process stored (in the clear, so nothing in
// it shows the server took it) is served only once the server holds its key:
// the other process's post may never have landed, or a later post of
// another key may have replaced it at the server.
struct AtTheServer {
  const char* name;
  // Whether the server holds a key for hw before the record is read, and
  // whether that key is the record's.
  bool holds;
  bool the_records;
};

void PrintTo(const AtTheServer& at, std::ostream* os) { *os << at.name; }

class Phase1GuestRecordOfAnotherProcessTest : public Phase1DeviceKeyPosterTest,
                                              public ::testing::WithParamInterface<AtTheServer> {};

TEST_P(Phase1GuestRecordOfAnotherProcessTest, IsServedOnlyOnceTheServerHoldsItsKey) {
  const AtTheServer& at = GetParam();
  user.gctx.setInitAuthOptions(ephemeral());
  DeviceKey record = DeviceKey::KeyGen();
  if (at.holds) {
    ensure(provider, ephemeral());
    if (at.the_records) record = provider.GetDeviceKey();
    onWorker([&] { poster.ClearDeviceKeyLocal(user.ctx, provider); });
  }
  ASSERT_EQ(server.DeviceKeyRecord("u1", "hw").has_value(), at.holds);
  store(kEphemeralName, record.Serialize());

  DeviceKeyProvider next{nullptr};
  onWorker([&] { poster.EnsureDeviceKey(user.ctx, next, ephemeral()); });
  ASSERT_TRUE(next.HasDeviceKey());
  EXPECT_EQ(next.GetDeviceKey().Serialize(), record.Serialize());
  const auto held = server.DeviceKeyRecord("u1", "hw");
  ASSERT_TRUE(held.has_value()) << "a guest's key the server never took was served";
  EXPECT_EQ(held->key, bytes(next.GetDeviceKey().PublicSigningKey()))
      << "a guest's key was served while the server held another";
}

INSTANTIATE_TEST_SUITE_P(Each, Phase1GuestRecordOfAnotherProcessTest,
                         ::testing::Values(AtTheServer{"Nothing", false, false},
                                           AtTheServer{"AnotherKey", true, false},
                                           AtTheServer{"TheRecordsKey", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A post of this process reaches the server only after another process of
// the device signed out, then stored and posted a newer key: this process
// posts again a guest's record the other one stored, or posts a key of its
// own. The two processes then serve the key the server holds, not one each.
struct LateAgainstANewerKey {
  const char* name;
  bool guest;
  // Whether the other process stored the record this one reads and posts
  // again; else this one finds none and makes its own.
  bool reposted;
};

void PrintTo(const LateAgainstANewerKey& late, std::ostream* os) { *os << late.name; }

class Phase1PostLandingAfterAnotherProcessesTest
    : public Phase1DeviceKeyPosterTest,
      public ::testing::WithParamInterface<LateAgainstANewerKey> {};

TEST_P(Phase1PostLandingAfterAnotherProcessesTest, LeavesBothServingTheKeyTheServerHolds) {
  const LateAgainstANewerKey& late = GetParam();
  const InitUserPersistentAuthOptions options =
      late.guest ? ephemeral() : InitUserPersistentAuthOptions{};
  ProcessDevicePosts elsewhere;
  AnotherContext other(user, server, elsewhere);
  user.gctx.setInitAuthOptions(options);
  other.env.gctx().setInitAuthOptions(options);
  const auto run = [&](Phase1DeviceKeyPoster& on, DeviceKeyProvider& target) {
    onWorker([&] { on.EnsureDeviceKey(user.ctx, target, options); });
  };
  DeviceKeyProvider first{nullptr};
  std::optional<Bytes> older;
  if (late.reposted) {
    run(other.poster, first);
    older = first.GetDeviceKey().Serialize();
  }

  DeviceKeyProvider newer{nullptr};
  server.BeforeAnswering("deviceKey", [&] {
    // Another worker: this process's post waits inside the server.
    std::thread([&] {
      other.poster.ClearDeviceKeyLocal(main_ctx, first);
      other.poster.EnsureDeviceKey(user.ctx, newer, options);
    }).join();
  });
  DeviceKeyProvider here{nullptr};
  run(poster, here);
  ASSERT_TRUE(newer.HasDeviceKey()) << "the other process posted no newer key";
  const std::string newest = bytes(newer.GetDeviceKey().PublicSigningKey());
  const auto posts = server.PostedDeviceKeys();
  ASSERT_TRUE(std::any_of(posts.begin(), posts.end(), [&](const auto& post) {
    return post.device_key().key() != newest;
  })) << "nothing but the newer key was posted";
  if (older) {
    ASSERT_NE(newer.GetDeviceKey().Serialize(), *older);
  }

  // The other process's next load, from its record.
  other.cache.entries.clear();
  DeviceKeyProvider again{nullptr};
  run(other.poster, again);
  const auto held = server.DeviceKeyRecord("u1", "hw");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->key, bytes(here.GetDeviceKey().PublicSigningKey()))
      << "this process serves a key the server does not hold";
  EXPECT_EQ(held->key, bytes(again.GetDeviceKey().PublicSigningKey()))
      << "the other process serves a key the server does not hold";
}

INSTANTIATE_TEST_SUITE_P(
    Each, Phase1PostLandingAfterAnotherProcessesTest,
    ::testing::Values(LateAgainstANewerKey{"AGuestRecordPostedAgain", true, true},
                      LateAgainstANewerKey{"AGuestsNewKey", true, false},
                      LateAgainstANewerKey{"APersistentUsersNewKey", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A sign-out just before a load installs the key it found counts as coming
// after the load, which installs nothing and says so.
TEST_F(Phase1DeviceKeyPosterTest, ASignOutDuringALoadLeavesNoKeyInstalled) {
  struct Load {
    const char* name;
    // What the load finds: the provider emptied alone, or the cache too.
    bool cached;
    // The line the load logs just before the sign-out.
    const char* at_line;
  };
  for (const Load& load : {Load{"FromTheCache", true, "hit global device key cache"},
                           Load{"FromTheStoredKey", false, "loaded device key successfully"}}) {
    SCOPED_TRACE(load.name);
    onWorker([&] { poster.ClearDeviceKeyLocal(user.ctx, provider); });
    ensure(provider);
    provider.SetDeviceKey(nullptr);
    if (!load.cached) cache.entries.clear();
    user.logger.ActAtLine(load.at_line, [&] { poster.ClearDeviceKeyLocal(main_ctx, provider); });
    EXPECT_ANY_THROW(ensure(provider)) << "a key was served from a cleared entry";
    EXPECT_FALSE(provider.HasDeviceKey());
    EXPECT_TRUE(cache.entries.empty());
    EXPECT_FALSE(stored(kName).has_value());
  }
}

TEST_F(Phase1DeviceKeyPosterTest, RefusalsOfTheWrongThreadNoClientAndRotation) {
  EXPECT_THAT(
      [&] { poster.EnsureDeviceKey(main_ctx, provider, {}); },
      ThrowsInternalError<InternalError>(1, 65, HasSubstr("must be called from a worker thread")));
  EXPECT_THAT(
      [&] { poster.RotateDeviceKey(user.ctx, provider); },
      ThrowsInternalError<ClientException>(1, 130, HasSubstr("RotateDeviceKey not implemented")));
  user.gctx.setJBClient(nullptr);
  EXPECT_THAT([&] { ensure(provider); },
              ThrowsInternalError<ClientException>(
                  1, 63, HasSubstr("InitUserPersistentAuth must be called first")));
  EXPECT_FALSE(provider.HasDeviceKey());
  EXPECT_EQ(user.store.size(), 0u);
}

// Over the host's memory store: a value there that does not parse fails
// EnsureDeviceKey before anything is made, stored or posted, and a key
// made once is found there by a fresh provider.
TEST_F(Phase1DeviceKeyPosterTest, TheHostsMemoryStoreServesAndCanSpoilTheCache) {
  testing::RecordingMemoryStore memory;
  JexoAppAdapter adapter(nullptr, &memory);
  MemoryStoreDeviceSecretStorageCache host_cache(&adapter);
  Phase1DeviceKeyPoster host_poster(&user.gctx, host_cache);
  const auto run = [&](DeviceKeyProvider& target) {
    HeartbeatPump([&] {
      adapter.Pump(main_ctx);
      user.manager.ExecuteQueue(main_ctx, false);
    }).RunWhilePumping([&] { host_poster.EnsureDeviceKey(user.ctx, target, {}); });
  };

  memory.SetMemoryKV("dkc_u1_hw_false_false", {0xff, 0xff, 0xff});
  EXPECT_THAT([&] { run(provider); },
              ThrowsInternalError<ProtobufParseException>(
                  6001, 2, "parsing message error: client.DeviceSecretStorage"));
  EXPECT_FALSE(provider.HasDeviceKey());
  EXPECT_FALSE(stored(kName).has_value());
  EXPECT_TRUE(server.PostedDeviceKeys().empty());

  memory.DeleteMemoryKV("dkc_u1_hw_false_false");
  run(provider);
  ASSERT_TRUE(memory.Value("dkc_u1_hw_false_false").has_value());
  const std::size_t requests = server.Requests().size();
  DeviceKeyProvider fresh(nullptr);
  run(fresh);
  EXPECT_EQ(fresh.GetDeviceKey().Serialize(), provider.GetDeviceKey().Serialize());
  EXPECT_EQ(server.Requests().size(), requests);
}

// The poster's wait for the host's memory store runs on its user's clock,
// the one set last, whichever clock the adapter's owner started on: a host
// that never answers holds it until that clock passes the limit.
TEST_F(Phase1DeviceKeyPosterTest, AWaitForTheHostsMemoryStoreRunsOnTheUsersClockSetLast) {
  testing::RecordingMemoryStore memory;
  testing::CountingJexoAppAdapter adapter(nullptr, &memory);
  MemoryStoreDeviceSecretStorageCache host_cache(&adapter);
  Phase1DeviceKeyPoster host_poster(&user.gctx, host_cache);
  testing::ManualClock later;
  user.gctx.setClock(&later);
  std::size_t queued = 0;
  testing::ExpectWorkPausesOn(
      later, {JexoAppAdapter::kEventTimeoutJA}, [&] { return queued += adapter.TakeQueued(); },
      [&] {
        EXPECT_THAT([&] { host_poster.EnsureDeviceKey(user.ctx, provider, {}); },
                    ThrowsInternalError<InternalError>(1, 111, "MemoryStoreGet timed out"));
      });
  EXPECT_FALSE(provider.HasDeviceKey());
  EXPECT_TRUE(server.PostedDeviceKeys().empty());
}

}  // namespace
}  // namespace jexobase
