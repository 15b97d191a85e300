/*
 * Runs the tasks that write, unlist and sweep ephemeral device keys against an in-memory store,
 * and checks which store calls they make, what list they leave and what they log when a step
 * fails. A test seeds the store directly, pushes a task through the signalling manager, then reads
 * back the call log, the stored values and the error lines. Seeding goes around the recording
 * layer, so the log holds just the task's own calls. The failure tests arm the store before the
 * task and disarm it before the next row.
 */
#include "devicekeys/secret_store_set_device_key_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/meeting.pb.h"
#include "core/context.h"
#include "core/log_level.h"
#include "core/protocol_constants.h"
#include "devicekeys/ephemeral_key_list_tasks.h"
#include "support/push_signalling_manager.h"
#include "support/recording_jexo_app_service.h"
#include "support/recording_secret_store.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using Bytes = std::vector<uint8_t>;

std::shared_ptr<Context> mainCtx() { return Context::NewMainThreadContext(Context::JB_SERVICE); }

// Flattens the log to lines such as "Set e1", so one matcher checks both the calls and their
// order. It reads ids[0] unchecked, so a logged call needs at least one id.
std::vector<std::string> opsAndKeys(testing::CallLog const& log) {
  std::vector<std::string> out;
  for (auto const& call : log.All()) out.push_back(call.op + " " + call.ids[0]);
  return out;
}

class SecretStoreSetDeviceKeyTaskTest : public ::testing::Test {
 protected:
  // Writes a device key through a task run on the main thread.
  void setDeviceKey(std::string const& name, bool ephemeral) {
    // The tests assert as soon as this returns, with no wait, so they rely on a task pushed with a
    // main-thread context having finished by then.
    manager_.PushOrRunTask(
        mainCtx(), std::make_unique<SecretStoreSetDeviceKeyTask>(
                       name, UserID("user"), "hw", Bytes{7, 7}, ephemeral, kSSKEphemeralKeys));
  }

  // Reads the device's own list under its unprefixed name. A list that was never stored and one
  // stored with no names both come back empty, so a test that must tell them apart has to look at
  // the store itself.
  std::vector<std::string> storedList() {
    auto bytes = store_.Value(kSSKEphemeralKeys);
    if (!bytes) return {};
    client::SavedEphemeralDeviceKeys list;
    EXPECT_TRUE(list.ParseFromString(std::string(bytes->begin(), bytes->end())));
    return {list.keys().begin(), list.keys().end()};
  }

  void storeList(std::vector<std::string> const& names) {
    client::SavedEphemeralDeviceKeys list;
    for (auto const& n : names) list.add_keys(n);
    std::string bytes = list.SerializeAsString();
    // The qualified call bypasses the recording store's override, which keeps seeding out of the
    // call log. Without it, tests that compare the whole log would also see this write.
    store_.InMemorySecretStore::Set(kSSKEphemeralKeys, Bytes(bytes.begin(), bytes.end()));
  }

  // Lines pile up for the life of the fixture, so a test that loops over rows must note the count
  // before a row and look only at what follows.
  std::vector<std::string> errorLines() const {
    std::vector<std::string> lines;
    for (auto const& l : app_.Logs()) {
      if (l.level == LogLevel_Error) lines.push_back(l.line);
    }
    return lines;
  }

  testing::RecordingJexoAppService app_;
  testing::RecordingSecretStore store_;
  // Holds pointers to the two members above, so it must stay declared after them: it is then built
  // last and destroyed first.
  testing::PushSignallingManager manager_{&app_, &store_};
};

TEST_F(SecretStoreSetDeviceKeyTaskTest, ADeviceKeyThatIsNotEphemeralIsOneWrite) {
  setDeviceKey("JDK-long", false);
  // The single entry also shows that the ephemeral key list is not even read for such a key.
  EXPECT_THAT(opsAndKeys(store_.log()), ElementsAre("Set JDK-long"));
  EXPECT_EQ(store_.Value("JDK-long"), (Bytes{7, 7}));
}

TEST_F(SecretStoreSetDeviceKeyTaskTest, EphemeralKeysAreListedOnceInOrder) {
  setDeviceKey("e1", true);
  setDeviceKey("e2", true);
  EXPECT_THAT(storedList(), ElementsAre("e1", "e2"));
  // The key is written before its list is read, so a failure in the list steps finds the key
  // already stored.
  EXPECT_THAT(opsAndKeys(store_.log()),
              ElementsAre("Set e1", "Get " + kSSKEphemeralKeys, "Set " + kSSKEphemeralKeys,
                          "Set e2", "Get " + kSSKEphemeralKeys, "Set " + kSSKEphemeralKeys));

  // A name already listed: the key is written, the list is not.
  store_.log().Clear();
  setDeviceKey("e1", true);
  EXPECT_THAT(opsAndKeys(store_.log()), ElementsAre("Set e1", "Get " + kSSKEphemeralKeys));
  EXPECT_THAT(storedList(), ElementsAre("e1", "e2"));
}

TEST_F(SecretStoreSetDeviceKeyTaskTest, TheListIsTrimmedByTheOldestHalfPastFiftyNames) {
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("e" + std::to_string(i));
  storeList(fifty);
  // The named keys must exist as well as the list, or the checks that e0 is gone and e25 remains
  // would prove nothing about deletion.
  for (auto const& name : fifty) store_.InMemorySecretStore::Set(name, {1});

  setDeviceKey("new", true);

  std::vector<std::string> deleted;
  for (auto const& call : store_.log().Calls("Delete")) deleted.push_back(call.ids[0]);
  // The new name makes 51, which sets off the trim: e0 to e24 are deleted, oldest first, and e25
  // to e49 plus "new" remain, 26 names in all.
  EXPECT_EQ(deleted, std::vector<std::string>(fifty.begin(), fifty.begin() + 25));
  std::vector<std::string> expected(fifty.begin() + 25, fifty.end());
  expected.push_back("new");
  EXPECT_EQ(storedList(), expected);
  EXPECT_FALSE(store_.Value("e0").has_value());
  EXPECT_TRUE(store_.Value("e25").has_value());
  EXPECT_TRUE(store_.Value("new").has_value());
}

// A writer with a list of its own (a context the service keeps for another
// instance) lists and trims only there: the device's full list and the keys
// it names stay as they were.
TEST_F(SecretStoreSetDeviceKeyTaskTest, AKeyWithAListOfItsOwnLeavesTheDevicesListAlone) {
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("e" + std::to_string(i));
  storeList(fifty);
  for (auto const& name : fifty) store_.InMemorySecretStore::Set(name, {1});
  std::string const own = kSSKEphemeralKeys + ":slot";

  manager_.PushOrRunTask(
      mainCtx(), std::make_unique<SecretStoreSetDeviceKeyTask>("shadow-e", UserID("user"), "slot",
                                                               Bytes{7, 7}, true, own));

  EXPECT_THAT(opsAndKeys(store_.log()), ElementsAre("Set shadow-e", "Get " + own, "Set " + own));
  // The device's list is already at fifty, so one more name added to it by mistake would start a
  // trim and show up here.
  EXPECT_EQ(storedList(), fifty);
  auto bytes = store_.Value(own);
  ASSERT_TRUE(bytes.has_value());
  // Parsed by hand because storedList() reads only the device's list.
  client::SavedEphemeralDeviceKeys list;
  ASSERT_TRUE(list.ParseFromString(std::string(bytes->begin(), bytes->end())));
  EXPECT_THAT(list.keys(), ElementsAre("shadow-e"));
}

// A writer's own list names keys of devices that may still be live: past
// fifty names, none of them is deleted.
TEST_F(SecretStoreSetDeviceKeyTaskTest, AListOfItsOwnPastFiftyNamesKeepsEveryKey) {
  std::string const own = kSSKEphemeralKeys + ":slot";
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("shadow-" + std::to_string(i));
  // These names go through the task itself, since storeList() can seed only the device's list.
  for (auto const& name : fifty) {
    manager_.PushOrRunTask(mainCtx(), std::make_unique<SecretStoreSetDeviceKeyTask>(
                                          name, UserID("user"), "slot", Bytes{7}, true, own));
  }

  manager_.PushOrRunTask(
      mainCtx(), std::make_unique<SecretStoreSetDeviceKeyTask>("shadow-new", UserID("user"), "slot",
                                                               Bytes{7, 7}, true, own));

  EXPECT_TRUE(store_.log().Calls("Delete").empty());
  EXPECT_TRUE(store_.Value("shadow-0").has_value());
  auto bytes = store_.Value(own);
  ASSERT_TRUE(bytes.has_value());
  client::SavedEphemeralDeviceKeys list;
  ASSERT_TRUE(list.ParseFromString(std::string(bytes->begin(), bytes->end())));
  // Fifty names plus the new one, untrimmed; the device's own list would be down to 26 at this
  // point.
  EXPECT_EQ(list.keys_size(), 51);
}

TEST_F(SecretStoreSetDeviceKeyTaskTest, ADamagedListKeepsTheKeyAndIsLeftAlone) {
  // The high bit is set in each byte, so the first protobuf varint never ends and the list cannot
  // be parsed.
  Bytes const damaged{0xff, 0xff, 0xff};
  store_.InMemorySecretStore::Set(kSSKEphemeralKeys, damaged);
  setDeviceKey("e1", true);

  EXPECT_EQ(store_.Value("e1"), (Bytes{7, 7}));
  // Had the task treated the unreadable bytes as an empty list, it would have replaced them with a
  // list naming only e1, losing whatever was there.
  EXPECT_EQ(store_.Value(kSSKEphemeralKeys), damaged);
  EXPECT_THAT(
      errorLines(),
      ElementsAre(StartsWith("SecretStoreSetDeviceKeyTask's read of the ephemeral key list")));
  EXPECT_TRUE(app_.Errors().empty());
}

// A task of the ephemeral key lists that fails tells the host which task
// and which step failed, and why: a refused write is not reported as a list
// that could not be read. A list the store does not answer is no empty
// list: the writer leaves it as it was.
TEST_F(SecretStoreSetDeviceKeyTaskTest, AFailedStepSaysWhichTaskAndStepAndWhy) {
  struct Row {
    const char* name;
    // A factory and not a task, because the manager takes ownership of what it runs and the rows,
    // copied out of an initializer list, could not hold a unique_ptr.
    std::function<std::unique_ptr<Task>()> make;
    std::function<void()> arm;
    std::string says;
    // False for the damaged list, whose bytes storedList() could not parse.
    bool keeps_list = true;
  };
  const std::string list = " of the ephemeral key list " + kSSKEphemeralKeys + " failed: ";
  const auto writer = [] {
    return std::make_unique<SecretStoreSetDeviceKeyTask>("new", UserID("user"), "hw", Bytes{7, 7},
                                                         true, kSSKEphemeralKeys);
  };
  // The number given to ThrowOnSet picks the write to refuse. The writer sets its key first and
  // the list second, so 2 hits the list; the unlisting task's first write is the list, so 1 does.
  const std::vector<Row> rows = {
      {"TheWritersListWriteIsRefused", writer, [&] { store_.ThrowOnSet(2); },
       "SecretStoreSetDeviceKeyTask's write" + list + "secret store write failed"},
      {"TheWritersListIsUnanswered", writer,
       [&] { store_.set_fail_mode(testing::InMemorySecretStore::FailMode::kReadsFail); },
       "SecretStoreSetDeviceKeyTask's read" + list + "the store did not answer"},
      {"TheUnlistedListWriteIsRefused",
       [] { return std::make_unique<UnlistEphemeralDeviceKeyTask>(kSSKEphemeralKeys, "e0"); },
       [&] { store_.ThrowOnSet(1); },
       "UnlistEphemeralDeviceKeyTask's write" + list + "secret store write failed"},
      {"TheForgottenListIsDamaged",
       [] { return std::make_unique<ForgetListedDeviceKeysTask>(kSSKEphemeralKeys); },
       [&] {
         store_.InMemorySecretStore::Set(kSSKEphemeralKeys, {0xff, 0xff, 0xff});
       },
       "ForgetListedDeviceKeysTask's read" + list +
           "6001: parsing message error: client.SavedEphemeralDeviceKeys",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t earlier = errorLines().size();
    storeList({"e0", "e1"});
    // Must follow storeList(), since one row's arm replaces the good list with damaged bytes.
    row.arm();
    manager_.PushOrRunTask(mainCtx(), row.make());
    // Disarmed before the list is read back and before the next row, so that neither meets this
    // row's failure.
    store_.set_fail_mode(testing::InMemorySecretStore::FailMode::kNone);
    store_.ThrowOnSet(0);
    const std::vector<std::string> errors = errorLines();
    EXPECT_THAT(std::vector<std::string>(errors.begin() + earlier, errors.end()),
                ElementsAre(row.says));
    if (row.keeps_list) {
      EXPECT_THAT(storedList(), ElementsAre("e0", "e1"));
    }
  }
}

// A list names every ephemeral key that may still be stored: a key whose
// delete the store refuses stays listed, for a later sweep to find, and the
// keys after it still go. Each way a listed key is removed: the sweep of a
// list, one key's removal, and the trim of the device's own list.
TEST_F(SecretStoreSetDeviceKeyTaskTest, AKeyWhoseDeleteIsRefusedStaysListed) {
  struct Row {
    const char* name;
    std::function<std::unique_ptr<Task>()> make;
    std::vector<std::string> stored;
    std::string refused;
    // Serves as both the expected list, in order, and the expected set of stored keys, which is
    // the rule under test: the two agree after a refusal.
    std::vector<std::string> kept;
  };
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("e" + std::to_string(i));
  // The trim tries e0 to e24 and e3 is refused, so e3 keeps its place at the front, ahead of e25
  // to e49 and "new": 27 names.
  std::vector<std::string> trimmed = {"e3"};
  trimmed.insert(trimmed.end(), fifty.begin() + 25, fifty.end());
  trimmed.push_back("new");
  const std::vector<Row> rows = {
      {"TheSweepOfAList",
       [] { return std::make_unique<ForgetListedDeviceKeysTask>(kSSKEphemeralKeys); },
       {"e0", "e1", "e2"}, "e1", {"e1"}},
      {"TheRemovalOfOneKey",
       [] { return std::make_unique<UnlistEphemeralDeviceKeyTask>(kSSKEphemeralKeys, "e1"); },
       {"e0", "e1"}, "e1", {"e0", "e1"}},
      {"TheRemovalOfOneKeyTheStoreAllows",
       [] { return std::make_unique<UnlistEphemeralDeviceKeyTask>(kSSKEphemeralKeys, "e1"); },
       {"e0", "e1"}, "", {"e0"}},
      {"TheTrimOfTheDevicesList",
       [] {
         return std::make_unique<SecretStoreSetDeviceKeyTask>("new", UserID("user"), "hw",
                                                              Bytes{7, 7}, true, kSSKEphemeralKeys);
       },
       fifty, "e3", trimmed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Keys left by an earlier row would otherwise be counted among this row's survivors.
    for (const std::string& key : store_.Keys()) store_.InMemorySecretStore::Delete(key);
    const std::size_t earlier = errorLines().size();
    storeList(row.stored);
    for (const std::string& name : row.stored) store_.InMemorySecretStore::Set(name, {1});
    store_.ThrowOnDeleteOf(row.refused);
    manager_.PushOrRunTask(mainCtx(), row.make());
    store_.ThrowOnDeleteOf("");

    EXPECT_EQ(storedList(), row.kept);
    std::vector<std::string> keys = store_.Keys();
    // The list is stored beside the keys it names, so its own entry is taken out before the
    // comparison.
    std::erase(keys, kSSKEphemeralKeys);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(row.kept));
    const std::vector<std::string> errors = errorLines();
    EXPECT_EQ(errors.size() - earlier, row.refused.empty() ? 0u : 1u);
    // The size check keeps back() from reading an empty vector, or an earlier row's line, when the
    // expected error is absent.
    if (!row.refused.empty() && errors.size() > earlier) {
      EXPECT_THAT(errors.back(), ::testing::HasSubstr("secret store delete failed"));
    }
  }
}

TEST_F(SecretStoreSetDeviceKeyTaskTest, DevelopmentKeysKeepTheirOwnList) {
  manager_.SetIsDev(true);
  setDeviceKey("e1", true);
  // The prefix lands on both the key and the list, so development writes never touch the list that
  // storedList() reads.
  EXPECT_THAT(opsAndKeys(store_.log()), ElementsAre("Set dev-e1", "Get dev-" + kSSKEphemeralKeys,
                                                    "Set dev-" + kSSKEphemeralKeys));
  auto bytes = store_.Value("dev-" + kSSKEphemeralKeys);
  ASSERT_TRUE(bytes.has_value());
  client::SavedEphemeralDeviceKeys list;
  ASSERT_TRUE(list.ParseFromString(std::string(bytes->begin(), bytes->end())));
  // The names in the list are the task's, unprefixed.
  ASSERT_EQ(list.keys_size(), 1);
  EXPECT_EQ(list.keys(0), "e1");
}

}  // namespace
}  // namespace jexobase
