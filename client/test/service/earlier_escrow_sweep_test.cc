// The sweep each start makes for the files earlier releases kept for
// one-shot borrows, as the service ages: however many users with escrow
// devices its database has come to hold, a start with nothing to forget
// costs what the cache directory holds, not what the service has seen. A
// file it cannot remove is told, and tried again at a later start.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/user_id.h"
#include "client/sigchains.pb.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log_level.h"
#include "core/protocol_constants.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "runtime/global_context.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "runtime/secret_store_get_task.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_sigchain_state.h"
#include "support/file_system_call_count.h"
#include "support/in_memory_secret_store.h"
#include "support/long_run_rounds.h"
#include "support/manual_clock.h"
#include "support/recording_app_common.h"
#include "support/service_handler_env.h"
#include "support/sql_statement_count.h"
#include "support/unremovable_file.h"

namespace jexobase::testing {
namespace {

class EarlierEscrowSweepTest : public ::testing::Test {
 protected:
  // What one sweep cost: the statements on the service's database and the
  // system calls on its cache directory, each with its text.
  struct Cost {
    std::vector<std::string> statements;
    std::vector<std::string> calls;
  };

  void SetUp() override {
    // A stored device beside the service's own, each with its file and on
    // the index: what a service that has served peers keeps.
    (void)env.SignInPeer("dave");
    env.handler().IndexServiceDevice(main_ctx);
    env.manager().ExecuteQueue(main_ctx, false);
  }

  GlobalContext& service() { return *env.service().GetGCtx(); }

  // A user the service never saw, stored with an escrow device of its own,
  // as its borrow leaves it; the file an earlier release kept for it.
  std::filesystem::path storeBorrower(std::size_t r) {
    const std::string uid = "erin-" + std::to_string(r);
    const std::string device = "escrow-device-" + std::to_string(r);
    client::UserChainState state;
    client::UserSigchainDeviceEntry& entry = (*state.mutable_devices())[1];
    entry.mutable_device_id()->set_device_id(device);
    entry.mutable_escrow_admin()->set_id(ServiceHandlerEnv::kServiceUID);
    SigchainStorage(&service()).StoreUser(main_ctx, UserID(uid), user_sigchain::State(state));
    db::UserDBLocation location = service().UserDBLocationIn(env.dir());
    location.uid = uid;
    location.jb_device_id = device;
    return db::UserDBFilepath(location);
  }

  // One start's sweep, to its last removal.
  Cost sweep() {
    const SqlStatementCount statements(service());
    const FileSystemCallCount calls(env.dir());
    env.handler().ForgetEarlierEscrowDatabases(main_ctx);
    env.manager().ExecuteQueue(main_ctx, false);
    return {statements.Statements(), calls.Calls()};
  }

  ServiceHandlerEnv env;
  const std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
};

// Round 0 finds a borrower's earlier file and gives it back; then N, then
// 4N rounds each store one more borrower, and each sweep, finding nothing
// to forget, costs what the first such sweep did.
TEST_F(EarlierEscrowSweepTest, ASweepCostsWhatTheCacheDirectoryHoldsNotTheUsersSeen) {
  const std::filesystem::path earlier = storeBorrower(0);
  WriteFileBytes(earlier.string(), "an earlier release's database");
  (void)sweep();
  ASSERT_FALSE(std::filesystem::exists(earlier)) << "the earlier release's file stayed";

  const Cost first = sweep();
  Cost last;
  RunNThen4NRounds(
      3,
      [&](std::size_t r) {
        (void)storeBorrower(r);
        last = sweep();
      },
      [&](std::size_t) {
        EXPECT_EQ(last.statements, first.statements) << "a sweep read more as users came";
        EXPECT_EQ(last.calls, first.calls) << "a sweep looked at more files as users came";
      });
}

// An earlier release's file that could not be removed is told to the host
// as the removal's failure and stays; the first start after it can go
// gives it back.
TEST_F(EarlierEscrowSweepTest, AnEarlierFileThatCouldNotBeRemovedIsToldAndGoesAtALaterStart) {
  const std::filesystem::path earlier = storeBorrower(0);
  UnremovableFile held(earlier);
  (void)sweep();
  EXPECT_TRUE(std::filesystem::exists(earlier));
  std::size_t told = 0;
  for (const LogLine& line : env.app().Logs()) {
    if (line.level == LogLevel_Error &&
        line.line.find("removal of the database file " + earlier.filename().string()) !=
            std::string::npos) {
      ++told;
    }
  }
  EXPECT_EQ(told, 1u) << "the failed removal was not told once";

  held.Release();
  (void)sweep();
  EXPECT_FALSE(std::filesystem::exists(earlier)) << "a later start never tried it again";
}

// A start whose look at the index fails (the host's store unreachable or
// throwing, an index that does not parse, a read the host leaves waiting
// past its time-out on the sign-in's worker) says so and removes nothing:
// neither the earlier release's file nor the stored device's. The next
// start that reads the index gives the earlier file back.
TEST_F(EarlierEscrowSweepTest, ALookAtTheIndexThatFailsRemovesNothingAndTheNextStartLooksAgain) {
  const bool dev = service().UserDBLocationIn(env.dir()).dev_key_server;
  const std::string stored_index = get_ss_key_with_prefix(kSSKShadowRecords, dev);
  std::vector<std::uint8_t> index;
  ASSERT_TRUE(env.store().Get(stored_index, &index));
  ASSERT_FALSE(index.empty());
  struct Row {
    const char* name;
    std::function<void(InMemorySecretStore&)> fail;
    // The failing start's look, when not a sweep on the host's thread.
    std::function<void()> look = nullptr;
  };
  using Mode = InMemorySecretStore::FailMode;
  // The sign-in's worker asks for the index and the host lets the read
  // wait past its time-out; the read it answers later is dropped.
  ManualClock clock;
  IClock* const service_clock = service().GetClock();
  const auto unanswered = [&] {
    service().setClock(&clock);
    auto look = std::async(std::launch::async, [&] {
      env.handler().ForgetEarlierEscrowDatabases(
          Context::NewWorkerThreadContext(Context::JB_SERVICE));
    });
    while (clock.waiters() == 0) std::this_thread::yield();
    clock.Advance(SecretStoreGetTask::kTimeout);
    look.get();
    service().setClock(service_clock);
    env.manager().ExecuteQueue(main_ctx, false);
  };
  const std::vector<Row> rows = {
      {"AnUnreachableStore",
       [](InMemorySecretStore& store) { store.set_fail_mode(Mode::kReadsFail); }},
      {"AThrowingStore", [](InMemorySecretStore& store) { store.set_fail_mode(Mode::kThrows); }},
      {"AnIndexThatDoesNotParse",
       [&](InMemorySecretStore& store) {
         store.Set(stored_index, {0xff, 0xff, 0xff});
       }},
      {"AnIndexReadTheHostLeavesUnanswered", [](InMemorySecretStore&) {}, unanswered},
  };
  std::size_t r = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path earlier = storeBorrower(r++);
    WriteFileBytes(earlier.string(), "an earlier release's database");
    const std::vector<std::string> before = db::ListUserDBFiles(env.dir(), dev);
    const std::size_t told = env.log().entries().size();
    row.fail(env.store());
    if (row.look) {
      row.look();
    } else {
      (void)sweep();
    }
    env.store().set_fail_mode(Mode::kNone);
    env.store().Set(stored_index, index);
    EXPECT_EQ(db::ListUserDBFiles(env.dir(), dev), before) << "a file went";
    const auto lines = env.log().entries();
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(told), lines.end(),
                            [](const RecordingLogger::Entry& entry) {
                              return entry.line.find("could not be looked for") !=
                                     std::string::npos;
                            }))
        << "the failure was not told";
    (void)sweep();
    EXPECT_FALSE(std::filesystem::exists(earlier)) << "the next start did not look again";
  }
}

}  // namespace
}  // namespace jexobase::testing
