// The device key record's mark that the device was on its user's chain:
// what shows it, and what the mark leaves as it is.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/identity_announcement.pb.h"
#include "core/internal_error.h"
#include "core/protocol_constants.h"
#include "devicekeys/phase2_local_device_key_poster.h"
#include "runtime/db_test_support.h"
#include "runtime/global_context.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "support/device_key_service_run.h"
#include "support/fake_key_server.h"
#include "support/recording_secret_store.h"
#include "util/secret_store_keys.h"

namespace jexobase {
namespace {

using testing::DeviceKeyServiceRun;
using testing::FakeKeyServer;
using testing::TempDir;

using Bytes = std::vector<std::uint8_t>;
using Record = client::DeviceSecretStorageEncrypted;
using Use = IDeviceKeyPoster::StandingUse;

const std::string kUid = "u1";

class Phase2RecordOnChainTest : public ::testing::Test {
 protected:
  std::unique_ptr<DeviceKeyServiceRun> NewRun() {
    return std::make_unique<DeviceKeyServiceRun>(kUid, server, host_store, dir.str());
  }
  std::string Name() const {
    return get_ss_key_with_prefix(
        getSecretStoreKeyForDeviceKey(UserID(kUid), kFixedPhase2HardwareID, {}),
        run->env.client().IsDev());
  }
  Record Stored() const {
    Record record;
    const Bytes bytes = host_store.Value(Name()).value_or(Bytes());
    EXPECT_TRUE(record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    return record;
  }
  // `record` as though another device had stored it.
  static Record OfAnotherDevice(Record record) {
    record.set_device_id(std::string(16, 'x'));
    return record;
  }
  void Store(const Record& record) {
    const std::string bytes = record.SerializeAsString();
    host_store.Set(Name(), Bytes(bytes.begin(), bytes.end()));
  }
  bool Shows(Use use = Use::kDecides) {
    bool shows = false;
    run->OnWorker([&] { shows = run->poster.StoredRecordShowsDeviceOnChain(run->user.ctx, use); });
    return shows;
  }
  void Mark(std::uint32_t generation) {
    run->OnWorker([&] { run->poster.MarkStoredRecordOnChain(run->user.ctx, generation); });
  }
  // Whether the record showed the device on the chain before the mark.
  bool MarkBeforeAFirstLink() {
    bool shown = false;
    run->OnWorker(
        [&] { shown = run->poster.MarkStoredRecordBeforeItsFirstLink(run->user.ctx, 1); });
    return shown;
  }

  FakeKeyServer server;
  testing::RecordingSecretStore host_store;
  TempDir dir;
  std::unique_ptr<DeviceKeyServiceRun> run = NewRun();
};

// A new device's record shows nothing until marked; marked, it keeps its key
// and shows the device, after a restart too, as the next poster reads it.
TEST_F(Phase2RecordOnChainTest, AMarkedRecordShowsTheDeviceAfterARestart) {
  run->Ensure();
  const Record made = Stored();
  EXPECT_FALSE(Shows());
  Mark(1);
  EXPECT_TRUE(Shows());
  const Record marked = Stored();
  EXPECT_EQ(marked.key_generation(), 1u);
  EXPECT_EQ(marked.device_key(), made.device_key());
  EXPECT_EQ(marked.device_id(), made.device_id());
  EXPECT_FALSE(marked.has_new_device_key());

  run = NewRun();
  run->Ensure();
  EXPECT_EQ(run->user.gctx.GetJBDeviceID(), made.device_id());
  EXPECT_TRUE(Shows());
}

// A record an earlier release made names no generation, whether or not the
// device was on the chain: it shows the device on it, so that a database
// lost before any check marked it lets no denied chain be taken as none,
// until a check marks it. One of another device says nothing of this one.
TEST_F(Phase2RecordOnChainTest, ARecordOfAnEarlierReleaseShowsTheDeviceUntilMarked) {
  run->Ensure();
  Record earlier = Stored();
  earlier.clear_key_generation();
  Record foreign = earlier;
  foreign.set_device_id(std::string(16, 'x'));
  const struct {
    const char* name;
    const Record& record;
    bool shows;
  } rows[] = {{"this device's", earlier, true}, {"another device's", foreign, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Store(row.record);
    run = NewRun();
    run->Ensure();
    EXPECT_EQ(Shows(), row.shows);
  }
  Store(earlier);
  run = NewRun();
  run->Ensure();
  Mark(1);
  EXPECT_EQ(Stored().key_generation(), 1u);
  run = NewRun();
  run->Ensure();
  EXPECT_TRUE(Shows());
}

// However the device was installed (made, loaded in any standing, marked),
// the poster then tells its standing to a question that only skips work
// without asking the host's store, which a background run would ask at
// moments the host cannot tell. A mark whose write failed leaves the record
// unknown: the next such question reads it, once. A question that decides
// reads the record every time.
TEST_F(Phase2RecordOnChainTest, AnInstalledDeviceTellsItsStandingWithoutAStoreRead) {
  run->Ensure();
  const Record made = Stored();
  Record marked = made;
  marked.set_key_generation(2);
  Record earlier = made;
  earlier.clear_key_generation();
  const auto loaded = [this](const Record& record) {
    return [this, record] {
      Store(record);
      run = NewRun();
      run->Ensure();
    };
  };
  const auto fresh = [&] {
    host_store.Delete(Name());
    run = NewRun();
    run->Ensure();
  };
  struct Row {
    const char* name;
    std::function<void()> install;
    bool shows;
    std::size_t reads;
  };
  const Row rows[] = {
      {"made", fresh, false, 0},
      {"made and marked",
       [&] {
         fresh();
         Mark(1);
       },
       true, 0},
      {"loaded unmarked", loaded(made), false, 0},
      {"loaded marked", loaded(marked), true, 0},
      {"loaded from an earlier release's record", loaded(earlier), true, 0},
      {"made, its mark's write failed",
       [&] {
         fresh();
         host_store.ThrowOnSet(1);
         Mark(1);
       },
       false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.install();
    const std::size_t reads = host_store.ReadsOf(Name());
    EXPECT_EQ(Shows(Use::kSkipsWork), row.shows);
    EXPECT_EQ(Shows(Use::kSkipsWork), row.shows);
    EXPECT_EQ(host_store.ReadsOf(Name()) - reads, row.reads);
    EXPECT_EQ(Shows(Use::kDecides), row.shows);
    EXPECT_EQ(host_store.ReadsOf(Name()) - reads, row.reads + 1);
  }
}

// After this poster read the record, a second process over the same store
// (a helper of the host's) marks it before its first link or takes the mark
// back, or the host removes it or puts another device's in its place: the
// questions that decide (the device's standing, and what the record showed
// before a first link's mark) follow the store, and one that only skips
// work answers from what this poster knew, asking the store nothing.
TEST_F(Phase2RecordOnChainTest, AQuestionThatDecidesFollowsTheRecordAnotherWriterChanged) {
  ProcessDevicePosts other_process;
  TempDir other_dir;
  const auto inOtherProcess = [&](const std::function<void(DeviceKeyServiceRun&)>& step) {
    DeviceKeyServiceRun other(kUid, server, host_store, other_dir.str(), other_process);
    other.Ensure();
    other.OnWorker([&] { step(other); });
  };
  run->Ensure();
  const Record made = Stored();
  const Record foreign = OfAnotherDevice(made);
  struct Row {
    const char* name;
    // Whether this poster knew the record marked.
    bool known_marked;
    std::function<void()> change;
    bool shows;
    // Whether a record of this device is left for a mark.
    bool left;
  };
  const Row rows[] = {
      {"another process marks it before its first link", false,
       [&] {
         inOtherProcess([](DeviceKeyServiceRun& other) {
           other.poster.MarkStoredRecordBeforeItsFirstLink(other.user.ctx, 1);
         });
       },
       true, true},
      {"another process takes its mark back", true,
       [&] {
         inOtherProcess([](DeviceKeyServiceRun& other) {
           other.poster.UnmarkStoredRecordAfterARefusal(other.user.ctx);
         });
       },
       false, true},
      {"the host removes it", true, [&] { host_store.Delete(Name()); }, false, false},
      {"the host puts another device's in its place", true, [&] { Store(foreign); }, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Store(made);
    run = NewRun();
    run->Ensure();
    if (row.known_marked) Mark(1);
    ASSERT_EQ(Shows(Use::kSkipsWork), row.known_marked);
    row.change();
    const std::size_t reads = host_store.ReadsOf(Name());
    EXPECT_EQ(Shows(Use::kSkipsWork), row.known_marked);
    EXPECT_EQ(host_store.ReadsOf(Name()), reads);
    EXPECT_EQ(Shows(Use::kDecides), row.shows);
    if (row.left) {
      EXPECT_EQ(MarkBeforeAFirstLink(), row.shows);
    } else {
      EXPECT_ANY_THROW(MarkBeforeAFirstLink());
    }
  }
}

// A record the poster no longer knows (its mark's write failed) that the
// store then cannot give, the read failing or the record damaged: each
// question throws rather than answer "never on a chain", and once the store
// gives the record the next question reads it.
TEST_F(Phase2RecordOnChainTest, ARecordTheStoreCannotGiveShowsNeitherUntilItIsRead) {
  using FailMode = testing::InMemorySecretStore::FailMode;
  run->Ensure();
  Record earlier = Stored();
  earlier.clear_key_generation();
  const struct {
    const char* name;
    std::function<void()> fail;
  } rows[] = {
      {"the read failed", [this] { host_store.set_fail_mode(FailMode::kReadsFail); }},
      {"the store threw", [this] { host_store.set_fail_mode(FailMode::kThrows); }},
      {"the record damaged", [this] { host_store.Set(Name(), Bytes(8, 0xff)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Store(earlier);
    run = NewRun();
    run->Ensure();
    host_store.ThrowOnSet(1);
    Mark(1);
    row.fail();
    EXPECT_ANY_THROW(Shows());
    EXPECT_ANY_THROW(Shows());
    host_store.set_fail_mode(FailMode::kNone);
    Store(earlier);
    const std::size_t reads = host_store.ReadsOf(Name());
    EXPECT_TRUE(Shows());
    EXPECT_EQ(host_store.ReadsOf(Name()) - reads, 1u);
  }
}

// A first link's mark that cannot be written stops the link unsent, and
// says why, each cause under its own code: a host hears a store it could
// not read apart from a record that is gone, one of another device, or a
// device no longer installed.
TEST_F(Phase2RecordOnChainTest, AFirstLinksMarkThatCannotBeWrittenSaysWhy) {
  using FailMode = testing::InMemorySecretStore::FailMode;
  run->Ensure();
  const Record made = Stored();
  const Record foreign = OfAnotherDevice(made);
  struct Row {
    const char* name;
    std::function<void()> fail;
    const char* says;
    int code;
  };
  const Row rows[] = {
      {"the read failed", [this] { host_store.set_fail_mode(FailMode::kReadsFail); },
       "failed to access secret store", 88},
      {"the record damaged", [this] { host_store.Set(Name(), Bytes(8, 0xff)); }, "does not parse",
       195},
      {"the record removed", [this] { host_store.Delete(Name()); }, "is not stored", 197},
      {"another device's record", [&] { Store(foreign); }, "of another device", 198},
      {"no device installed", [this] { run->user.gctx.setJBDeviceID(JBDeviceID()); },
       "no device key is installed", 199},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host_store.set_fail_mode(FailMode::kNone);
    Store(made);
    run = NewRun();
    run->Ensure();
    row.fail();
    const std::size_t writes = host_store.log().Count("Set");
    try {
      MarkBeforeAFirstLink();
      ADD_FAILURE() << "marked";
    } catch (const InternalError& e) {
      EXPECT_NE(e.get_error_msg().find(row.says), std::string::npos) << e.get_error_msg();
      EXPECT_EQ(static_cast<int>(e.get_ext_code()), row.code);
    }
    EXPECT_EQ(host_store.log().Count("Set"), writes);
  }
}

// Records the mark leaves as they are, and what each shows: one marked
// already (by an earlier mark or a rotation), one in the middle of a
// rotation, which the mark must not overwrite with the key it replaces, and
// one of another device, which says nothing of this one.
TEST_F(Phase2RecordOnChainTest, TheMarkLeavesMarkedPendingAndForeignRecordsAsTheyAre) {
  struct Row {
    const char* name;
    std::function<void(Record&)> edit;
    bool shows;
  };
  const Row rows[] = {
      {"marked at a later generation", [](Record& r) { r.set_key_generation(3); }, true},
      {"a rotation pending",
       [](Record& r) {
         r.set_key_generation(2);
         r.set_new_device_key("the rotation's new key");
       },
       true},
      {"another device's", [](Record& r) { r.set_device_id(std::string(16, 'x')); }, false},
  };
  run->Ensure();
  const Record made = Stored();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A poster that never saw this device's record marked.
    Store(made);
    run = NewRun();
    run->Ensure();
    Record record = made;
    row.edit(record);
    Store(record);
    const std::size_t writes = host_store.log().Count("Set");
    Mark(1);
    EXPECT_EQ(Stored().SerializeAsString(), record.SerializeAsString());
    EXPECT_EQ(host_store.log().Count("Set"), writes);
    EXPECT_EQ(Shows(), row.shows);
  }
}

}  // namespace
}  // namespace jexobase
