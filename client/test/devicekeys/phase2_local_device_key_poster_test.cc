#include "devicekeys/phase2_local_device_key_poster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <gsl/util>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/device_key.pb.h"
#include "client/identity_announcement.pb.h"
#include "client/meeting.pb.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/outside_wait.h"
#include "core/protocol_constants.h"
#include "core/raradiver_error_code.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/device_key_sealing.h"
#include "devicekeys/local_device_secret_storage_cache.h"
#include "devicekeys/settled_key_load.h"
#include "devicekeys/unconfirmed_device_posts.h"
#include "runtime/db/conn.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "sigchain/user.h"
#include "support/canceling_watcher.h"
#include "support/database_file_that_does_not_read.h"
#include "support/device_key_service_run.h"
#include "support/device_process.h"
#include "support/failing_writes_vfs.h"
#include "support/fake_chain_storage.h"
#include "support/fake_device_keys.h"
#include "support/fake_key_server.h"
#include "support/heartbeat_pump.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/locked_database_file.h"
#include "support/long_run_rounds.h"
#include "support/patience.h"
#include "support/recorded_device_keys.h"
#include "support/recording_secret_store.h"
#include "support/refused_rekey.h"
#include "support/stepped_busy_clock.h"
#include "support/thread_count.h"
#include "support/unknown_post_outcomes.h"
#include "support/unusable_kwk_answers.h"
#include "util/secret_store_keys.h"

namespace jexobase {
namespace {

using testing::DeviceKeyServiceRun;
using ::testing::ElementsAre;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::InMemorySecretStore;
using testing::KeyServerTestEnv;
using ::testing::Not;
using testing::TempDir;
using testing_util::ThrowsInternalError;

using Bytes = std::vector<uint8_t>;
using Record = client::DeviceSecretStorageEncrypted;

const std::string kUid = "u1";
// SHA-256 of "u1:hwid-p2".
const std::string kPhase2Name =
    "JDK2:31aaad68b54e0eadaf8ad3ec1c863b2185ead36c9073dc84bd865aaa40dd414f";
const std::string kHardwareID = KeyServerTestEnv::kHardwareID;

InitUserPersistentAuthOptions ephemeral() {
  InitUserPersistentAuthOptions options;
  options.is_ephemeral = true;
  return options;
}

// The phase-2 entry's name for a guest.
std::string guestName() {
  return getSecretStoreKeyForDeviceKey(UserID(kUid), kFixedPhase2HardwareID, ephemeral());
}

std::string legacyName() { return getSecretStoreKeyForDeviceKey(UserID(kUid), kHardwareID, {}); }

bool sameKey(const DeviceKey& a, const DeviceKey& b) { return a.Serialize() == b.Serialize(); }

class Phase2LocalDeviceKeyPosterTest : public ::testing::Test {
 public:
  std::unique_ptr<DeviceKeyServiceRun> NewRun() {
    return std::make_unique<DeviceKeyServiceRun>(kUid, server, host_store, dir.str());
  }
  // What the host holds under the library's name (development key servers
  // get names of their own).
  std::optional<Bytes> Stored(const std::string& name) const {
    return host_store.Value(get_ss_key_with_prefix(name, run->env.client().IsDev()));
  }
  void Store(const std::string& name, const Bytes& value) {
    host_store.Set(get_ss_key_with_prefix(name, run->env.client().IsDev()), value);
  }
  Record StoredRecord(const std::string& name = kPhase2Name) const {
    Record record;
    const Bytes bytes = Stored(name).value_or(Bytes());
    EXPECT_TRUE(record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    return record;
  }
  // A stored ciphertext opened under the KWK the server holds for the
  // device id.
  DeviceKey Open(const std::string& sealed, const JBDeviceID& device_id) const {
    const auto held = server.DeviceKeyRecord(kUid, device_id.ToHexString());
    EXPECT_TRUE(held.has_value());
    const std::string kwk = held ? held->kwk : std::string(32, '\0');
    return OpenSealedDeviceKey(
        SecretKeySeedBase(reinterpret_cast<const uint8_t*>(kwk.data()), kwk.size()),
        Bytes(sealed.begin(), sealed.end()));
  }
  std::size_t KWKRequests() const {
    std::size_t count = 0;
    for (const auto& request : server.Requests()) count += request.path == "kwk" ? 1 : 0;
    return count;
  }
  // Every device-key post the server was sent, those it failed too.
  std::vector<raradiver::v1::PostDeviceKeyRequest> PostsSent() const {
    std::vector<raradiver::v1::PostDeviceKeyRequest> posts;
    for (const auto& request : server.Requests()) {
      raradiver::v1::PostDeviceKeyRequest post;
      if (request.path == "deviceKey" && post.ParseFromString(request.arg)) posts.push_back(post);
    }
    return posts;
  }
  // The server holds the device of the post sent `index`th as that post
  // left it: the post landed though its answer said otherwise.
  void Land(std::size_t index) {
    const auto post = PostsSent().at(index);
    server.SetKeyWrappingKey(kUid, post.device_id().device_id(), post.kwk().key());
  }
  // Signs the run out just before the server answers the request `before`,
  // else as the run logs `at_line`; `posts` then holds the posts sent.
  void SignOutAt(const char* before, const char* at_line, std::optional<std::size_t>& posts) {
    const auto sign_out_now = [this, &posts] {
      run->poster.ClearDeviceKeyLocal(run->main_ctx, run->provider);
      posts = PostsSent().size();
    };
    if (before != nullptr) {
      server.AfterAnswering(before, sign_out_now);
    } else {
      run->user.logger.ActAtLine(at_line, sign_out_now);
    }
  }
  std::string AllLogs() const {
    std::string all;
    for (const auto& entry : run->user.logger.entries()) all += entry.line + "\n";
    return all;
  }

  FakeKeyServer server;
  testing::RecordingSecretStore host_store;
  TempDir dir;
  std::unique_ptr<DeviceKeyServiceRun> run = NewRun();
};

TEST_F(Phase2LocalDeviceKeyPosterTest, AFirstKeyIsStoredUnderTheFixedNameWithItsDeviceId) {
  EXPECT_EQ(getSecretStoreKeyForDeviceKey(UserID(kUid), kFixedPhase2HardwareID, {}), kPhase2Name);
  run->Ensure();
  const JBDeviceID device_id = run->user.gctx.GetJBDeviceID();
  EXPECT_EQ(device_id.size(), 16u);
  const Record record = StoredRecord();
  EXPECT_EQ(record.device_id(), device_id);
  EXPECT_TRUE(record.has_key_generation());
  EXPECT_EQ(record.key_generation(), 0u);
  EXPECT_FALSE(record.has_new_device_key());
  EXPECT_TRUE(sameKey(Open(record.device_key(), device_id), run->provider.GetDeviceKey()));
  ASSERT_FALSE(server.PostedDeviceKeys().empty());
  EXPECT_EQ(server.PostedDeviceKeys().back().device_id().device_id(), device_id.ToHexString());
  EXPECT_THAT(AllLogs(), HasSubstr("falling back to legacy hw id"));
  const auto cached =
      run->cache.Get(run->user.ctx, UserID(kUid), kFixedPhase2HardwareID, {}, *g_systemClock);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->get_device_id(), device_id);
  EXPECT_FALSE(Stored(legacyName()).has_value());
}

TEST_F(Phase2LocalDeviceKeyPosterTest, ARestartLoadsTheKeyAfterOneKWKFetch) {
  run->Ensure();
  const DeviceKey key = run->provider.GetDeviceKey();
  const JBDeviceID device_id = run->user.gctx.GetJBDeviceID();
  const std::size_t posts = server.PostedDeviceKeys().size();

  run = NewRun();
  std::size_t fetches = KWKRequests();
  run->Ensure();
  EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), key));
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_EQ(KWKRequests(), fetches + 1);

  // The same poster asks the key server nothing again, even past its cache.
  run->provider.SetDeviceKey(nullptr);
  run->cache.Clear();
  fetches = KWKRequests();
  run->Ensure();
  EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), key));
  EXPECT_EQ(KWKRequests(), fetches);
  EXPECT_EQ(server.PostedDeviceKeys().size(), posts);
}

TEST_F(Phase2LocalDeviceKeyPosterTest, ALegacyEntryIsCopiedAndALegacyKWKIsPostedForTheDeviceId) {
  // An older device: its key sealed under a KWK the server holds only for
  // the hardware id, under the hardware-id name.
  const DeviceKey key = DeviceKey::KeyGen();
  const JBDeviceID device_id = GenerateJBDeviceID();
  const std::string kwk(32, 'k');
  server.SetKeyWrappingKey(kUid, kHardwareID, kwk);
  Record record;
  const Bytes sealed = SealDeviceKey(
      SecretKeySeedBase(reinterpret_cast<const uint8_t*>(kwk.data()), kwk.size()), key);
  record.set_device_key(sealed.data(), sealed.size());
  record.set_device_id(device_id);
  const std::string legacy_bytes = record.SerializeAsString();
  Store(legacyName(), Bytes(legacy_bytes.begin(), legacy_bytes.end()));

  run->Ensure();
  EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), key));
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_EQ(Stored(kPhase2Name), Bytes(legacy_bytes.begin(), legacy_bytes.end()));
  EXPECT_EQ(Stored(legacyName()), Bytes(legacy_bytes.begin(), legacy_bytes.end()));
  ASSERT_FALSE(server.PostedDeviceKeys().empty());
  EXPECT_EQ(server.PostedDeviceKeys().back().device_id().device_id(), device_id.ToHexString());
  EXPECT_EQ(server.DeviceKeyRecord(kUid, device_id.ToHexString())->kwk, kwk);

  // The next start finds the KWK under the device id and posts nothing.
  const std::size_t posts = server.PostedDeviceKeys().size();
  run = NewRun();
  const std::size_t fetches = KWKRequests();
  run->Ensure();
  EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), key));
  EXPECT_EQ(KWKRequests(), fetches + 1);
  EXPECT_EQ(server.PostedDeviceKeys().size(), posts);
}

// Unreadable records are replaced by a new device; a record without its
// device id is one of them.
TEST_F(Phase2LocalDeviceKeyPosterTest, UnreadableRecordsGiveANewDevice) {
  run->Ensure();
  const Record good = StoredRecord();
  struct Row {
    std::string name;
    std::function<void(Record&)> spoil;
  };
  const std::vector<Row> rows = {
      {"no device id", [](Record& r) { r.clear_device_id(); }},
      {"pending key without current key",
       [](Record& r) {
         r.set_new_device_key(r.device_key());
         r.clear_device_key();
       }},
      {"foreign ciphertext", [](Record& r) { r.set_device_key(std::string(80, 'x')); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Record spoilt = good;
    row.spoil(spoilt);
    const std::string bytes = spoilt.SerializeAsString();
    Store(kPhase2Name, Bytes(bytes.begin(), bytes.end()));
    run = NewRun();
    run->Ensure();
    EXPECT_NE(run->user.gctx.GetJBDeviceID(), JBDeviceID(good.device_id()));
    EXPECT_EQ(StoredRecord().device_id(), run->user.gctx.GetJBDeviceID());
  }
}

TEST_F(Phase2LocalDeviceKeyPosterTest, LogoutDeletesInOrderWithTheEphemeralNameAndEmpties) {
  run->user.gctx.setInitAuthOptions(ephemeral());
  run->Ensure(ephemeral());
  const std::string ephemeral_name = guestName();
  ASSERT_TRUE(Stored(ephemeral_name).has_value());
  // Kept in the clear.
  const std::string clear = StoredRecord(ephemeral_name).device_key();
  EXPECT_TRUE(
      sameKey(DeviceKey::Parse(Bytes(clear.begin(), clear.end())), run->provider.GetDeviceKey()));

  host_store.log().Clear();
  run->OnWorker([&] { run->poster.ClearDeviceKeyLocal(run->user.ctx, run->provider); });
  std::vector<std::string> deleted;
  for (const auto& call : host_store.log().Calls("Delete")) deleted.push_back(call.ids.at(0));
  const auto prefixed = [&](const std::string& name) {
    return get_ss_key_with_prefix(name, run->env.client().IsDev());
  };
  // Then the list of ephemeral keys, which named only this one.
  EXPECT_THAT(deleted,
              ElementsAre(prefixed(legacyName()), prefixed(kPhase2Name),
                          prefixed(getSecretStoreKeyForIdpDetails(UserID(kUid), kHardwareID)),
                          prefixed(ephemeral_name), prefixed(kSSKEphemeralKeys)));
  EXPECT_FALSE(Stored(ephemeral_name).has_value());
  EXPECT_FALSE(Stored(kSSKEphemeralKeys).has_value());
  EXPECT_FALSE(run->provider.HasDeviceKey());
  EXPECT_FALSE(run->user.gctx.HasJBDeviceID());
  EXPECT_FALSE(run->cache.Get(run->user.ctx, UserID(kUid), kFixedPhase2HardwareID, ephemeral(),
                              *g_systemClock));
}

TEST_F(Phase2LocalDeviceKeyPosterTest, RotationRefusesWithoutRecordOrForAnotherDevice) {
  run->user.gctx.setJBDeviceID(GenerateJBDeviceID());
  run->provider.SetDeviceKey(std::make_unique<DeviceKey>(DeviceKey::KeyGen()));
  EXPECT_THAT([&] { run->Rotate(); },
              ThrowsInternalError<ClientException>(
                  1, 66, HasSubstr("cannot rotate device without device key")));

  run = NewRun();
  run->Ensure();
  run->user.gctx.setJBDeviceID(GenerateJBDeviceID());
  const std::size_t posts = server.PostedDeviceKeys().size();
  const Bytes before = Stored(kPhase2Name).value();
  EXPECT_THAT([&] { run->Rotate(); },
              ThrowsInternalError<ClientException>(
                  1, 136, HasSubstr("current device id does not match device secret storage")));
  EXPECT_EQ(Stored(kPhase2Name), before);
  EXPECT_EQ(server.PostedDeviceKeys().size(), posts);
}

// Device B of u1 runs the service; device A posted the root, B added itself
// and A approved it.
class Phase2RotationTest : public Phase2LocalDeviceKeyPosterTest {
 public:
  Phase2RotationTest() {
    store.SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true});
    a.PostRoot(store, "laptop");
    run->Start();
    run->LoadOwn()->PostDeviceAdd(run->KeyedCtx(), {"room", DeviceType::DESKTOP}, {});
    a.LoadOwn()->PostDeviceApprove(a.ctx(), {});
    old_key = run->provider.GetDeviceKey();
    device_id = run->user.gctx.GetJBDeviceID();
    generation = run->ChainGeneration();
  }
  // The crash and the restart: a fresh run whose context has no key.
  void Restart() {
    run = NewRun();
    run->Ensure();
  }
  // A key sealed under the KWK the server holds for the device.
  Bytes Seal(const DeviceKey& key) const {
    const auto held = server.DeviceKeyRecord(kUid, device_id.ToHexString());
    EXPECT_TRUE(held.has_value());
    const std::string kwk = held ? held->kwk : std::string(32, '\0');
    return SealDeviceKey(
        SecretKeySeedBase(reinterpret_cast<const uint8_t*>(kwk.data()), kwk.size()), key);
  }
  // A full rotation, then the crash: a fresh run over the user's file as
  // the rotation left it, or put back under the old key (a rotation that
  // stopped before its rekey). Returns the new key.
  DeviceKey RotateThenCrash(bool file_under_old_key) {
    run->Rotate();
    const DeviceKey new_key = run->provider.GetDeviceKey();
    EXPECT_EQ(run->ChainGeneration(), generation + 1);
    run = NewRun();
    if (file_under_old_key) {
      const db::UserDBLocation location{dir.str(), kUid, device_id, run->env.client().IsDev()};
      db::Conn conn(db::UserDBFilepath(location).c_str(), db::UserDBKey(new_key));
      conn.Rekey(db::UserDBKey(*old_key));
    }
    return new_key;
  }
  // Stores a record of the device holding both stored forms, as a rotation
  // leaves it pending; returns what the host holds.
  Bytes StorePending(uint32_t key_generation, const std::string& current,
                     const std::string& pending) {
    Record record;
    record.set_key_generation(key_generation);
    record.set_device_key(current);
    record.set_new_device_key(pending);
    record.set_device_id(device_id);
    const std::string bytes = record.SerializeAsString();
    Store(kPhase2Name, Bytes(bytes.begin(), bytes.end()));
    return Bytes(bytes.begin(), bytes.end());
  }
  // The load gave the same device with the rotated key alone, as the
  // record under `name` names it, over the file under that key, and posted
  // no device beyond the `devices` there were.
  void ExpectTheRotatedDevice(const std::string& name, const DeviceKey& new_key,
                              std::size_t devices) {
    EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), new_key));
    EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
    EXPECT_EQ(server.PostedDeviceKeys().size(), devices);
    const Record resolved = StoredRecord(name);
    EXPECT_FALSE(resolved.has_new_device_key());
    EXPECT_EQ(resolved.key_generation(), generation + 1);
    EXPECT_TRUE(run->DBOpensUnder(new_key));
  }
  std::string SealedString(const DeviceKey& key) const {
    const Bytes sealed = Seal(key);
    return std::string(sealed.begin(), sealed.end());
  }

  testing::FakeChainStorage& store = server.StoreChains();
  TempDir a_dir;
  testing::DeviceProcess a{server, testing::MakeDeviceIdentity(kUid, '\x01', a_dir.str())};
  std::optional<DeviceKey> old_key;
  JBDeviceID device_id;
  uint32_t generation = 0;
};

TEST_F(Phase2RotationTest, AFullRotationLeavesOnlyTheNewKeyEverywhere) {
  run->Rotate();
  const DeviceKey new_key = run->provider.GetDeviceKey();
  EXPECT_FALSE(sameKey(new_key, *old_key));
  const Record record = StoredRecord();
  EXPECT_FALSE(record.has_new_device_key());
  EXPECT_EQ(record.key_generation(), generation + 1);
  EXPECT_EQ(record.device_id(), device_id);
  EXPECT_TRUE(sameKey(Open(record.device_key(), device_id), new_key));
  EXPECT_EQ(run->ChainGeneration(), generation + 1);
  EXPECT_TRUE(run->DBOpensUnder(new_key));
  EXPECT_FALSE(run->DBOpensUnder(*old_key));
  const auto cached =
      run->cache.Get(run->user.ctx, UserID(kUid), kFixedPhase2HardwareID, {}, *g_systemClock);
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(sameKey(cached->get_device_key(), new_key));
  EXPECT_EQ(server.PostedDeviceKeys().back().device_id().device_id(), device_id.ToHexString());
}

// A rotation, done or stopped once its pending record was stored, leaves
// the device shown on its chain, told to a question that only skips work
// without a read of the host's store.
TEST_F(Phase2RotationTest, ARotatedDeviceShowsOnItsChainWithoutAStoreRead) {
  const struct {
    const char* name;
    bool post_refused;
  } rows[] = {{"done", false}, {"its key post refused", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.post_refused) {
      server.FailRequests("deviceKey", FakeKeyServer::Error(500, 9, "refused"));
      EXPECT_ANY_THROW(run->Rotate());
      server.RestoreAnswers("deviceKey");
    } else {
      run->Rotate();
    }
    const std::string name = get_ss_key_with_prefix(kPhase2Name, run->env.client().IsDev());
    const std::size_t reads = host_store.ReadsOf(name);
    bool shows = false;
    run->OnWorker([&] {
      shows = run->poster.StoredRecordShowsDeviceOnChain(run->user.ctx,
                                                         IDeviceKeyPoster::StandingUse::kSkipsWork);
    });
    EXPECT_TRUE(shows);
    EXPECT_EQ(host_store.ReadsOf(name), reads);
  }
}

TEST_F(Phase2RotationTest, AnOutageDuringResolutionFailsAndKeepsBothKeys) {
  server.FailRequests("deviceKey", FakeKeyServer::Error(500, 9, "refused"));
  EXPECT_ANY_THROW(run->Rotate());
  server.RestoreAnswers("deviceKey");
  const Bytes pending = Stored(kPhase2Name).value();
  ASSERT_TRUE(StoredRecord().has_new_device_key());

  run = NewRun();
  server.FailRequests("sigchain", testing::FakeHTTPAnswer::TransportError("reset"));
  EXPECT_ANY_THROW(run->WhileTimeRuns([&] { run->Ensure(); }));
  EXPECT_EQ(Stored(kPhase2Name), pending);
  EXPECT_FALSE(run->provider.HasDeviceKey());
  // The temporary database and inbox are gone again.
  EXPECT_FALSE(run->user.gctx.HasDBConn());
  EXPECT_FALSE(run->user.gctx.HasSigchainInbox());

  server.RestoreAnswers("sigchain");
  run->Ensure();
  EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), *old_key));
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_FALSE(StoredRecord().has_new_device_key());
}

TEST_F(Phase2RotationTest, APendingRecordIsResolvedBeforeTheNextRotationOnTheOpenDatabase) {
  server.FailRequests("deviceKey", FakeKeyServer::Error(500, 9, "refused"));
  EXPECT_ANY_THROW(run->Rotate());
  server.RestoreAnswers("deviceKey");
  ASSERT_TRUE(StoredRecord().has_new_device_key());

  // The same process tries again: the pending key is dropped against the
  // chain, and the user's own database stays open for the rekey.
  run->Rotate();
  const DeviceKey new_key = run->provider.GetDeviceKey();
  EXPECT_FALSE(sameKey(new_key, *old_key));
  EXPECT_EQ(StoredRecord().key_generation(), generation + 1);
  EXPECT_TRUE(run->DBOpensUnder(new_key));
  EXPECT_TRUE(run->user.gctx.HasSigchainInbox());
}

TEST_F(Phase2RotationTest, GenerationsFittingNeitherKeyGiveANewDevice) {
  server.FailRequests("deviceKey", FakeKeyServer::Error(500, 9, "refused"));
  EXPECT_ANY_THROW(run->Rotate());
  server.RestoreAnswers("deviceKey");
  Record record = StoredRecord();
  record.set_key_generation(generation + 5);
  const std::string bytes = record.SerializeAsString();
  Store(kPhase2Name, Bytes(bytes.begin(), bytes.end()));

  Restart();
  EXPECT_NE(run->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_THAT(AllLogs(), HasSubstr("Cannot load device key: wrong generations in secret store"));
  EXPECT_FALSE(StoredRecord().has_new_device_key());
}

TEST_F(Phase2LocalDeviceKeyPosterTest, ACancelledKWKFetchLeavesTheStoredKeyReadable) {
  run->Ensure();
  const DeviceKey key = run->provider.GetDeviceKey();
  const Bytes before = Stored(kPhase2Name).value();

  run = NewRun();
  server.CancelRequests("kwk", run->user.ctx);
  EXPECT_THROW(run->Ensure(), ContextCanceledException);
  EXPECT_EQ(Stored(kPhase2Name), before);
  EXPECT_FALSE(run->provider.HasDeviceKey());

  server.RestoreAnswers("kwk");
  run->user.ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  run->Ensure();
  EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), key));
}

// Each key-wrapping-key answer that is neither the key nor the server's
// "none held": the call fails, and no device is made or replaced.
class Phase2UnusableKWKTest : public Phase2LocalDeviceKeyPosterTest,
                              public ::testing::WithParamInterface<testing::UnusableKWKAnswer> {};

TEST_P(Phase2UnusableKWKTest, AtARestartTheStoredDeviceStays) {
  run->Ensure();
  const DeviceKey key = run->provider.GetDeviceKey();
  const JBDeviceID device_id = run->user.gctx.GetJBDeviceID();
  const Bytes before = Stored(kPhase2Name).value();
  const std::size_t posts = server.PostedDeviceKeys().size();

  run = NewRun();
  server.FailRequests("kwk", GetParam().answer);
  EXPECT_ANY_THROW(run->WhileTimeRuns([&] { run->Ensure(); }));
  EXPECT_FALSE(run->provider.HasDeviceKey());
  EXPECT_EQ(Stored(kPhase2Name), before);
  EXPECT_EQ(server.PostedDeviceKeys().size(), posts);

  // The failure cached no KWK: the same poster reads the real one later.
  server.RestoreAnswers("kwk");
  run->Ensure();
  EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), key));
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
}

TEST_P(Phase2UnusableKWKTest, AtTheFirstKeyNoDeviceIsMade) {
  server.FailRequests("kwk", GetParam().answer);
  EXPECT_ANY_THROW(run->Ensure());
  EXPECT_FALSE(run->provider.HasDeviceKey());
  EXPECT_FALSE(Stored(kPhase2Name).has_value());
  EXPECT_TRUE(server.PostedDeviceKeys().empty());
}

INSTANTIATE_TEST_SUITE_P(EachAnswer, Phase2UnusableKWKTest,
                         ::testing::ValuesIn(testing::UnusableKWKAnswers()),
                         [](const auto& info) { return std::string(info.param.name); });

// A key whose post the server did not take is no device: its record goes,
// a guest's in the clear too and off its list, and the next call makes and
// posts a device rather than hand out the one the server never took.
class Phase2FailedPostTest : public Phase2LocalDeviceKeyPosterTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(Phase2FailedPostTest, TheNextCallPostsADeviceRatherThanServeTheUnpostedOne) {
  InitUserPersistentAuthOptions options;
  options.is_ephemeral = GetParam();
  run->user.gctx.setInitAuthOptions(options);
  const std::string name =
      getSecretStoreKeyForDeviceKey(UserID(kUid), kFixedPhase2HardwareID, options);
  server.FailRequests("deviceKey", FakeKeyServer::Error(401, -1, "access token not valid"));
  EXPECT_ANY_THROW(run->Ensure(options));
  EXPECT_FALSE(run->provider.HasDeviceKey());
  EXPECT_FALSE(Stored(name).has_value()) << "the unposted key's record stayed";
  EXPECT_FALSE(Stored(kSSKEphemeralKeys).has_value()) << "the unposted key stayed listed";

  server.RestoreAnswers("deviceKey");
  run->Ensure(options);
  ASSERT_EQ(server.PostedDeviceKeys().size(), 1u) << "served a device the server never took";
  EXPECT_EQ(server.PostedDeviceKeys().back().device_id().device_id(),
            run->user.gctx.GetJBDeviceID().ToHexString());
}

INSTANTIATE_TEST_SUITE_P(OfEitherKind, Phase2FailedPostTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "Guest" : "Persistent");
                         });

// A refusal of a post the server stored anyway: an error after it acted,
// or a retry of a post whose first answer was lost, refused as a repeat.
struct StoredRefusal {
  const char* name;
  std::function<void(FakeKeyServer&)> stage;
  friend void PrintTo(const StoredRefusal& c, std::ostream* os) { *os << c.name; }
};

std::vector<StoredRefusal> StoredRefusals() {
  return {
      {"ErrorAfterStoring",
       [](FakeKeyServer& server) {
         server.LoseNextAnswer("deviceKey", FakeKeyServer::Error(404, -1, "no such route"));
       }},
      {"RetryRefusedAsARepeat",
       [](FakeKeyServer& server) {
         server.LoseNextAnswer("deviceKey", FakeKeyServer::Error(503, -1, "unavailable"));
         server.AfterAnswering("deviceKey", [&server] {
           server.FailRequests("deviceKey", FakeKeyServer::Error(409, 7, "device already posted"));
         });
       }},
  };
}

// The server holds the device it refused: the record stays, and the user
// keeps that one device rather than get a second beside it.
class Phase2StoredRefusalTest
    : public Phase2LocalDeviceKeyPosterTest,
      public ::testing::WithParamInterface<std::tuple<StoredRefusal, bool>> {};

TEST_P(Phase2StoredRefusalTest, TheUserKeepsTheOneDeviceTheServerHolds) {
  InitUserPersistentAuthOptions options;
  options.is_ephemeral = std::get<1>(GetParam());
  run->user.gctx.setInitAuthOptions(options);
  std::get<0>(GetParam()).stage(server);
  try {
    run->Ensure(options);
  } catch (const std::exception&) {
    // Either word on the post may stand, so long as one device results.
  }
  server.RestoreAnswers("deviceKey");
  if (!run->provider.HasDeviceKey()) run->Ensure(options);

  std::set<std::string> held;
  for (const auto& post : server.PostedDeviceKeys()) {
    const std::string id = post.device_id().device_id();
    if (server.DeviceKeyRecord(kUid, id)) held.insert(id);
  }
  EXPECT_THAT(held, ElementsAre(run->user.gctx.GetJBDeviceID().ToHexString()))
      << "a refused post the server stored gave way to a second device";
}

INSTANTIATE_TEST_SUITE_P(EachRefusal, Phase2StoredRefusalTest,
                         ::testing::Combine(::testing::ValuesIn(StoredRefusals()),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Guest" : "Persistent");
                         });

using OutcomeAndKind = std::tuple<testing::UnknownPostOutcome, bool>;

// Each unknown outcome of a post, of a persistent device and of a guest's.
auto EachOutcomeAndKind() {
  return ::testing::Combine(::testing::ValuesIn(testing::UnknownPostOutcomes()), ::testing::Bool());
}

std::string OutcomeAndKindName(const ::testing::TestParamInfo<OutcomeAndKind>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) ? "Guest" : "Persistent");
}

// A post whose outcome is unknown, as the server may have taken it, keeps
// its record: the same poster's next call posts that device again, a
// guest's too, and makes no other.
class Phase2UnknownPostOutcomeTest : public Phase2LocalDeviceKeyPosterTest,
                                     public ::testing::WithParamInterface<OutcomeAndKind> {
 protected:
  // The run's first post, of a device of the kind the row names, ends in
  // the row's answer; the server answers as before from then on.
  void FailTheFirstPost() {
    options.is_ephemeral = std::get<1>(GetParam());
    run->user.gctx.setInitAuthOptions(options);
    server.FailRequests("deviceKey", std::get<0>(GetParam()).answer);
    EXPECT_ANY_THROW(run->Ensure(options));
    server.RestoreAnswers("deviceKey");
  }
  std::string name() const {
    return getSecretStoreKeyForDeviceKey(UserID(kUid), kFixedPhase2HardwareID, options);
  }

  InitUserPersistentAuthOptions options;
};

TEST_P(Phase2UnknownPostOutcomeTest, TheNextCallPostsTheSameDeviceAgain) {
  FailTheFirstPost();
  EXPECT_FALSE(run->provider.HasDeviceKey());
  ASSERT_TRUE(Stored(name()).has_value()) << "the record of a post that may have landed went";
  const JBDeviceID device_id(StoredRecord(name()).device_id());

  run->Ensure(options);
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
  for (const auto& post : PostsSent()) {
    EXPECT_EQ(post.device_id().device_id(), device_id.ToHexString())
        << "a post whose outcome was unknown gave way to another device";
  }
  EXPECT_EQ(server.PostedDeviceKeys().size(), 1u) << "the device was not posted again";
}

// The question that settles the post fails the same way: nothing is
// served and nothing replaced until the server answers it.
TEST_P(Phase2UnknownPostOutcomeTest, AFailedQuestionServesNothingAndKeepsTheDevice) {
  FailTheFirstPost();
  const JBDeviceID device_id(StoredRecord(name()).device_id());
  server.FailRequests("kwk", std::get<0>(GetParam()).answer);
  EXPECT_ANY_THROW(run->Ensure(options));
  EXPECT_FALSE(run->provider.HasDeviceKey()) << "served a device whose post is unsettled";
  EXPECT_TRUE(server.PostedDeviceKeys().empty());

  server.RestoreAnswers("kwk");
  run->Ensure(options);
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
  ASSERT_EQ(server.PostedDeviceKeys().size(), 1u);
  EXPECT_EQ(server.PostedDeviceKeys().back().device_id().device_id(), device_id.ToHexString());
}

// Rounds of a sign-out, a first post of unknown outcome and its settling
// each leave one record, one device at the server and cost what the first
// round did: nothing of an earlier round's post is left to settle.
TEST_P(Phase2UnknownPostOutcomeTest, RoundsOfUnsettledPostsComeBackToTheFirstRounds) {
  std::optional<std::size_t> first_round;
  std::optional<std::size_t> first_entries;
  std::size_t round = 0;
  for (const std::size_t rounds : {1u, 4u, 16u}) {
    for (std::size_t i = 0; i < rounds; ++i, ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      run->OnWorker([&] { run->poster.ClearDeviceKeyLocal(run->user.ctx, run->provider); });
      const std::size_t requests = server.Requests().size();
      const std::size_t posts = server.PostedDeviceKeys().size();
      FailTheFirstPost();
      run->Ensure(options);
      const std::size_t cost = server.Requests().size() - requests;
      if (!first_round) first_round = cost;
      EXPECT_EQ(cost, *first_round);
      EXPECT_EQ(server.PostedDeviceKeys().size(), posts + 1);
      const std::string id = run->user.gctx.GetJBDeviceID().ToHexString();
      EXPECT_TRUE(server.DeviceKeyRecord(kUid, id).has_value());
      EXPECT_EQ(StoredRecord(name()).device_id(), run->user.gctx.GetJBDeviceID());
      if (!first_entries) first_entries = host_store.size();
      EXPECT_EQ(host_store.size(), *first_entries);
    }
  }
}

// A clear takes the record and what its post left unsettled: a device
// stored later under the same name by another instance of the device, one
// the server holds, is served with no question about the cleared one.
TEST_P(Phase2UnknownPostOutcomeTest, AClearedRecordTakesItsUnsettledPostWithIt) {
  FailTheFirstPost();
  run->OnWorker([&] { run->poster.ClearDeviceKeyLocal(run->user.ctx, run->provider); });
  ASSERT_FALSE(Stored(name()).has_value());

  // Each load of the other instance's record costs what a fresh poster's
  // does.
  const auto requests_of = [&](DeviceKeyServiceRun& loading) {
    const std::size_t before = server.Requests().size();
    loading.Ensure(options);
    return server.Requests().size() - before;
  };
  const std::unique_ptr<DeviceKeyServiceRun> other = NewRun();
  other->user.gctx.setInitAuthOptions(options);
  other->Ensure(options);
  const std::unique_ptr<DeviceKeyServiceRun> fresh = NewRun();
  fresh->user.gctx.setInitAuthOptions(options);
  const std::size_t fresh_requests = requests_of(*fresh);
  EXPECT_EQ(requests_of(*run), fresh_requests)
      << "the cleared record's unsettled post was taken for the next record under its name";
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), other->user.gctx.GetJBDeviceID());
}

// The server names a key-wrapping key for the device other than the one
// posted with it: no word on this post. Served, the device would not open
// its record after a restart; replaced, one whose post did land would
// stand beside a second. Nothing is served or replaced until the server
// holds the posted key, and then the same device is served.
TEST_P(Phase2UnknownPostOutcomeTest, AnotherKWKForTheDeviceServesNothingAndReplacesNothing) {
  const std::string another(32, 'k');
  struct Path {
    const char* name;
    std::function<void()> first_post;
  };
  const Path paths[] = {
      {"AfterThePostsUnknownOutcome", [&] { FailTheFirstPost(); }},
      {"AfterARefusalOfAStoredPost",
       [&] {
         server.LoseNextAnswer("deviceKey", FakeKeyServer::Error(404, -1, "no such route"));
         server.AfterAnswering("deviceKey", [&] {
           server.SetKeyWrappingKey(kUid, server.PostedDeviceKeys().back().device_id().device_id(),
                                    another);
         });
         EXPECT_ANY_THROW(run->Ensure(options)) << "a device held under another KWK was served";
       }},
  };
  options.is_ephemeral = std::get<1>(GetParam());
  run->user.gctx.setInitAuthOptions(options);
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    run->OnWorker([&] { run->poster.ClearDeviceKeyLocal(run->user.ctx, run->provider); });
    const std::size_t posts = PostsSent().size();
    path.first_post();
    ASSERT_TRUE(Stored(name()).has_value()) << "the record of a post that may have landed went";
    const JBDeviceID device_id(StoredRecord(name()).device_id());
    server.SetKeyWrappingKey(kUid, device_id.ToHexString(), another);
    const std::size_t sent = PostsSent().size();
    EXPECT_THAT([&] { run->Ensure(options); }, ThrowsInternalError<ClientException>(
                                                   1, 191, HasSubstr("another key-wrapping key")));
    EXPECT_FALSE(run->provider.HasDeviceKey());
    EXPECT_EQ(StoredRecord(name()).device_id(), device_id);
    EXPECT_EQ(PostsSent().size(), sent) << "the device was replaced or posted again";

    Land(posts);
    run->Ensure(options);
    EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
    EXPECT_EQ(PostsSent().size(), sent);
    if (!options.is_ephemeral) {
      EXPECT_TRUE(
          sameKey(Open(StoredRecord(name()).device_key(), device_id), run->provider.GetDeviceKey()))
          << "the record does not open under the key the server holds";
    }
  }
}

// A sign-out while the post is settled: what the host cleared stays
// cleared. The load serves nothing, posts nothing after the clear, and the
// next load makes a device of its own.
TEST_P(Phase2UnknownPostOutcomeTest, ASignOutWhileThePostIsSettledServesNothingFromTheRecord) {
  struct SignOut {
    const char* name;
    // Whether the first post landed.
    bool landed;
    // The request whose answer the sign-out comes before, or else the line
    // the load logs just before it.
    const char* before;
    const char* at_line;
  };
  for (const SignOut& sign_out :
       {SignOut{"AtTheQuestionOfAPostThatLanded", true, "kwk", nullptr},
        SignOut{"AtTheQuestionOfAPostLost", false, "kwk", nullptr},
        SignOut{"AtThePostAgain", false, "deviceKey", nullptr},
        SignOut{"OnceThePostThatLandedIsSettled", true, nullptr,
                "the key server took the device whose post was unconfirmed"},
        SignOut{"OnceThePostAgainWentThrough", false, nullptr, "loaded device key successfully"}}) {
    SCOPED_TRACE(sign_out.name);
    run->OnWorker([&] { run->poster.ClearDeviceKeyLocal(run->user.ctx, run->provider); });
    const std::size_t posts = PostsSent().size();
    FailTheFirstPost();
    const JBDeviceID device_id(StoredRecord(name()).device_id());
    if (sign_out.landed) Land(posts);
    std::optional<std::size_t> posts_at_the_clear;
    SignOutAt(sign_out.before, sign_out.at_line, posts_at_the_clear);
    EXPECT_ANY_THROW(run->Ensure(options)) << "a device was served from a cleared record";
    ASSERT_TRUE(posts_at_the_clear.has_value());
    EXPECT_FALSE(run->provider.HasDeviceKey());
    EXPECT_FALSE(run->cache.Get(run->user.ctx, UserID(kUid), kFixedPhase2HardwareID, options,
                                *g_systemClock));
    EXPECT_FALSE(Stored(name()).has_value());
    EXPECT_EQ(PostsSent().size(), *posts_at_the_clear) << "a cleared device was posted";

    run->Ensure(options);
    EXPECT_NE(run->user.gctx.GetJBDeviceID(), device_id);
    EXPECT_EQ(StoredRecord(name()).device_id(), run->user.gctx.GetJBDeviceID());
  }
}

INSTANTIATE_TEST_SUITE_P(EachAnswer, Phase2UnknownPostOutcomeTest, EachOutcomeAndKind(),
                         OutcomeAndKindName);

// A sign-out while a new device's post reaches the key server: the device
// the server took (its answer given or lost) is revoked, signed by its own
// key, before the call fails; nothing is served, and the next call makes
// another device.
TEST_F(Phase2LocalDeviceKeyPosterTest, ASignOutWhileANewDeviceIsPostedRevokesIt) {
  for (const bool answer_lost : {false, true}) {
    SCOPED_TRACE(answer_lost ? "AnswerLost" : "Answered");
    if (answer_lost) {
      server.LoseNextAnswer("deviceKey",
                            testing::FakeHTTPAnswer::TransportError("connection reset"));
    }
    std::optional<std::size_t> posts_at_the_clear;
    SignOutAt("deviceKey", nullptr, posts_at_the_clear);
    EXPECT_ANY_THROW(run->Ensure()) << "a device was served from a cleared record";
    EXPECT_FALSE(run->provider.HasDeviceKey());
    EXPECT_FALSE(Stored(kPhase2Name).has_value());
    const auto posted = PostsSent().back();
    const auto revocations = server.RevokedDeviceKeys();
    ASSERT_FALSE(revocations.empty()) << "the cleared device's post was not revoked";
    EXPECT_EQ(revocations.back().device_key_to_revoke().key(), posted.device_key().key());
    EXPECT_EQ(revocations.back().device_id().device_id(), posted.device_id().device_id())
        << "the revocation names another device than the one posted";
    EXPECT_TRUE(testing::RevocationSignedByItsKey(revocations.back()));
    EXPECT_FALSE(server.DeviceKeyRecord(kUid, posted.device_id().device_id()).has_value())
        << "the key server holds a device nobody here holds the key of";

    run->Ensure();
    const auto key = run->provider.GetDeviceKey().PublicSigningKey();
    EXPECT_NE(std::string(key.begin(), key.end()), posted.device_key().key());
    run->OnWorker([&] { run->poster.ClearDeviceKeyLocal(run->user.ctx, run->provider); });
  }
}

// A guest's record that a poster of another process stored over the same
// store, its post refused there (its deletion never ran), of unknown
// outcome or confirmed: what that process heard of the post is not known
// here. The record is served only once this process asks the key server
// and it holds the device; one it lacks is posted again, the same device,
// and no second is made. Once heard, the record is served with no question.
struct RecordOfAnotherProcess {
  const char* name;
  // The other process's first post, and what the server then holds.
  std::function<void(FakeKeyServer&)> stage;
  bool landed;
  friend void PrintTo(const RecordOfAnotherProcess& c, std::ostream* os) { *os << c.name; }
};

// A guest's record stored by a poster of another process over the same
// store.
class Phase2RecordOfAnotherProcess : public Phase2LocalDeviceKeyPosterTest {
 protected:
  // The other process's first post of a guest's device, after `stage`;
  // the deletion of a refused one fails: that process ended before it ran.
  // With `landed`, the server holds the device. Its record's device id.
  JBDeviceID StoreElsewhere(const std::function<void(FakeKeyServer&)>& stage, bool landed) {
    host_store.ThrowOnDeleteOf(get_ss_key_with_prefix(guestName(), run->env.client().IsDev()));
    ProcessDevicePosts elsewhere;
    DeviceKeyServiceRun writer(kUid, server, host_store, dir.str(), elsewhere);
    writer.user.gctx.setInitAuthOptions(guest);
    stage(server);
    try {
      writer.Ensure(guest);
    } catch (const std::exception&) {
      // Refused, or of unknown outcome: the record stays either way.
    }
    host_store.ThrowOnDeleteOf("");
    EXPECT_TRUE(Stored(guestName()).has_value());
    const JBDeviceID device_id(StoredRecord(guestName()).device_id());
    if (landed && !server.DeviceKeyRecord(kUid, device_id.ToHexString())) Land(0);
    EXPECT_EQ(server.DeviceKeyRecord(kUid, device_id.ToHexString()).has_value(), landed);
    run->user.gctx.setInitAuthOptions(guest);
    return device_id;
  }
  const InitUserPersistentAuthOptions guest = ephemeral();
};

void RefuseTheHeldPost(FakeKeyServer& server) {
  // Not retried: one answer refuses it.
  server.FailNextRequests("deviceKey", FakeKeyServer::Error(404, -1, "no such route"), 1);
}

void RefusePosts(FakeKeyServer& server) {
  server.FailRequests("deviceKey", FakeKeyServer::Error(401, -1, "access token not valid"));
}

// An answer that leaves the outcome unknown.
void FailPosts(FakeKeyServer& server) {
  server.FailRequests("deviceKey", FakeKeyServer::Error(503, -1, "unavailable"));
}

class Phase2RecordOfAnotherProcessTest
    : public Phase2RecordOfAnotherProcess,
      public ::testing::WithParamInterface<RecordOfAnotherProcess> {};

TEST_P(Phase2RecordOfAnotherProcessTest, TheGuestsDeviceIsServedOnlyOnceTheServerHoldsIt) {
  const RecordOfAnotherProcess& row = GetParam();
  const JBDeviceID device_id = StoreElsewhere(row.stage, row.landed);
  server.RestoreAnswers("deviceKey");

  const std::size_t questions = KWKRequests();
  const std::size_t posts = PostsSent().size();
  run->Ensure(guest);
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id) << "a second device was made";
  EXPECT_EQ(KWKRequests(), questions + 1) << "served a record no poster here heard of unasked";
  const auto sent = PostsSent();
  ASSERT_EQ(sent.size(), posts + (row.landed ? 0 : 1));
  for (std::size_t i = posts; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].device_id().device_id(), device_id.ToHexString());
  }
  EXPECT_TRUE(server.DeviceKeyRecord(kUid, device_id.ToHexString()))
      << "served a device the server does not hold";

  // Heard now: another host object of this process serves it unasked.
  const std::unique_ptr<DeviceKeyServiceRun> again = NewRun();
  again->user.gctx.setInitAuthOptions(guest);
  again->Ensure(guest);
  EXPECT_EQ(again->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_EQ(KWKRequests(), questions + 1);
  EXPECT_EQ(PostsSent().size(), sent.size());
}

INSTANTIATE_TEST_SUITE_P(
    EachPost, Phase2RecordOfAnotherProcessTest,
    ::testing::Values(RecordOfAnotherProcess{"Refused", RefusePosts, false},
                      RecordOfAnotherProcess{"UnknownAndLost", FailPosts, false},
                      RecordOfAnotherProcess{"UnknownAndLanded", FailPosts, true},
                      RecordOfAnotherProcess{"Confirmed", [](FakeKeyServer&) {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The server refuses the device posted again too: nothing is served, the
// record goes, and the next call makes another device.
TEST_F(Phase2RecordOfAnotherProcess, ARefusalOfThePostAgainGivesWayToAnotherDevice) {
  const JBDeviceID device_id = StoreElsewhere(RefusePosts, false);
  EXPECT_ANY_THROW(run->Ensure(guest));
  EXPECT_FALSE(run->provider.HasDeviceKey()) << "served a device the server refused";
  EXPECT_FALSE(Stored(guestName()).has_value());

  server.RestoreAnswers("deviceKey");
  run->Ensure(guest);
  EXPECT_NE(run->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_TRUE(server.DeviceKeyRecord(kUid, run->user.gctx.GetJBDeviceID().ToHexString()));
}

// A sign-out while a guest's record another process stored is asked of
// the key server: what the host cleared stays cleared. The load serves
// nothing, posts nothing after the clear, and the next load makes a device
// of its own.
TEST_F(Phase2RecordOfAnotherProcess, ASignOutWhileTheRecordIsAskedOfTheServerServesNothing) {
  struct SignOut {
    const char* name;
    // Whether the server holds the device.
    bool held;
    // The request whose answer the sign-out comes before, or else the line
    // the load logs just before it.
    const char* before;
    const char* at_line;
  };
  for (const SignOut& sign_out : {SignOut{"AtTheQuestionOfADeviceHeld", true, "kwk", nullptr},
                                  SignOut{"AtTheQuestionOfADeviceLacked", false, "kwk", nullptr},
                                  SignOut{"AtThePostAgain", false, "deviceKey", nullptr},
                                  SignOut{"OnceTheDeviceIsFoundHeld", true, nullptr,
                                          "the key server holds the guest device of the record"}}) {
    SCOPED_TRACE(sign_out.name);
    const JBDeviceID device_id =
        StoreElsewhere(sign_out.held ? [](FakeKeyServer&) {} : RefusePosts, sign_out.held);
    server.RestoreAnswers("deviceKey");
    std::optional<std::size_t> posts_at_the_clear;
    SignOutAt(sign_out.before, sign_out.at_line, posts_at_the_clear);
    EXPECT_ANY_THROW(run->Ensure(guest)) << "a device was served from a cleared record";
    ASSERT_TRUE(posts_at_the_clear.has_value());
    EXPECT_FALSE(run->provider.HasDeviceKey());
    EXPECT_FALSE(Stored(guestName()).has_value());
    EXPECT_EQ(PostsSent().size(), *posts_at_the_clear) << "a cleared device was posted";

    run->Ensure(guest);
    EXPECT_NE(run->user.gctx.GetJBDeviceID(), device_id);
    EXPECT_EQ(StoredRecord(guestName()).device_id(), run->user.gctx.GetJBDeviceID());
    run->OnWorker([&] { run->poster.ClearDeviceKeyLocal(run->user.ctx, run->provider); });
  }
}

// Rounds of a guest's record another process stored, loaded by two host
// objects here, then the first one's sign-out, N then 4N: each round asks the key server
// once, as the first did, whatever the rounds before confirmed, and leaves
// the store where the first left it.
TEST_F(Phase2RecordOfAnotherProcess, RoundsOfRecordsOfAnotherProcessCostWhatTheFirstRoundDid) {
  std::optional<std::size_t> first_cost;
  const auto round = [&](std::size_t) {
    const std::size_t requests = server.Requests().size();
    const JBDeviceID device_id = StoreElsewhere([](FakeKeyServer&) {}, true);
    const std::size_t questions = KWKRequests();
    run->Ensure(guest);
    EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
    const std::unique_ptr<DeviceKeyServiceRun> again = NewRun();
    again->user.gctx.setInitAuthOptions(guest);
    again->Ensure(guest);
    EXPECT_EQ(again->user.gctx.GetJBDeviceID(), device_id);
    EXPECT_EQ(KWKRequests(), questions + 1);
    run->OnWorker([&] { run->poster.ClearDeviceKeyLocal(run->user.ctx, run->provider); });
    EXPECT_FALSE(Stored(guestName()).has_value());
    const std::size_t cost = server.Requests().size() - requests;
    if (!first_cost) first_cost = cost;
    EXPECT_EQ(cost, *first_cost);
  };
  round(0);
  const std::size_t keys = host_store.Keys().size();
  testing::RunNThen4NRounds(3, round,
                            [&](std::size_t) { EXPECT_EQ(host_store.Keys().size(), keys); });
}

// Rounds of users of the device, each a guest whose post is refused, then
// one who signs in and out, N then 4N: what the process kept of their
// names' posts is given back with their records.
TEST_F(Phase2LocalDeviceKeyPosterTest, RoundsOfUsersSignedInAndOutGiveBackWhatTheirPostsKept) {
  ProcessDevicePosts process;
  const InitUserPersistentAuthOptions guest = ephemeral();
  const auto round = [&](std::size_t i) {
    DeviceKeyServiceRun user("round-" + std::to_string(i), server, host_store, dir.str(), process);
    user.user.gctx.setInitAuthOptions(guest);
    RefuseTheHeldPost(server);
    EXPECT_ANY_THROW(user.Ensure(guest));
    user.Ensure(guest);
    user.OnWorker([&] { user.poster.ClearDeviceKeyLocal(user.user.ctx, user.provider); });
  };
  round(0);
  const std::size_t names = process.NamesKept();
  testing::RunNThen4NRounds(3, round, [&](std::size_t) { EXPECT_EQ(process.NamesKept(), names); });
}

// The server's answer that it holds the device, overtaken before the load
// that asked records it: a second host object's post of the same device
// again was refused meanwhile, and the server then said it lacks it. The
// older answer rolls nothing back: a third object, loading the record
// still stored, does not serve the refused device.
TEST_F(Phase2RecordOfAnotherProcess, AnAnswerOvertakenByARefusalConfirmsNothing) {
  const JBDeviceID device_id = StoreElsewhere([](FakeKeyServer&) {}, true);
  const std::unique_ptr<DeviceKeyServiceRun> second = NewRun();
  second->user.gctx.setInitAuthOptions(guest);
  const std::string key = get_ss_key_with_prefix(guestName(), run->env.client().IsDev());
  run->user.logger.ActAtLine("the key server holds the guest device of the record", [&] {
    // Its question and the one after the refusal: the server lacks it now.
    server.FailNextRequests(
        "kwk", FakeKeyServer::Error(404, RARADIVER_ERROR_CODE_KWK_NOT_FOUND, "KWK not found"), 2);
    RefuseTheHeldPost(server);
    // The refused record's deletion fails: the record stays.
    host_store.ThrowOnDeleteOf(key);
    EXPECT_ANY_THROW(second->Ensure(guest));
    host_store.ThrowOnDeleteOf("");
    EXPECT_FALSE(second->provider.HasDeviceKey());
  });
  run->Ensure(guest);
  ASSERT_EQ(JBDeviceID(StoredRecord(guestName()).device_id()), device_id);

  const std::unique_ptr<DeviceKeyServiceRun> third = NewRun();
  third->user.gctx.setInitAuthOptions(guest);
  third->Ensure(guest);
  EXPECT_NE(third->user.gctx.GetJBDeviceID(), device_id)
      << "served a device the server refused after the answer that it held it";
}

// A sign-out while a load of a device it already has is under way, just
// before the load installs what it found: as during a rotation, the
// sign-out counts as coming after the load, which installs nothing and
// says so; the next load makes a device of its own.
TEST_F(Phase2LocalDeviceKeyPosterTest, ASignOutDuringALoadLeavesNoDeviceInstalled) {
  struct Load {
    const char* name;
    // What the load finds: the provider emptied alone, or the cache too.
    std::function<void()> before;
    // The line the load logs just before the sign-out.
    const char* at_line;
  };
  const Load loads[] = {
      {"FromTheCache", [&] { run->provider.SetDeviceKey(nullptr); }, "hit global device key cache"},
      {"FromTheStoredRecord", [&] { run->poster.ClearCache(run->main_ctx, run->provider); },
       "loaded device key successfully"},
  };
  for (const Load& load : loads) {
    SCOPED_TRACE(load.name);
    run->OnWorker([&] { run->poster.ClearDeviceKeyLocal(run->user.ctx, run->provider); });
    run->Ensure();
    const JBDeviceID device_id = run->user.gctx.GetJBDeviceID();
    load.before();
    run->user.logger.ActAtLine(
        load.at_line, [&] { run->poster.ClearDeviceKeyLocal(run->main_ctx, run->provider); });
    EXPECT_ANY_THROW(run->Ensure()) << "a device was served from a cleared record";
    EXPECT_FALSE(run->provider.HasDeviceKey());
    EXPECT_FALSE(
        run->cache.Get(run->user.ctx, UserID(kUid), kFixedPhase2HardwareID, {}, *g_systemClock));
    EXPECT_FALSE(Stored(kPhase2Name).has_value());

    run->Ensure();
    EXPECT_NE(run->user.gctx.GetJBDeviceID(), device_id);
    EXPECT_EQ(StoredRecord().device_id(), run->user.gctx.GetJBDeviceID());
  }
}

// The server's word that it holds no key-wrapping key for the device (nor
// for the hardware id) is the one answer that gives a new device.
TEST_F(Phase2LocalDeviceKeyPosterTest, OnlyNoKWKOnTheServerGivesANewDevice) {
  run->Ensure();
  const JBDeviceID device_id = run->user.gctx.GetJBDeviceID();

  run = NewRun();
  server.FailNextRequests("kwk", FakeKeyServer::Error(404, 5, "KWK not found"), 2);
  run->Ensure();
  EXPECT_NE(run->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_EQ(StoredRecord().device_id(), run->user.gctx.GetJBDeviceID());
  EXPECT_THAT(AllLogs(), HasSubstr("KWK is not found, will make new device key: "));
}

// A slot kept for another instance may be named again by a later context,
// whose token is not the one that made the device: the cached key goes only
// to a token the key server gives that device's key-wrapping key.
TEST_F(Phase2LocalDeviceKeyPosterTest, ASlotsCachedKeyGoesOnlyToATokenTheServerAccepts) {
  const std::string slot = "shadow-of-an-earlier-context";
  server.ExpectAccessToken(kUid, KeyServerTestEnv::kAccessToken);
  const auto ensure = [&](const std::string& token) {
    run->env.client().UpdateAccessToken(token);
    Phase2LocalDeviceKeyPoster poster(&run->user.gctx, run->cache, dir.str(), slot);
    DeviceKeyProvider provider(nullptr);
    run->OnWorker([&] { poster.EnsureDeviceKey(run->user.ctx, provider, {}); });
    return provider.GetDeviceKey();
  };
  const DeviceKey made = ensure(KeyServerTestEnv::kAccessToken);
  ASSERT_TRUE(run->cache.Get(run->user.ctx, UserID(kUid), slot, {}, *g_systemClock).has_value());

  EXPECT_ANY_THROW((void)ensure("a-token-the-server-refuses"));
  EXPECT_TRUE(sameKey(ensure(KeyServerTestEnv::kAccessToken), made));
}

// A poster kept for another instance writes only in its slot and its
// list: the device's own records and list stay as they were, the legacy
// record of the same user among them.
TEST_F(Phase2LocalDeviceKeyPosterTest, ASlottedPostersKeysLeaveTheDevicesOwnListAndRecords) {
  run->Ensure(ephemeral());
  const std::optional<Bytes> own_list = Stored(kSSKEphemeralKeys);
  ASSERT_TRUE(own_list.has_value());
  Record legacy;
  const Bytes legacy_key = DeviceKey::KeyGen().Serialize();
  legacy.set_device_key(legacy_key.data(), legacy_key.size());
  legacy.set_device_id(GenerateJBDeviceID());
  const std::string legacy_bytes = legacy.SerializeAsString();
  const std::string legacy_name =
      getSecretStoreKeyForDeviceKey(UserID(kUid), kHardwareID, ephemeral());
  Store(legacy_name, Bytes(legacy_bytes.begin(), legacy_bytes.end()));

  const std::string slot = "shadow-of-another-instance";
  Phase2LocalDeviceKeyPoster poster(&run->user.gctx, run->cache, dir.str(), slot);
  DeviceKeyProvider provider(nullptr);
  run->OnWorker([&] { poster.EnsureDeviceKey(run->user.ctx, provider, ephemeral()); });
  EXPECT_NE(provider.GetDeviceKey().Serialize(), legacy_key);
  EXPECT_EQ(Stored(kSSKEphemeralKeys), own_list);
  EXPECT_EQ(Stored(legacy_name), Bytes(legacy_bytes.begin(), legacy_bytes.end()));
  const std::optional<Bytes> slot_list = Stored(Phase2LocalDeviceKeyPoster::SlottedEphemeralList());
  ASSERT_TRUE(slot_list.has_value());
  const std::string slot_name = getSecretStoreKeyForDeviceKey(UserID(kUid), slot, ephemeral());
  EXPECT_NE(std::string(slot_list->begin(), slot_list->end()).find(slot_name), std::string::npos);
}

// A key-server client read once serves the whole making of a key: a host
// that clears it meanwhile (a sign-out) does not leave the key made and
// stored but unposted; cleared before, the call is refused as not signed in.
TEST_F(Phase2LocalDeviceKeyPosterTest, AKeyServerClientClearedDuringTheMakingStillPostsTheKey) {
  server.AfterAnswering("kwk", [&] { run->user.gctx.setJBClient(nullptr); });
  run->Ensure();
  ASSERT_TRUE(run->provider.HasDeviceKey());
  ASSERT_FALSE(server.PostedDeviceKeys().empty());
  EXPECT_EQ(server.PostedDeviceKeys().back().device_id().device_id(),
            run->user.gctx.GetJBDeviceID().ToHexString());
  EXPECT_EQ(StoredRecord().device_id(), run->user.gctx.GetJBDeviceID());

  TempDir other_dir;
  testing::RecordingSecretStore other_store;
  DeviceKeyServiceRun signed_out(kUid, server, other_store, other_dir.str());
  signed_out.user.gctx.setJBClient(nullptr);
  EXPECT_THAT([&] { signed_out.Ensure(); },
              ThrowsInternalError<ClientException>(
                  1, 63, HasSubstr("InitUserPersistentAuth must be called first")));
  EXPECT_FALSE(signed_out.provider.HasDeviceKey());
  EXPECT_EQ(other_store.size(), 0u);
}

// Operations of one poster from several threads at once.
class Phase2PosterTurnsTest : public Phase2LocalDeviceKeyPosterTest {
 public:
  // The names the guests' list holds.
  std::set<std::string> Listed() const {
    std::set<std::string> names;
    const std::optional<Bytes> stored = Stored(kSSKEphemeralKeys);
    client::SavedEphemeralDeviceKeys list;
    if (stored && list.ParseFromArray(stored->data(), static_cast<int>(stored->size()))) {
      names.insert(list.keys().begin(), list.keys().end());
    }
    return names;
  }
  // A guest of `second_uid`, on a host object whose queue another host
  // thread runs, signs in, or out (`second_signs_out`), while the write of
  // a guest of `first_uid` has read the guests' list and not written it
  // back: the list then names the guests stored, and only those. Both are
  // signed out at the end.
  void GuestsOnTwoHostThreads(ProcessDevicePosts& process, const std::string& first_uid,
                              const std::string& second_uid, bool second_signs_out) {
    const InitUserPersistentAuthOptions guest = ephemeral();
    DeviceKeyServiceRun first(first_uid, server, host_store, dir.str(), process);
    DeviceKeyServiceRun second(second_uid, server, host_store, dir.str(), process);
    first.user.gctx.setInitAuthOptions(guest);
    second.user.gctx.setInitAuthOptions(guest);
    const auto name_of = [&](const std::string& uid) {
      return getSecretStoreKeyForDeviceKey(UserID(uid), kFixedPhase2HardwareID, guest);
    };
    const std::string second_name = name_of(second_uid);
    if (second_signs_out) second.Ensure(guest);
    ASSERT_EQ(Listed().count(second_name), second_signs_out ? 1u : 0u);

    std::future<void> second_call;
    const auto second_beat = [&] { second.user.manager.ExecuteQueue(second.main_ctx, false); };
    host_store.AfterReadOf(
        get_ss_key_with_prefix(kSSKEphemeralKeys, first.env.client().IsDev()), [&] {
          second_call = std::async(std::launch::async, [&] {
            if (second_signs_out) {
              second.poster.ClearDeviceKeyLocal(second.main_ctx, second.provider);
            } else {
              second.poster.EnsureDeviceKey(second.user.ctx, second.provider, guest);
            }
          });
          std::thread([&] {
            testing::HeartbeatPump second_host(second_beat);
            // Its name listed or unlisted, or its task held
            // back until the first's write ran.
            EXPECT_TRUE(second_host.PumpUntil([&] {
              return (Listed().count(second_name) == 1) != second_signs_out ||
                     process.TasksHeldBack() > 0;
            }));
          }).join();
        });
    first.Ensure(guest);
    testing::HeartbeatPump second_host(second_beat);
    ASSERT_TRUE(second_host.PumpUntil([&] {
      return second_call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    second_host.Pump();
    second_call.get();
    std::set<std::string> stored_guests = {name_of(first_uid)};
    if (!second_signs_out) stored_guests.insert(second_name);
    EXPECT_EQ(Stored(second_name).has_value(), !second_signs_out);
    EXPECT_EQ(Listed(), stored_guests)
        << "the list lost a stored guest's name or kept a deleted one's";
    first.poster.ClearDeviceKeyLocal(first.main_ctx, first.provider);
    if (!second_signs_out) second.poster.ClearDeviceKeyLocal(second.main_ctx, second.provider);
    testing::HeartbeatPump([&] {
      first.user.manager.ExecuteQueue(first.main_ctx, false);
      second_beat();
    }).Pump(3);
  }
};

TEST_F(Phase2PosterTurnsTest, TwoLoadsAtOnceMakeOneDevice) {
  const auto ensure = [&] {
    run->poster.EnsureDeviceKey(Context::NewWorkerThreadContext(Context::JB_SERVICE), run->provider,
                                {});
  };
  run->OnWorker([&] {
    std::future<void> other = std::async(std::launch::async, ensure);
    ensure();
    other.get();
  });
  EXPECT_EQ(server.PostedDeviceKeys().size(), 1u);
  EXPECT_EQ(StoredRecord().device_id(), run->user.gctx.GetJBDeviceID());
}

// A load waiting while another holds the poster's turn does no work: the
// wait is told to its thread's watcher, as the peers' pool watches its
// requests, and the watcher's cancel ends it at once, with the turn's
// holder still waiting for the server's answer to its post. (Its record
// write is only queued, so a wait begun there could find the turn given
// back already.)
TEST_F(Phase2PosterTurnsTest, AWaitForTheTurnIsToldToTheWatcherAndEndsAtItsCancel) {
  const std::shared_ptr<Context> waiting = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  testing::CancelingWatcher watcher(*waiting);
  std::future<void> second;
  bool ended_within_the_turn = false;
  server.AfterAnswering("deviceKey", [&] {
    second = std::async(std::launch::async, [&] {
      const OutsideWaitWatch watch(&watcher);
      run->poster.EnsureDeviceKey(waiting, run->provider, {});
    });
    // Bounded only so that a wait the cancel does not end fails the row.
    ended_within_the_turn = second.wait_for(testing::kPatience) == std::future_status::ready;
  });
  run->OnWorker([&] {
    run->poster.EnsureDeviceKey(run->user.ctx, run->provider, {});
    // A wait the cancel did not end takes the turn now, and its reads need
    // the host's pump.
    if (second.valid()) second.wait();
  });
  EXPECT_TRUE(ended_within_the_turn) << "the wait for the turn outlasted its cancel";
  EXPECT_THROW(second.get(), ContextCanceledException);
  EXPECT_EQ(watcher.begun, 1);
  EXPECT_EQ(watcher.ended, 1);
  EXPECT_EQ(server.PostedDeviceKeys().size(), 1u);
}

class Phase2RotationTurnsTest : public Phase2RotationTest {};

// The host clears the cache from inside the rotation's second write, which
// the rotation waits for: the clear does not wait for the rotation, and
// counts as coming after it, which leaves the new key stored but not
// installed.
TEST_F(Phase2RotationTurnsTest, AClearDuringARotationNeitherWaitsForItNorIsUndone) {
  std::future<void> clear;
  bool cleared = false;
  host_store.DuringSet(2, [&] {
    clear = std::async(std::launch::async,
                       [&] { run->poster.ClearCache(run->main_ctx, run->provider); });
    // Bounded only so that a clear that waits fails the test, not hangs it.
    cleared = clear.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  });
  run->Rotate();
  clear.get();
  EXPECT_TRUE(cleared) << "the clear waited for the rotation, which waited for the host";
  EXPECT_FALSE(run->provider.HasDeviceKey());
  EXPECT_FALSE(
      run->cache.Get(run->user.ctx, UserID(kUid), kFixedPhase2HardwareID, {}, *g_systemClock));
  const Record record = StoredRecord();
  EXPECT_EQ(record.key_generation(), generation + 1);
  EXPECT_FALSE(record.has_new_device_key());

  // The next load finds the rotated key.
  run->Ensure();
  EXPECT_FALSE(sameKey(run->provider.GetDeviceKey(), *old_key));
  EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), Open(record.device_key(), device_id)));
}

// Tells when the watched thread's first wait begins.
class FirstWaitSignal final : public OutsideWaitWatcher {
 public:
  void WaitBegins(const std::string&, bool, std::uint64_t) override {
    if (!told_.exchange(true)) begun.set_value();
  }
  void WaitEnds() override {}

  std::promise<void> begun;

 private:
  std::atomic<bool> told_{false};
};

// Two peers of the user ask for the device while its post is unsettled:
// the second asks once the first's question is answered. The second finds
// what the first settled: one device between them, posted no more than
// once again, and no question whose answer disagrees with the first's.
class Phase2UnsettledPostTurnsTest : public Phase2UnknownPostOutcomeTest {};

TEST_P(Phase2UnsettledPostTurnsTest, TwoPeersSettlingThePostAtOnceShareOneDevice) {
  for (const bool landed : {true, false}) {
    SCOPED_TRACE(landed ? "the post landed" : "the post was lost");
    run->OnWorker([&] { run->poster.ClearDeviceKeyLocal(run->user.ctx, run->provider); });
    const std::size_t posts = PostsSent().size();
    FailTheFirstPost();
    const JBDeviceID device_id(StoredRecord(name()).device_id());
    if (landed) Land(posts);
    const std::size_t sent = PostsSent().size();
    const std::size_t questions = KWKRequests();

    DeviceKeyProvider second_provider{nullptr};
    std::future<void> second;
    FirstWaitSignal turn_wait;
    std::future<void> waiting = turn_wait.begun.get_future();
    bool second_waited = false;
    server.AfterAnswering("kwk", [&] {
      second = std::async(std::launch::async, [&] {
        const OutsideWaitWatch watch(&turn_wait);
        run->poster.EnsureDeviceKey(Context::NewWorkerThreadContext(Context::JB_SERVICE),
                                    second_provider, options);
      });
      // Bounded only so that a second peer that never waits fails the row.
      second_waited = waiting.wait_for(testing::kPatience) == std::future_status::ready;
    });
    run->OnWorker([&] {
      run->poster.EnsureDeviceKey(run->user.ctx, run->provider, options);
      second.get();
    });
    EXPECT_TRUE(second_waited) << "the second peer did not ask while the first settled the post";
    EXPECT_TRUE(sameKey(second_provider.GetDeviceKey(), run->provider.GetDeviceKey()));
    EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
    EXPECT_EQ(PostsSent().size(), sent + (landed ? 0 : 1));
    const auto sent_now = PostsSent();
    for (std::size_t i = posts; i < sent_now.size(); ++i) {
      EXPECT_EQ(sent_now[i].device_id().device_id(), device_id.ToHexString());
    }
    EXPECT_EQ(KWKRequests(), questions + 1) << "the post was settled more than once";
  }
}

INSTANTIATE_TEST_SUITE_P(EachAnswer, Phase2UnsettledPostTurnsTest, EachOutcomeAndKind(),
                         OutcomeAndKindName);

// Tells whether the watched call's first wait for what another thread
// holds came before it ended, cancelling `cancel` at that wait when one is
// given.
class WaitForAnotherThread final : public OutsideWaitWatcher {
 public:
  explicit WaitForAnotherThread(Context* cancel) : cancel_(cancel) {}
  void WaitBegins(const std::string& origin, bool for_the_host, std::uint64_t) override {
    if (!origin.empty()) return;
    if (for_the_host) {
      waited_for_the_host = true;
      return;
    }
    if (cancel_ != nullptr) cancel_->Cancel();
    tell(true);
  }
  void WaitEnds() override {}
  // The watched call ended.
  void Ended() { tell(false); }

  std::promise<bool> waited;
  // The watched call waited for the host since this was last cleared.
  std::atomic<bool> waited_for_the_host{false};

 private:
  void tell(bool wait) {
    if (!told_.exchange(true)) waited.set_value(wait);
  }

  Context* const cancel_;
  std::atomic<bool> told_{false};
};

// What becomes of a guest's post under way in one host object of the
// process while a second one loads the record it stored.
struct PostUnderWayElsewhere {
  const char* name;
  // Staged before the held post reaches the server.
  std::function<void(FakeKeyServer&)> outcome;
  bool refused;
  // The second load is cancelled as it waits.
  bool cancel;
  // The second object's queued work runs on a host thread of its own, as
  // the first's deletion of the refused record has read it, until the
  // second's new record is stored or the second waits to write it.
  bool second_host_thread = false;
  // The deletion, read, takes longer than the second's wait to write.
  bool deletion_late = false;
  friend void PrintTo(const PostUnderWayElsewhere& c, std::ostream* os) { *os << c.name; }
};

class Phase2PostUnderWayElsewhereTest
    : public Phase2LocalDeviceKeyPosterTest,
      public ::testing::WithParamInterface<PostUnderWayElsewhere> {};

// The second object's load waits for the post's outcome: it serves that
// device once the server took it, makes another once it refused it, and
// ends at its cancel, the post still under way.
TEST_P(Phase2PostUnderWayElsewhereTest, ASecondHostObjectsLoadWaitsForThePostsOutcome) {
  const PostUnderWayElsewhere& row = GetParam();
  const InitUserPersistentAuthOptions guest = ephemeral();
  const std::string name = guestName();
  run->user.gctx.setInitAuthOptions(guest);
  const std::unique_ptr<DeviceKeyServiceRun> second = NewRun();
  second->user.gctx.setInitAuthOptions(guest);

  server.HoldRequests("deviceKey");
  std::future<void> first = std::async(std::launch::async, [&] {
    run->poster.EnsureDeviceKey(run->user.ctx, run->provider, guest);
  });
  // The row's thread is the host's main thread, which runs what either
  // object queued for it one task at a time.
  testing::HeartbeatPump host([&] {
    run->user.manager.ExecuteQueue(run->main_ctx, false);
    second->user.manager.ExecuteQueue(second->main_ctx, false);
  });
  const auto ready = [](auto& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  ASSERT_TRUE(host.PumpUntil([&] { return server.HeldRequestIDs().size() == 1 && Stored(name); }));
  server.HoldRequests("deviceKey", false);
  const JBDeviceID first_device(StoredRecord(name).device_id());

  const std::shared_ptr<Context> second_ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  WaitForAnotherThread wait(row.cancel ? second_ctx.get() : nullptr);
  std::future<bool> waited = wait.waited.get_future();
  std::future<void> second_load = std::async(std::launch::async, [&] {
    const OutsideWaitWatch watch(&wait);
    const auto ended = gsl::finally([&] { wait.Ended(); });
    second->poster.EnsureDeviceKey(second_ctx, second->provider, guest);
  });
  // Bounded only so that a load that neither waits nor ends fails the row.
  ASSERT_TRUE(host.PumpUntil([&] { return ready(waited); }));
  EXPECT_TRUE(waited.get()) << "the load did not wait for the post under way";
  if (row.deletion_late) {
    host_store.AfterReadOf(get_ss_key_with_prefix(name, run->env.client().IsDev()), [&] {
      EXPECT_TRUE(second->user.clock.AdvanceOnceWaiting(
          Manager::kTaskHandledTimeout, Manager::kTaskHandledTimeout, testing::kPatience));
      EXPECT_EQ(second_load.wait_for(testing::kPatience), std::future_status::ready);
    });
  }
  if (row.second_host_thread) {
    wait.waited_for_the_host = false;
    host_store.AfterReadOf(get_ss_key_with_prefix(name, run->env.client().IsDev()), [&] {
      std::thread([&] {
        testing::HeartbeatPump second_host(
            [&] { second->user.manager.ExecuteQueue(second->main_ctx, false); });
        // It stores a record of its own, or waits for the deletion first.
        EXPECT_TRUE(second_host.PumpUntil([&] {
          return wait.waited_for_the_host ||
                 !(JBDeviceID(StoredRecord(name).device_id()) == first_device);
        }));
      }).join();
    });
  }

  row.outcome(server);
  EXPECT_EQ(server.ReleaseHeld(), 1u);
  ASSERT_TRUE(host.PumpUntil([&] { return ready(first) && ready(second_load); }));
  // What either queued last: the refused record's deletion, the new one's
  // write.
  host.Pump();
  if (row.refused) {
    EXPECT_ANY_THROW(first.get());
  } else {
    first.get();
    EXPECT_EQ(run->user.gctx.GetJBDeviceID(), first_device);
  }
  if (row.cancel) {
    EXPECT_THROW(second_load.get(), ContextCanceledException);
    EXPECT_FALSE(second->provider.HasDeviceKey());
    return;
  }
  if (row.deletion_late) {
    // It gave up, wrote nothing, and the next call, the deletion run, works.
    EXPECT_THAT([&] { second_load.get(); },
                ThrowsInternalError<ClientException>(1, 194, HasSubstr("has not run yet")));
    EXPECT_FALSE(second->provider.HasDeviceKey());
    EXPECT_FALSE(Stored(name).has_value());
    second->Ensure(guest);
  } else {
    second_load.get();
  }
  const JBDeviceID second_device = second->user.gctx.GetJBDeviceID();
  EXPECT_EQ(second_device == first_device, !row.refused)
      << (row.refused ? "served the device the server refused" : "made a second device");
  EXPECT_EQ(StoredRecord(name).device_id(), second_device);
  EXPECT_TRUE(server.DeviceKeyRecord(kUid, second_device.ToHexString()));
}

INSTANTIATE_TEST_SUITE_P(
    EachOutcome, Phase2PostUnderWayElsewhereTest,
    ::testing::Values(PostUnderWayElsewhere{"Confirmed", [](FakeKeyServer&) {}, false, false},
                      PostUnderWayElsewhere{"Refused", RefuseTheHeldPost, true, false},
                      PostUnderWayElsewhere{"CancelledWhileItWaits", [](FakeKeyServer&) {}, false,
                                            true},
                      PostUnderWayElsewhere{"RefusedWhileAnotherHostThreadWrites",
                                            RefuseTheHeldPost, true, false, true},
                      PostUnderWayElsewhere{"RefusedAndItsDeletionLate", RefuseTheHeldPost, true,
                                            false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// One host object whose queue a second host thread runs while the first is
// inside the write of a new record whose post the server then refuses: the
// refused record's deletion runs only after the write it takes back, on
// whichever thread, so no refused record is left, of either kind.
TEST_F(Phase2PosterTurnsTest, ARefusedRecordsDeletionWaitsForItsWriteOnAnotherHostThread) {
  for (const bool guest : {false, true}) {
    SCOPED_TRACE(guest ? "guest" : "persistent");
    const InitUserPersistentAuthOptions options =
        guest ? ephemeral() : InitUserPersistentAuthOptions();
    const std::string name = guest ? guestName() : kPhase2Name;
    run = NewRun();
    run->user.gctx.setInitAuthOptions(options);
    RefuseTheHeldPost(server);
    std::future<void> ensure = std::async(std::launch::async, [&] {
      run->poster.EnsureDeviceKey(run->user.ctx, run->provider, options);
    });
    const auto ended = [&] {
      return ensure.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    const auto beat = [&] { run->user.manager.ExecuteQueue(run->main_ctx, false); };
    host_store.DuringSetOf(get_ss_key_with_prefix(name, run->env.client().IsDev()), [&] {
      std::thread([&] {
        testing::HeartbeatPump second_host(beat);
        EXPECT_TRUE(second_host.PumpUntil(ended));
        // What the refusal queued last.
        second_host.Pump();
      }).join();
    });
    testing::HeartbeatPump host(beat);
    ASSERT_TRUE(host.PumpUntil(ended));
    host.Pump();
    EXPECT_ANY_THROW(ensure.get());
    EXPECT_FALSE(Stored(name).has_value()) << "the refused record was left";
    run->Ensure(options);
    EXPECT_EQ(StoredRecord(name).device_id(), run->user.gctx.GetJBDeviceID());
  }
}

// The guests' list is one record that every guest's write and unlisting
// reads, changes and writes back, whatever user's record the task is of. A
// second user's guest, on an object whose queue another host thread runs,
// signs in (its name listed) or out (its name unlisted) while the first
// guest's write has read the list and not written it back yet: the list
// the two leave names every guest record stored, and only those.
TEST_F(Phase2PosterTurnsTest, TwoGuestsListedOrUnlistedOnTwoHostThreadsLoseNoName) {
  for (const bool second_signs_out : {false, true}) {
    SCOPED_TRACE(second_signs_out ? "the second signs out" : "the second signs in");
    GuestsOnTwoHostThreads(ProcessDevicePosts::OfThisProcess(), kUid, "u2", second_signs_out);
  }
}

// Rounds of those two guests, new users each round, both signed out at its
// end: what the process keeps of their names, the tasks held back and the
// store's entries come back to where the first round left them.
TEST_F(Phase2PosterTurnsTest, RoundsOfGuestsOnTwoHostThreadsGiveBackWhatTheFirstRoundLeft) {
  ProcessDevicePosts process;
  const auto round = [&](std::size_t i) {
    for (const bool second_signs_out : {false, true}) {
      GuestsOnTwoHostThreads(process, "first-" + std::to_string(i), "second-" + std::to_string(i),
                             second_signs_out);
    }
  };
  round(0);
  const std::size_t names = process.NamesKept();
  const std::size_t entries = host_store.size();
  testing::RunNThen4NRounds(3, round, [&](std::size_t) {
    EXPECT_EQ(process.NamesKept(), names);
    EXPECT_EQ(process.TasksHeldBack(), 0u);
    EXPECT_EQ(host_store.size(), entries);
    EXPECT_TRUE(Listed().empty());
  });
}

// A second host object of the user, to which the server no longer gives
// the stored device's key-wrapping key, makes a device whose post it
// refuses while the first object resolves the pending record; the refused
// record's deletion has read it, on the second's host thread, when the
// resolution comes to write. The resolution waits for the deletion, and
// the record it stores stays.
TEST_F(Phase2RotationTurnsTest, AResolutionWaitsForAnotherObjectsRefusedRecordsDeletion) {
  StorePending(generation, SealedString(*old_key), SealedString(DeviceKey::KeyGen()));
  const std::string stored_name = get_ss_key_with_prefix(kPhase2Name, run->env.client().IsDev());
  run = NewRun();
  const std::unique_ptr<DeviceKeyServiceRun> maker = NewRun();
  const auto ready = [](auto& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  const auto resolver_beat = [&] { run->user.manager.ExecuteQueue(run->main_ctx, false); };

  // The resolver has read the record and waits for the chain.
  server.HoldRequests("sigchain");
  WaitForAnotherThread wait(nullptr);
  std::future<void> resolving = std::async(std::launch::async, [&] {
    const OutsideWaitWatch watch(&wait);
    run->poster.EnsureDeviceKey(run->user.ctx, run->provider, {});
  });
  testing::HeartbeatPump host(resolver_beat);
  ASSERT_TRUE(host.PumpUntil([&] { return server.HeldRequestIDs().size() == 1; }));

  server.FailNextRequests("kwk", FakeKeyServer::Error(404, 5, "KWK not found"), 2);
  RefuseTheHeldPost(server);
  host_store.DuringSetOf(stored_name, [&] {
    host_store.AfterReadOf(stored_name, [&] {
      const std::optional<Bytes> refused = Stored(kPhase2Name);
      wait.waited_for_the_host = false;
      server.HoldRequests("sigchain", false);
      server.ReleaseHeld();
      std::thread([&] {
        testing::HeartbeatPump resolver_host(resolver_beat);
        // It stores its resolution, or waits for the deletion first.
        EXPECT_TRUE(resolver_host.PumpUntil(
            [&] { return wait.waited_for_the_host || Stored(kPhase2Name) != refused; }));
      }).join();
    });
  });
  std::future<void> making = std::async(std::launch::async, [&] {
    maker->poster.EnsureDeviceKey(maker->user.ctx, maker->provider, {});
  });
  testing::HeartbeatPump hosts([&] {
    resolver_beat();
    maker->user.manager.ExecuteQueue(maker->main_ctx, false);
  });
  ASSERT_TRUE(hosts.PumpUntil([&] { return ready(resolving) && ready(making); }));
  hosts.Pump();
  EXPECT_ANY_THROW(making.get());
  resolving.get();
  EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), *old_key));
  ASSERT_TRUE(Stored(kPhase2Name).has_value()) << "the deletion took the resolved record";
  const Record resolved = StoredRecord();
  EXPECT_EQ(resolved.device_id(), device_id);
  EXPECT_FALSE(resolved.has_new_device_key());
}

// A second host object of the user, to which the server no longer gives
// the stored device's key-wrapping key, makes a device whose post it
// refuses while a guest of another user signs out on a third host object,
// whose host thread is inside the guest's unlisting: the second's record
// write and the refused record's deletion are held back behind it. The
// first object's rotation, which read the record before, comes to its
// first write (the record holding both keys) meanwhile: it waits until
// they ran, and the record it stores is the one the host holds when the
// link is posted, as a crash there needs.
TEST_F(Phase2RotationTurnsTest, ARotationsFirstWriteWaitsForAHeldBackRefusedRecordsDeletion) {
  const InitUserPersistentAuthOptions guest = ephemeral();
  DeviceKeyServiceRun third("u3", server, host_store, dir.str());
  third.user.gctx.setInitAuthOptions(guest);
  third.Ensure(guest);
  const std::unique_ptr<DeviceKeyServiceRun> maker = NewRun();
  const auto ready = [](auto& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  const auto rotator_beat = [&] { run->user.manager.ExecuteQueue(run->main_ctx, false); };
  const auto maker_beat = [&] { maker->user.manager.ExecuteQueue(maker->main_ctx, false); };
  const auto third_beat = [&] { third.user.manager.ExecuteQueue(third.main_ctx, false); };

  std::optional<Record> at_the_link;
  server.AfterAnswering("device/rotate", [&] { at_the_link = StoredRecord(); });
  // The rotation has read the record and waits for the chain.
  server.HoldRequests("sigchain");
  WaitForAnotherThread wait(nullptr);
  const std::shared_ptr<Context> ctx = run->KeyedCtx();
  std::future<void> rotating = std::async(std::launch::async, [&] {
    const OutsideWaitWatch watch(&wait);
    run->poster.RotateDeviceKey(ctx, run->provider);
  });
  testing::HeartbeatPump host(rotator_beat);
  ASSERT_TRUE(host.PumpUntil([&] { return server.HeldRequestIDs().size() == 1; }));

  std::future<void> making;
  host_store.AfterReadOf(
      get_ss_key_with_prefix(kSSKEphemeralKeys, third.env.client().IsDev()), [&] {
        std::thread([&] {
          server.FailNextRequests("kwk", FakeKeyServer::Error(404, 5, "KWK not found"), 2);
          RefuseTheHeldPost(server);
          making = std::async(std::launch::async, [&] {
            maker->poster.EnsureDeviceKey(maker->user.ctx, maker->provider, {});
          });
          // Refused, its write held back (the deletion waits behind it).
          testing::HeartbeatPump maker_host(maker_beat);
          EXPECT_TRUE(maker_host.PumpUntil([&] {
            return ready(making) && ProcessDevicePosts::OfThisProcess().TasksHeldBack() > 0;
          }));
          wait.waited_for_the_host = false;
          server.HoldRequests("sigchain", false);
          server.ReleaseHeld();
          testing::HeartbeatPump rotator_host(rotator_beat);
          // It waits for them; a write it queued instead comes to run here.
          EXPECT_TRUE(rotator_host.PumpUntil([&] { return wait.waited_for_the_host.load(); }));
          rotator_host.Pump();
        }).join();
      });
  third.poster.ClearDeviceKeyLocal(third.main_ctx, third.provider);
  testing::HeartbeatPump hosts([&] {
    third_beat();
    rotator_beat();
    maker_beat();
  });
  ASSERT_TRUE(hosts.PumpUntil([&] { return ready(rotating); }));
  hosts.Pump();
  EXPECT_ANY_THROW(making.get());
  rotating.get();
  ASSERT_TRUE(at_the_link.has_value());
  EXPECT_EQ(at_the_link->device_id(), device_id);
  EXPECT_TRUE(at_the_link->has_new_device_key()) << "the rotation's record was overwritten or gone";
  ASSERT_TRUE(Stored(kPhase2Name).has_value()) << "the deletion took the rotation's record";
  const Record rotated = StoredRecord();
  EXPECT_EQ(rotated.device_id(), device_id);
  EXPECT_FALSE(rotated.has_new_device_key());
  EXPECT_FALSE(sameKey(run->provider.GetDeviceKey(), *old_key));
  EXPECT_EQ(run->ChainGeneration(), generation + 1);
}

// A second rotation asked for by a host call made while the first one is
// past its link waits for the first one's turn, then rotates the key that
// one installed: its link is signed by the key the chain names, and it
// reads the chain with that key.
TEST_F(Phase2RotationTurnsTest, ARotationAskedForDuringAnotherRotatesTheKeyThatOneInstalled) {
  std::future<void> second;
  FirstWaitSignal turn_wait;
  std::future<void> waiting = turn_wait.begun.get_future();
  bool second_waited = false;
  server.AfterAnswering("device/rotate", [&] {
    const std::shared_ptr<Context> ctx = run->KeyedCtx();
    second = std::async(std::launch::async, [&, ctx] {
      const OutsideWaitWatch watch(&turn_wait);
      run->poster.RotateDeviceKey(ctx, run->provider);
    });
    // Bounded only so that a second rotation that never waits fails the row.
    second_waited = waiting.wait_for(testing::kPatience) == std::future_status::ready;
  });
  run->OnWorker([&] {
    run->poster.RotateDeviceKey(run->KeyedCtx(), run->provider);
    second.get();
  });
  EXPECT_TRUE(second_waited) << "the second rotation did not wait for the first one's turn";
  const DeviceKey installed = run->provider.GetDeviceKey();
  EXPECT_EQ(run->ChainGeneration(), generation + 2);
  const Record record = StoredRecord();
  EXPECT_FALSE(record.has_new_device_key());
  EXPECT_EQ(record.key_generation(), generation + 2);
  EXPECT_TRUE(sameKey(Open(record.device_key(), device_id), installed));
  EXPECT_TRUE(run->DBOpensUnder(installed));
}

// Where a rotation stops, and the key the next start picks.
struct Interruption {
  std::string name;
  std::function<void(Phase2RotationTest&)> arm;
  bool picks_new_key;
  bool database_rekeyed;
  // The rotation ends without an error: nothing of it is left undone.
  bool finishes = false;
};

class Phase2InterruptedRotationTest : public Phase2RotationTest,
                                      public ::testing::WithParamInterface<Interruption> {
 protected:
  void Disarm() {
    for (const char* path : {"sigchain", "deviceKey", "device/rotate"}) server.RestoreAnswers(path);
    host_store.ThrowOnSet(0);
  }
};

TEST_P(Phase2InterruptedRotationTest, TheRestartPicksTheKeyTheChainHolds) {
  const Interruption& row = GetParam();
  row.arm(*this);
  std::optional<DeviceKey> new_key;
  if (row.finishes) {
    run->Rotate();
  } else {
    EXPECT_ANY_THROW(run->Rotate());
  }
  Disarm();
  const Record left = StoredRecord();
  if (left.has_new_device_key()) new_key = Open(left.new_device_key(), device_id);
  if (!left.has_new_device_key() && left.key_generation() == generation + 1) {
    new_key = Open(left.device_key(), device_id);
  }
  // Once the chain names the new key the running process installs it, also
  // when the rotation then fails; before that it keeps the old key.
  if (row.picks_new_key) {
    ASSERT_TRUE(new_key.has_value());
    EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), *new_key));
  } else {
    EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), *old_key));
  }

  Restart();
  const DeviceKey picked = run->provider.GetDeviceKey();
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
  if (row.picks_new_key) {
    ASSERT_TRUE(new_key.has_value());
    EXPECT_TRUE(sameKey(picked, *new_key));
  } else {
    EXPECT_TRUE(sameKey(picked, *old_key));
  }
  const Record resolved = StoredRecord();
  EXPECT_FALSE(resolved.has_new_device_key());
  EXPECT_TRUE(sameKey(Open(resolved.device_key(), device_id), picked));
  if (row.database_rekeyed) {
    EXPECT_TRUE(run->DBOpensUnder(picked));
  }
  // No temporary database or inbox is left behind.
  EXPECT_FALSE(run->user.gctx.HasDBConn());
  EXPECT_FALSE(run->user.gctx.HasSigchainInbox());
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, Phase2InterruptedRotationTest,
    ::testing::Values(
        Interruption{"user_load_fails",
                     [](auto& t) {
                       t.server.FailRequests("sigchain", FakeKeyServer::Error(500, 9, "down"));
                     },
                     false, false},
        Interruption{"first_write_fails", [](auto& t) { t.host_store.ThrowOnSet(1); }, false,
                     false},
        Interruption{
            "key_post_fails",
            [](auto& t) { t.server.FailRequests("deviceKey", FakeKeyServer::Error(500, 9, "no")); },
            false, false},
        Interruption{"link_post_fails",
                     [](auto& t) {
                       t.server.FailRequests("device/rotate", FakeKeyServer::Error(403, 9, "no"));
                     },
                     false, false},
        Interruption{"rekey_fails",
                     [](auto& t) {
                       t.server.AfterAnswering("device/rotate",
                                               [&t] { t.run->user.gctx.ClearDBConn(); });
                     },
                     true, true},
        Interruption{"second_write_fails", [](auto& t) { t.host_store.ThrowOnSet(2); }, true, true},
        // The key server stored the link, but its answer went astray: the
        // chain it serves names the new key all the same.
        Interruption{"link_answer_lost",
                     [](auto& t) {
                       t.server.LoseNextAnswer("device/rotate",
                                               FakeKeyServer::Error(400, 5, "answer lost"));
                     },
                     true, true, true},
        Interruption{"finished", [](auto&) {}, true, true, true}),
    [](const auto& info) { return info.param.name; });

// Rotations in a row, each with its rekey of the user's file refused or
// taken, with or without a restart between them.
struct RekeysInARow {
  std::string name;
  // Per rotation: another connection holds the file's write lock once its
  // link is posted, so its rekey fails.
  std::vector<bool> refused;
  bool restart_between = false;
};

// Rotations whose rekey of the user's file another connection refuses.
// What the device holds after a round of rotations.
struct DeviceHoldings {
  std::size_t descriptors;
  std::size_t files;
  std::size_t records;
  bool operator==(const DeviceHoldings& o) const {
    return descriptors == o.descriptors && files == o.files && records == o.records;
  }
  friend std::ostream& operator<<(std::ostream& os, const DeviceHoldings& h) {
    return os << h.descriptors << " descriptors, " << h.files << " files, " << h.records
              << " records";
  }
};

class Phase2RefusedRekeyTest : public Phase2RotationTest {
 protected:
  // The keys the stored record names: the file is to be under one of them.
  std::vector<DeviceKey> RecordedKeys() const {
    return testing::RecordedDeviceKeys(server, host_store, UserID(kUid));
  }
  std::string DatabaseFile() const {
    return db::UserDBFilepath({dir.str(), kUid, device_id, run->env.client().IsDev()});
  }
  std::string Integrity() {
    std::string integrity;
    run->user.gctx.GetDBConn()->QueryRow("PRAGMA integrity_check;").Scan(&integrity);
    return integrity;
  }
  DeviceHoldings Holdings() const {
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.str())) {
      ++files;
    }
    return DeviceHoldings{testing::OpenDescriptorCount(), files, host_store.size()};
  }

  std::optional<testing::LockedDatabaseFile> locked;
};

class Phase2RekeysInARowTest : public Phase2RefusedRekeyTest,
                               public ::testing::WithParamInterface<RekeysInARow> {};

// Whatever rekeys were refused, the file is at each point under a key the
// stored record names: a restart opens it under the key it picks, the
// record names that key alone, and the file reads whole.
TEST_P(Phase2RekeysInARowTest, TheFileStaysUnderAKeyTheRecordHolds) {
  const RekeysInARow& row = GetParam();
  for (std::size_t i = 0; i < row.refused.size(); ++i) {
    if (i > 0 && row.restart_between) {
      run = NewRun();
      run->Start();
    }
    if (row.refused[i])
      testing::RefuseTheNextRekeyOf(server, DatabaseFile(), RecordedKeys(), locked);
    if (row.refused[i]) {
      EXPECT_ANY_THROW(run->Rotate()) << "rotation " << i;
    } else {
      EXPECT_NO_THROW(run->Rotate()) << "rotation " << i;
    }
    locked.reset();
    server.RestoreAnswers("device/rotate");
    const std::vector<DeviceKey> recorded = RecordedKeys();
    EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(),
                            [&](const DeviceKey& key) { return run->DBOpensUnder(key); }))
        << "after rotation " << i << " the file is under no key the record holds";
  }

  run = NewRun();
  ASSERT_NO_THROW(run->Start());
  const DeviceKey picked = run->provider.GetDeviceKey();
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_FALSE(StoredRecord().has_new_device_key());
  EXPECT_TRUE(sameKey(Open(StoredRecord().device_key(), device_id), picked));
  EXPECT_EQ(run->ChainGeneration(), generation + row.refused.size());
  EXPECT_EQ(Integrity(), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    EachOrder, Phase2RekeysInARowTest,
    ::testing::Values(RekeysInARow{"refused_refused", {true, true}},
                      RekeysInARow{"refused_taken", {true, false}},
                      RekeysInARow{"taken_refused", {false, true}},
                      RekeysInARow{"refused_refused_refused", {true, true, true}},
                      RekeysInARow{"refused_restart_refused", {true, true}, true},
                      RekeysInARow{"refused_restart_taken", {true, false}, true}),
    [](const auto& info) { return info.param.name; });

// Long runs of refused and taken rekeys hold no more than the first round
// left: each round ends with the file under the key the record names alone,
// and its refused rekey waits as long as the first one did. The waits for
// the locked file run on the stepped busy clock.
TEST_F(Phase2RefusedRekeyTest, RoundsOfRefusedRekeysGiveBackWhatTheFirstLeft) {
  const testing::SteppedBusyClock busy;
  std::optional<int> first_round_sleeps;
  const auto round = [&](std::size_t) {
    const int sleeps_before = busy.Sleeps();
    testing::RefuseTheNextRekeyOf(server, DatabaseFile(), RecordedKeys(), locked);
    EXPECT_ANY_THROW(run->Rotate());
    locked.reset();
    server.RestoreAnswers("device/rotate");
    EXPECT_NO_THROW(run->Rotate());
    const std::vector<DeviceKey> recorded = RecordedKeys();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(run->DBOpensUnder(recorded.front()));
    EXPECT_EQ(Integrity(), "ok");
    const int sleeps = busy.Sleeps() - sleeps_before;
    if (!first_round_sleeps) first_round_sleeps = sleeps;
    EXPECT_EQ(sleeps, *first_round_sleeps);
  };
  round(0);
  EXPECT_GE(first_round_sleeps.value_or(0), testing::SteppedBusyClock::kTimeOutSleeps)
      << "the refused rekey never waited for the locked file";
  const DeviceHoldings first = Holdings();
  const std::size_t threads = testing::ThreadCount();
  constexpr std::size_t kN = 4;
  testing::RunNThen4NRounds(kN, round, [&](std::size_t) {
    EXPECT_EQ(Holdings(), first);
    EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
  });
  EXPECT_EQ(run->ChainGeneration(), generation + 2 * (5 * kN + 1));
}

class Phase2RotationBesideALoadTest : public Phase2RefusedRekeyTest {
 protected:
  // A load of the own user through the service's loader, on a context
  // keyed with the key it settled on; the device's generation it read.
  uint32_t LoadOwnWithSettledKey() {
    const std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
    const std::shared_ptr<const User> user =
        LoadWithSettledKey(ctx, run->provider, [&](const std::shared_ptr<Context>& keyed) {
          return run->user.gctx.GetUserLoader()->LoadUser(
              keyed, LoadUserArg(UserID(kUid)).SetForceLatest());
        });
    return user->find_device_by_id(device_id, user_sigchain::ShouldAllowRevoked::kRefuse)
        .key_generation();
  }
};

// Round after round the device key is rotated while the own user loads on
// other threads: one loading throughout, and one started inside each
// rotation's window (once its link is posted, before its rekey). Every load
// ends with the user, at a generation no older than the last rotation that
// ended before it began; the rotations all take, and the file ends under
// the key the record names alone.
TEST_F(Phase2RotationBesideALoadTest, LoadsOnOtherThreadsEndWithTheUserAsEachRotationLeftIt) {
  constexpr uint32_t kRotations = 3;
  std::atomic<uint32_t> rotated{0};
  std::atomic<bool> done{false};
  std::vector<std::string> failures;
  uint32_t loads = 0;
  std::thread loading([&] {
    while (!done.load()) {
      const uint32_t before = rotated.load();
      try {
        const uint32_t read = LoadOwnWithSettledKey();
        if (read < generation + before || read > generation + kRotations) {
          failures.push_back("generation " + std::to_string(read) + " after " +
                             std::to_string(before) + " rotations");
        }
      } catch (const std::exception& e) {
        failures.emplace_back(e.what());
      }
      ++loads;
    }
  });
  for (uint32_t r = 1; r <= kRotations; ++r) {
    std::future<uint32_t> in_window;
    server.AfterAnswering("device/rotate", [&] {
      in_window = std::async(std::launch::async, [&] { return LoadOwnWithSettledKey(); });
    });
    EXPECT_NO_THROW(run->Rotate()) << "rotation " << r;
    server.RestoreAnswers("device/rotate");
    rotated = r;
    try {
      EXPECT_EQ(in_window.get(), generation + r) << "rotation " << r;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the load in rotation " << r << "'s window: " << e.what();
    }
  }
  done = true;
  loading.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_GT(loads, 0U);
  EXPECT_EQ(LoadOwnWithSettledKey(), generation + kRotations);
  const std::vector<DeviceKey> recorded = RecordedKeys();
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_TRUE(sameKey(recorded.front(), run->provider.GetDeviceKey()));
  EXPECT_TRUE(run->DBOpensUnder(recorded.front()));
  EXPECT_EQ(Integrity(), "ok");
}

// A disk that fills up once a rotation's link is posted: the rotation's
// writes to the user's file (its load's, its rekey's) find the journal
// refused, or the file's own pages.
struct FullDiskAtRotation {
  std::string name;
  int refused;
  // Whether room comes back only after a restart.
  bool restart;
};

// Declared before the run, whose file opens on it.
struct OnAFullDisk {
  testing::FailingWritesVfs disk;
};

class Phase2FullDiskRotationTest : protected OnAFullDisk,
                                   public Phase2RefusedRekeyTest,
                                   public ::testing::WithParamInterface<FullDiskAtRotation> {};

// The rotation fails saying why; the file reads whole under one key the
// record names, and the record names the rotated key alone only over a
// file under it. Once there is room, running on or after a restart, the
// next load gives the same device with the chain's key alone over a file
// under it.
TEST_P(Phase2FullDiskRotationTest, TheFileStaysUnderAKeyTheRecordNamesUntilThereIsRoom) {
  const FullDiskAtRotation& row = GetParam();
  server.AfterAnswering("device/rotate", [this, kind = row.refused] {
    disk.Arm(kind, 1, testing::FailingWritesVfs::kUntilDisarmed);
  });
  try {
    run->Rotate();
    ADD_FAILURE() << "a rotation over a full disk reported success";
  } catch (const std::exception& e) {
    // The rekey's rewrite fails, or, the link's floor having met the full
    // disk first, the rekey's transaction cannot begin.
    EXPECT_THAT(e.what(), ::testing::AnyOf(HasSubstr("stays under its old key"),
                                           HasSubstr("database or disk is full")));
  }
  disk.Disarm();
  server.RestoreAnswers("device/rotate");
  const std::vector<DeviceKey> recorded = RecordedKeys();
  EXPECT_EQ(std::count_if(recorded.begin(), recorded.end(),
                          [&](const DeviceKey& key) { return run->DBOpensUnder(key); }),
            1)
      << "the file is under no key the record holds, or the record names two it opens";

  if (row.restart) {
    run = NewRun();
    ASSERT_NO_THROW(run->Start());
  } else {
    ASSERT_NO_THROW(run->Rotate());
  }
  const DeviceKey picked = run->provider.GetDeviceKey();
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_FALSE(StoredRecord().has_new_device_key());
  EXPECT_TRUE(sameKey(Open(StoredRecord().device_key(), device_id), picked));
  EXPECT_TRUE(run->DBOpensUnder(picked));
  EXPECT_EQ(Integrity(), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    EachWrite, Phase2FullDiskRotationTest,
    ::testing::Values(FullDiskAtRotation{"JournalRunningOn", SQLITE_OPEN_MAIN_JOURNAL, false},
                      FullDiskAtRotation{"JournalThenARestart", SQLITE_OPEN_MAIN_JOURNAL, true},
                      FullDiskAtRotation{"PagesRunningOn", SQLITE_OPEN_MAIN_DB, false},
                      FullDiskAtRotation{"PagesThenARestart", SQLITE_OPEN_MAIN_DB, true}),
    [](const auto& info) { return info.param.name; });

// The commit of a rotation's rekey fails at one of its steps, once or until
// the disk is sound again.
struct FailedRekeyCommit {
  std::string name;
  int kind;
  testing::FailingWritesVfs::Step step;
  int count;
};

class Phase2FailedRekeyCommitTest : protected OnAFullDisk,
                                    public Phase2RefusedRekeyTest,
                                    public ::testing::WithParamInterface<FailedRekeyCommit> {};

// The rotation fails saying the file stays under its old key (a failure
// that passed may let the rewrite commit after all, and the rotation tell
// so); nothing the file held is lost, it reads whole under one key the
// record names, and the next rotation, and a restart after it, go on under
// the chain's key alone.
TEST_P(Phase2FailedRekeyCommitTest, TheRotationFailsClosedAndTheNextCallWorks) {
  const FailedRekeyCommit& row = GetParam();
  run->user.gctx.GetDBConn()->Exec("CREATE TABLE kept (v TEXT)");
  run->user.gctx.GetDBConn()->Exec("INSERT INTO kept VALUES ('before the rotation')");
  const auto kept = [this] {
    unsigned int rows = 0;
    run->user.gctx.GetDBConn()->QueryRow("SELECT count(*) FROM kept").Scan(&rows);
    return rows;
  };
  run->user.logger.ActAtLine("rekeying sqlite DB", [this, &row] {
    disk.ArmAtTheNextCommitOf(run->user.gctx.GetDBConn(), row.kind, row.count, row.step);
  });
  try {
    run->Rotate();
    // A failure that passed may let the connection's own COMMIT that ends
    // the rekey commit the rewrite after all: only then is it told taken.
    EXPECT_EQ(row.count, 1) << "a rotation whose rekey failed to commit reported success";
    EXPECT_TRUE(run->DBOpensUnder(run->provider.GetDeviceKey()))
        << "a rekey told taken left the file under another key";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("stays under its old key"));
  }
  EXPECT_GT(disk.Refused(), 0) << "the rekey's commit met no failure";
  disk.Disarm();
  const std::vector<DeviceKey> recorded = RecordedKeys();
  EXPECT_EQ(std::count_if(recorded.begin(), recorded.end(),
                          [&](const DeviceKey& key) { return run->DBOpensUnder(key); }),
            1)
      << "the file is under no key the record holds, or the record names two it opens";
  EXPECT_EQ(Integrity(), "ok");
  EXPECT_EQ(kept(), 1u);

  ASSERT_NO_THROW(run->Rotate());
  run = NewRun();
  ASSERT_NO_THROW(run->Start());
  const DeviceKey picked = run->provider.GetDeviceKey();
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_EQ(run->ChainGeneration(), generation + 2);
  EXPECT_FALSE(StoredRecord().has_new_device_key());
  EXPECT_TRUE(sameKey(Open(StoredRecord().device_key(), device_id), picked));
  EXPECT_TRUE(run->DBOpensUnder(picked));
  EXPECT_EQ(Integrity(), "ok");
  EXPECT_EQ(kept(), 1u);
}

// The journal's write at the commit is its header's.
std::vector<FailedRekeyCommit> FailedRekeyCommits() {
  std::vector<FailedRekeyCommit> rows;
  for (const auto& refusal : testing::FailingWritesVfs::EveryRefusal()) {
    rows.push_back({std::string(refusal.name) + "Once", refusal.kind, refusal.step, 1});
    rows.push_back({std::string(refusal.name) + "UntilSound", refusal.kind, refusal.step,
                    testing::FailingWritesVfs::kUntilDisarmed});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EachStep, Phase2FailedRekeyCommitTest,
                         ::testing::ValuesIn(FailedRekeyCommits()),
                         [](const auto& info) { return info.param.name; });

// A record a rotation left pending over a file still under the key in
// force, the chain naming the rotated key, and that key unopenable at the
// loads that follow until the host's store gives it whole again.
struct UnopenedPendingKey {
  std::string name;
  bool guest;
  // The stored form of the rotated key the failing loads get, from the
  // key and its whole stored form.
  std::function<std::string(const DeviceKey&, const std::string&)> spoil;
  bool restart_between;
};

class Phase2UnopenedPendingKeyTest : public Phase2RefusedRekeyTest,
                                     public ::testing::WithParamInterface<UnopenedPendingKey> {};

// A key that cannot be opened narrows nothing: each load fails saying why,
// the record keeps both keys and the file stays under the key in force;
// once the rotated key opens, the load goes on as usual.
TEST_P(Phase2UnopenedPendingKeyTest, TheRecordKeepsBothKeysUntilTheChainsKeyOpens) {
  const UnopenedPendingKey& row = GetParam();
  testing::RefuseTheNextRekeyOf(server, DatabaseFile(), RecordedKeys(), locked);
  EXPECT_ANY_THROW(run->Rotate());
  locked.reset();
  server.RestoreAnswers("device/rotate");
  const DeviceKey new_key = run->provider.GetDeviceKey();
  ASSERT_EQ(run->ChainGeneration(), generation + 1);
  ASSERT_TRUE(run->DBOpensUnder(*old_key));

  const InitUserPersistentAuthOptions options =
      row.guest ? ephemeral() : InitUserPersistentAuthOptions();
  const std::string name =
      getSecretStoreKeyForDeviceKey(UserID(kUid), kFixedPhase2HardwareID, options);
  Record whole = StoredRecord();
  ASSERT_TRUE(whole.has_new_device_key());
  if (row.guest) {
    const Bytes current = old_key->Serialize();
    const Bytes pending = new_key.Serialize();
    whole.set_device_key(current.data(), current.size());
    whole.set_new_device_key(pending.data(), pending.size());
  }
  Record spoiled = whole;
  spoiled.set_new_device_key(row.spoil(new_key, whole.new_device_key()));
  const std::string spoiled_bytes = spoiled.SerializeAsString();
  const Bytes left(spoiled_bytes.begin(), spoiled_bytes.end());
  Store(name, left);
  const std::size_t devices = server.PostedDeviceKeys().size();

  for (int load = 0; load < (row.restart_between ? 2 : 1); ++load) {
    run = NewRun();
    run->user.gctx.setInitAuthOptions(options);
    EXPECT_THAT(
        [&] { run->Ensure(options); },
        ThrowsInternalError<ClientException>(1, 190, HasSubstr("device key the sigchain names")))
        << "load " << load;
    EXPECT_THAT(AllLogs(), HasSubstr("(rotated key): keeping both keys"));
    EXPECT_FALSE(run->provider.HasDeviceKey());
    EXPECT_EQ(Stored(name), left) << "load " << load << " narrowed the record";
    EXPECT_EQ(server.PostedDeviceKeys().size(), devices) << "load " << load << " made a device";
    EXPECT_FALSE(run->user.gctx.HasDBConn());
    EXPECT_TRUE(run->DBOpensUnder(*old_key)) << "load " << load << " moved the file";
  }

  const std::string whole_bytes = whole.SerializeAsString();
  Store(name, Bytes(whole_bytes.begin(), whole_bytes.end()));
  run->Ensure(options);
  ExpectTheRotatedDevice(name, new_key, devices);
  EXPECT_EQ(StoredRecord(name).device_key(), whole.new_device_key());
  run->user.gctx.setDB(&run->provider, dir.str());
  EXPECT_EQ(Integrity(), "ok");
}

std::string sealedUnderAnotherKWK(const DeviceKey& key, const std::string&) {
  const Bytes sealed = SealDeviceKey(SecretKeySeedBase::KeyGen(), key);
  return std::string(sealed.begin(), sealed.end());
}

std::string lastByteFlipped(const DeviceKey&, const std::string& whole) {
  std::string garbled = whole;
  garbled.back() = static_cast<char>(garbled.back() ^ 0x5a);
  return garbled;
}

std::string cutShort(const DeviceKey&, const std::string& whole) {
  return whole.substr(0, whole.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(
    EachSpoilingAndLoad, Phase2UnopenedPendingKeyTest,
    ::testing::Values(
        UnopenedPendingKey{"another_kwk_then_opened", false, sealedUnderAnotherKWK, false},
        UnopenedPendingKey{"another_kwk_restart", false, sealedUnderAnotherKWK, true},
        UnopenedPendingKey{"garbled_sealing_then_opened", false, lastByteFlipped, false},
        UnopenedPendingKey{"garbled_sealing_restart", false, lastByteFlipped, true},
        UnopenedPendingKey{"guest_garbled_then_opened", true, cutShort, false},
        UnopenedPendingKey{"guest_garbled_restart", true, cutShort, true}),
    [](const auto& info) { return info.param.name; });

// A record left pending by a rotation that stopped after its link was
// posted, over the user's file as the rotation left it, and the key server
// at the restart.
struct PendingAtRestart {
  std::string name;
  // The rotation stopped before the rekey: the file is under the old key.
  bool file_under_old_key;
  // How the key server denies the chain; none serves it whole.
  std::optional<FakeKeyServer::NoChain> denial;
  // The answer is refused as a rollback; otherwise the chain the device
  // stored, which holds the rotation, decides.
  bool refused;
};

class Phase2PendingRotationFloorTest : public Phase2RotationTest,
                                       public ::testing::WithParamInterface<PendingAtRestart> {};

// The device verified its rotation link before the crash: whatever the
// server answers, the restart never goes back to the old key nor makes a
// new device. An answer below the stored chain is refused with both keys
// kept; otherwise the new key is picked, and the file is put under it
// before the record names it alone, so the next open of the user's
// database reads.
TEST_P(Phase2PendingRotationFloorTest, TheStoredTailDecidesTheKeyAtTheRestart) {
  const PendingAtRestart& row = GetParam();
  const DeviceKey new_key = RotateThenCrash(row.file_under_old_key);
  const Bytes bytes = StorePending(generation, SealedString(*old_key), SealedString(new_key));
  const std::size_t devices = server.PostedDeviceKeys().size();
  server.DenyChain(kUid, row.denial);

  if (row.refused) {
    EXPECT_THAT([&] { run->Ensure(); },
                ThrowsInternalError<ClientException>(1, 120, HasSubstr("Stored tail")));
    EXPECT_FALSE(run->provider.HasDeviceKey());
    EXPECT_EQ(Stored(kPhase2Name), bytes);
    EXPECT_TRUE(run->DBOpensUnder(row.file_under_old_key ? *old_key : new_key));
    EXPECT_FALSE(run->user.gctx.HasDBConn());
    // Once the server serves the chain again, the same record resolves.
    server.DenyChain(kUid, std::nullopt);
    run = NewRun();
  }
  run->Ensure();
  EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), new_key));
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_EQ(server.PostedDeviceKeys().size(), devices);
  EXPECT_FALSE(StoredRecord().has_new_device_key());
  EXPECT_EQ(StoredRecord().key_generation(), generation + 1);
  EXPECT_TRUE(run->DBOpensUnder(new_key));
  EXPECT_FALSE(run->user.gctx.HasDBConn());
  EXPECT_NO_THROW(run->user.gctx.setDB(&run->provider, dir.str()));
}

INSTANTIATE_TEST_SUITE_P(
    EachServerAndFile, Phase2PendingRotationFloorTest,
    ::testing::Values(
        PendingAtRestart{"rekeyed_chain_served", false, std::nullopt, false},
        PendingAtRestart{"not_rekeyed_chain_served", true, std::nullopt, false},
        PendingAtRestart{"rekeyed_shorter", false, FakeKeyServer::NoChain::kShorter, false},
        PendingAtRestart{"not_rekeyed_shorter", true, FakeKeyServer::NoChain::kShorter, false},
        PendingAtRestart{"rekeyed_fork", false, FakeKeyServer::NoChain::kFork, false},
        PendingAtRestart{"not_rekeyed_fork", true, FakeKeyServer::NoChain::kFork, false},
        PendingAtRestart{"rekeyed_empty", false, FakeKeyServer::NoChain::kEmpty, false},
        PendingAtRestart{"not_rekeyed_empty", true, FakeKeyServer::NoChain::kEmpty, false},
        PendingAtRestart{"rekeyed_no_sigchain_error", false,
                         FakeKeyServer::NoChain::kNoSigchainError, true},
        PendingAtRestart{"not_rekeyed_no_sigchain_error", true,
                         FakeKeyServer::NoChain::kNoSigchainError, true}),
    [](const auto& info) { return info.param.name; });

class Phase2UnreadableFileAtRestartTest
    : public Phase2RotationTest,
      public ::testing::WithParamInterface<testing::DatabaseFileThatDoesNotRead> {};

// The restart over a record a rotation left pending, with the user's file
// under the new key, while the file does not read: the load refuses, says
// the file is kept and to try again, never that it be removed, and keeps
// the record as it was. Once the file reads, a chain served without the
// rotation's link is held to what the file stored: the new key is picked
// and no device is made.
TEST_P(Phase2UnreadableFileAtRestartTest, TheFileIsKeptAndStaysTheFloor) {
  const testing::DatabaseFileThatDoesNotRead& how = GetParam();
  const DeviceKey new_key = RotateThenCrash(false);
  const Bytes bytes = StorePending(generation, SealedString(*old_key), SealedString(new_key));
  const std::size_t devices = server.PostedDeviceKeys().size();
  server.DenyChain(kUid, FakeKeyServer::NoChain::kShorter);
  const std::string file =
      db::UserDBFilepath({dir.str(), kUid, device_id, run->env.client().IsDev()});

  std::string error;
  {
    const testing::UnreadableDatabaseFile unreadable(how, file, {new_key});
    try {
      run->Ensure();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  EXPECT_THAT(error, HasSubstr("the user's database cannot be opened: "));
  EXPECT_THAT(error, HasSubstr(how.way_out));
  EXPECT_THAT(error, Not(HasSubstr("remove")));
  EXPECT_FALSE(run->provider.HasDeviceKey());
  EXPECT_EQ(Stored(kPhase2Name), bytes);
  EXPECT_FALSE(run->user.gctx.HasDBConn());

  run = NewRun();
  run->Ensure();
  ExpectTheRotatedDevice(kPhase2Name, new_key, devices);
}

INSTANTIATE_TEST_SUITE_P(EachWay, Phase2UnreadableFileAtRestartTest,
                         ::testing::ValuesIn(testing::DatabaseFilesThatDoNotRead()),
                         [](const auto& info) { return info.param.name; });

// A record a rotation left pending whose current key no longer opens (its
// sealing spoiled, or sealed under another KWK), beside the chain a full
// rotation left and the user's file under one of the two keys.
struct UnopenedCurrentKey {
  std::string name;
  std::function<std::string(const DeviceKey&, const std::string&)> spoil;
  // The chain names the pending key: the record's generation is one below
  // the chain's. Else it is the chain's, which names the unopened key.
  bool chain_names_pending;
  // The pending key is the one the chain names, else a key of no device.
  bool pending_is_chains;
  bool file_under_new_key;
  // The load narrows the record to the pending key; else it fails, keeping
  // the record, and its log says why.
  bool picks;
  std::string says;
};

const char* const kFileRefused = "the user's database cannot be opened";

class Phase2UnopenedCurrentKeyTest : public Phase2RotationTest,
                                     public ::testing::WithParamInterface<UnopenedCurrentKey> {};

// A current key that does not open removes nothing: the pending key is
// tried as the chain's, and the device stays the one the chain names.
TEST_P(Phase2UnopenedCurrentKeyTest, ThePendingKeyIsTriedAndNoDeviceIsMade) {
  const UnopenedCurrentKey& row = GetParam();
  const DeviceKey new_key = RotateThenCrash(!row.file_under_new_key);
  const DeviceKey& current = row.chain_names_pending ? *old_key : new_key;
  const std::string pending = SealedString(row.pending_is_chains ? new_key : DeviceKey::KeyGen());
  const Bytes left = StorePending(row.chain_names_pending ? generation : generation + 1,
                                  row.spoil(current, SealedString(current)), pending);
  const std::size_t devices = server.PostedDeviceKeys().size();

  if (row.picks) {
    run->Ensure();
    EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), new_key));
    EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
    const Record resolved = StoredRecord();
    EXPECT_FALSE(resolved.has_new_device_key());
    EXPECT_EQ(resolved.key_generation(), generation + 1);
    EXPECT_EQ(resolved.device_key(), pending);
  } else {
    EXPECT_ANY_THROW(run->Ensure());
    EXPECT_THAT(AllLogs(), HasSubstr(row.says));
    EXPECT_FALSE(run->provider.HasDeviceKey());
    EXPECT_EQ(Stored(kPhase2Name), left);
  }
  EXPECT_EQ(server.PostedDeviceKeys().size(), devices);
  EXPECT_TRUE(run->DBOpensUnder(row.file_under_new_key ? new_key : *old_key));
  EXPECT_FALSE(run->user.gctx.HasDBConn());
  EXPECT_FALSE(run->user.gctx.HasSigchainInbox());
}

INSTANTIATE_TEST_SUITE_P(
    EachSpoilingAndChain, Phase2UnopenedCurrentKeyTest,
    ::testing::Values(UnopenedCurrentKey{"another_kwk_pending_named", sealedUnderAnotherKWK, true,
                                         true, true, true, ""},
                      UnopenedCurrentKey{"garbled_pending_named", lastByteFlipped, true, true, true,
                                         true, ""},
                      // The rotation stopped before its rekey: only the unopened key reads
                      // the file.
                      UnopenedCurrentKey{"garbled_pending_named_not_rekeyed", lastByteFlipped, true,
                                         true, false, false, kFileRefused},
                      // Its link was never posted.
                      UnopenedCurrentKey{"garbled_pending_of_nobody", lastByteFlipped, true, false,
                                         false, false, kFileRefused},
                      // A later rotation stopped before its key was posted.
                      UnopenedCurrentKey{"garbled_current_named", lastByteFlipped, false, false,
                                         true, false, kFileRefused}),
    [](const auto& info) { return info.param.name; });

// Long runs of rotations that stop past their rekey, each over a record whose
// current key no longer opens (sealed under another KWK) and the pending key
// the chain names: each load picks the pending key and narrows the record to
// it, the next rotation goes on from there, and the rounds hold no more than
// the first left.
TEST_F(Phase2RefusedRekeyTest, RoundsOfRotationsOverAnUnopenedCurrentKeyGiveBackWhatTheFirstLeft) {
  const auto round = [&](std::size_t) {
    const DeviceKey current = run->provider.GetDeviceKey();
    const DeviceKey new_key = RotateThenCrash(false);
    const std::size_t devices = server.PostedDeviceKeys().size();
    StorePending(generation, sealedUnderAnotherKWK(current, ""), SealedString(new_key));
    run->Ensure();
    EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), new_key));
    EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
    EXPECT_EQ(server.PostedDeviceKeys().size(), devices);
    const std::vector<DeviceKey> recorded = RecordedKeys();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(sameKey(recorded.front(), new_key));
    EXPECT_TRUE(run->DBOpensUnder(new_key));
    run->Start();
    EXPECT_EQ(Integrity(), "ok");
    generation = run->ChainGeneration();
  };
  round(0);
  const DeviceHoldings first = Holdings();
  const std::size_t threads = testing::ThreadCount();
  testing::RunNThen4NRounds(4, round, [&](std::size_t) {
    EXPECT_EQ(Holdings(), first);
    EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
  });
}

// The device key with one bit of its X25519 private scalar flipped. The
// curve clamps bits 0-2, 254 and 255 before it multiplies, so a flip there
// keeps the public key: the stored pair still checks as a pair.
DeviceKey curveBitFlipped(const DeviceKey& key, int bit) {
  const Bytes bytes = key.Serialize();
  client::DeviceKey record;
  EXPECT_TRUE(record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  // The field starts with its version and type bytes.
  std::string& scalar = *record.mutable_encryption_private_key();
  const std::size_t at = 2 + static_cast<std::size_t>(bit / 8);
  scalar[at] = static_cast<char>(scalar[at] ^ (1 << (bit % 8)));
  const std::string flipped = record.SerializeAsString();
  return DeviceKey::Parse(Bytes(flipped.begin(), flipped.end()));
}

// The only part of the device key those bits reach is the database key,
// derived from the stored bytes: the file the key made reads under no
// flipped copy, so the flip is caught there. Opening the user's database
// fails saying so, the record and the file are kept, no device is made;
// the whole record loads again.
TEST_F(Phase2RotationTest, AKeyFlippedOnlyWhereTheCurveIgnoresOpensNoFileAndMakesNoDevice) {
  const Bytes whole = Stored(kPhase2Name).value_or(Bytes());
  const std::size_t devices = server.PostedDeviceKeys().size();
  for (const int bit : {0, 1, 2, 254, 255}) {
    const DeviceKey flipped = curveBitFlipped(*old_key, bit);
    ASSERT_EQ(flipped.PublicEncryptionKey(), old_key->PublicEncryptionKey()) << "bit " << bit;
    Record record = StoredRecord();
    record.set_device_key(SealedString(flipped));
    const std::string bytes = record.SerializeAsString();
    const Bytes left(bytes.begin(), bytes.end());
    Store(kPhase2Name, left);

    run = NewRun();
    run->Ensure();
    EXPECT_THAT([&] { run->user.gctx.setDB(&run->provider, dir.str()); },
                ::testing::ThrowsMessage<std::exception>(HasSubstr(kFileRefused)))
        << "bit " << bit;
    EXPECT_EQ(Stored(kPhase2Name), left) << "bit " << bit;
    EXPECT_EQ(server.PostedDeviceKeys().size(), devices) << "bit " << bit;
    EXPECT_FALSE(run->user.gctx.HasDBConn()) << "bit " << bit;
    EXPECT_TRUE(run->DBOpensUnder(*old_key)) << "bit " << bit;
  }
  Store(kPhase2Name, whole);
  run = NewRun();
  run->Ensure();
  EXPECT_TRUE(sameKey(run->provider.GetDeviceKey(), *old_key));
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), device_id);
  EXPECT_EQ(server.PostedDeviceKeys().size(), devices);
  EXPECT_NO_THROW(run->user.gctx.setDB(&run->provider, dir.str()));
}

// Where a guest's rotation stops: the guest's loads read its keys in the
// clear, the rotated one too.
struct GuestRotation {
  std::string name;
  std::function<void(Phase2RotationTest&)> arm;
  bool finishes;
};

class Phase2GuestRotationTest : public Phase2RotationTest,
                                public ::testing::WithParamInterface<GuestRotation> {};

TEST_P(Phase2GuestRotationTest, ARotatedGuestRestartsAsTheSameDevice) {
  const GuestRotation& row = GetParam();
  const InitUserPersistentAuthOptions guest = ephemeral();
  const std::string name = guestName();
  Record record;
  const Bytes current = old_key->Serialize();
  record.set_device_key(current.data(), current.size());
  record.set_key_generation(generation);
  record.set_device_id(device_id);
  const std::string bytes = record.SerializeAsString();
  Store(name, Bytes(bytes.begin(), bytes.end()));
  run->user.gctx.setInitAuthOptions(guest);

  row.arm(*this);
  if (row.finishes) {
    run->Rotate();
  } else {
    EXPECT_ANY_THROW(run->Rotate());
  }
  host_store.ThrowOnSet(0);
  const DeviceKey new_key = run->provider.GetDeviceKey();
  EXPECT_FALSE(sameKey(new_key, *old_key));
  ASSERT_EQ(run->ChainGeneration(), generation + 1);
  const Record rotated = StoredRecord(name);
  const std::string& stored_new = row.finishes ? rotated.device_key() : rotated.new_device_key();
  EXPECT_TRUE(sameKey(DeviceKey::Parse(Bytes(stored_new.begin(), stored_new.end())), new_key));
  const std::size_t devices = server.PostedDeviceKeys().size();

  run = NewRun();
  run->user.gctx.setInitAuthOptions(guest);
  run->Ensure(guest);
  ExpectTheRotatedDevice(name, new_key, devices);
}

INSTANTIATE_TEST_SUITE_P(EachEnd, Phase2GuestRotationTest,
                         ::testing::Values(GuestRotation{"finished", [](auto&) {}, true},
                                           GuestRotation{
                                               "record_left_pending",
                                               [](auto& t) { t.host_store.ThrowOnSet(2); }, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
