// Every link this device posts to its own chain is the floor once the key
// server accepted it, without a load after the post: a key server that then
// serves the chain cut before the link is refused as the rollback it is, in
// the same run and after a restart, and the device is not signed out. A
// load that fetched the chain before the post and commits after it stores
// no older tail over the link. A link the database could not store is the
// floor all the same, in memory, until the database holds it; it is stored
// once the file takes writes again, before the connection goes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/jb_device_id.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "runtime/db_test_support.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/reloading_user_loader.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"
#include "sigchain/user_root.h"
#include "support/device_process.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/kv_row_write_refusal.h"
#include "support/locked_database_file.h"
#include "support/logged_messages.h"
#include "support/long_run_rounds.h"
#include "support/no_tail_records.h"
#include "support/stepped_busy_clock.h"
#include "support/stored_inbox_record.h"
#include "support/testable_user_loader.h"
#include "support/thread_count.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using testing::DeviceProcess;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::TempDir;
using NoChain = FakeKeyServer::NoChain;

const std::string kUid = "alice";

// The refusal of a load, or nothing when it gave a user.
template <typename Load>
std::string RefusalOf(Load load) {
  try {
    load();
  } catch (...) {
    return ExceptionToErrorDesc("load", std::current_exception()).printf();
  }
  return "";
}

class OwnPostFloorTest : public ::testing::Test {
 protected:
  OwnPostFloorTest() { store_.SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true}); }
  // Alice's chain at seqno 2: the laptop's root and the phone's add, which
  // the laptop verified.
  void AlicesChainAtTwo() {
    laptop_->PostRoot(store_, "laptop");
    phone_.LoadOwn()->PostDeviceAdd(phone_.ctx(), {"phone", DeviceType::PHONE}, {});
    laptop_->LoadOwn();
  }
  ~OwnPostFloorTest() override { server_.DenyChain(kUid, std::nullopt); }

  std::size_t ChainLength() const { return store_.Chain(ChainType::USER, kUid).size(); }
  std::string RollbackOfTail() const {
    return "check_and_store_tail: Stored tail: " +
           hexEncodeUnchecked(store_.Chain(ChainType::USER, kUid).back().link_hash) +
           " not found on current chain: USER";
  }
  struct Failure {
    const char* name;
    // Holds the failure from the key server's acceptance of the post on,
    // for the life of what it returns.
    std::function<std::shared_ptr<void>()> hold;
  };
  // Each way the laptop's database fails to store a tail as a post lands:
  // its row refuses writes, or another process holds the file past the busy
  // time-out.
  std::vector<Failure> TailStoreFailures() {
    return {
        {"the tail row refuses writes",
         [this] {
           return std::make_shared<testing::KVRowWriteRefusal>(
               laptop_->user().gctx, localstorage::KVStorePermanent,
               testing::TailRecordKey(ChainType::USER, kUid));
         }},
        {"another process holds the file", [this] { return HoldTheFile(); }},
    };
  }
  // Another process holds the laptop's file, past the busy time-out of
  // every wait for it, for the life of what it returns.
  std::shared_ptr<void> HoldTheFile() const {
    struct Held {
      Held(const std::string& path, const DeviceKey& key) : file(path, key) {}
      testing::LockedDatabaseFile file;
      testing::SteppedBusyClock busy;
    };
    return std::make_shared<Held>(laptop_database_file_, laptop_identity_.key);
  }
  // The laptop renames itself, from its user as it loads it now, and the
  // database fails to store the rename as the tail as `failure` makes it
  // fail, until the post returns. The refusal of a chain cut before it.
  std::string PostAnUnstoredRename(const Failure& failure) {
    const std::shared_ptr<const User> held =
        laptop_->LoadOwn(LoadUserArg(UserID(kUid)).SetForceLatest());
    std::shared_ptr<void> failing;
    server_.AfterAnswering("device/rename", [&] { failing = failure.hold(); });
    held->PostDeviceRename(laptop_->ctx(), "laptop " + std::to_string(++renames_));
    failing.reset();
    return RollbackOfTail();
  }
  // The laptop started again over its database.
  void RestartTheLaptop() {
    laptop_.reset();
    laptop_.emplace(server_, laptop_identity_);
  }
  // The laptop starts again and the key server serves the chain cut before
  // the link `refusal` names: every load kind refuses it as the rollback,
  // and the device is not signed out. Served again, the chain with the link
  // loads at `posted`.
  void ExpectTheCutChainRefusedAfterARestart(const std::string& refusal, std::size_t posted) {
    server_.DenyChain(kUid, NoChain::kShorter);
    RestartTheLaptop();
    for (const LoadUserArg& arg :
         {LoadUserArg(UserID(kUid)).SetForceLatest(),
          LoadUserArg(UserID(kUid)).SetForceLatest().SetFromScratch(true)}) {
      EXPECT_THAT(RefusalOf([&] { return laptop_->LoadOwn(arg); }), HasSubstr(refusal));
    }
    EXPECT_EQ(laptop_->logouts(), 0);
    server_.DenyChain(kUid, std::nullopt);
    EXPECT_EQ(laptop_->LoadOwn()->GetSeqno(), posted);
  }

  struct LoadKind {
    const char* name;
    // The seqno of the user the load gave.
    std::function<uint64_t(DeviceProcess&)> load;
  };
  // Each kind of load of alice's latest chain: single, from scratch, in a
  // batch, and reloaded after an answer it could not parse.
  std::vector<LoadKind> LoadKinds() {
    const LoadUserArg latest = LoadUserArg(UserID(kUid)).SetForceLatest();
    return {
        {"latest", [latest](DeviceProcess& d) { return d.LoadOwn(latest)->GetSeqno(); }},
        {"from scratch",
         [latest](DeviceProcess& d) {
           return d.LoadOwn(LoadUserArg(latest).SetFromScratch(true))->GetSeqno();
         }},
        {"batch",
         [latest](DeviceProcess& d) {
           const auto results = d.loader().LoadUserBatch(d.ctx(), {{UserID(kUid), latest}});
           const auto& result = results.at(UserID(kUid));
           if (!result.is_result()) throw std::runtime_error(result.get_error().printf());
           return result.get_result()->GetSeqno();
         }},
        {"reloaded after an answer it could not parse",
         [this, latest](DeviceProcess& d) {
           server_.FailNextRequests("sigchain",
                                    testing::FakeHTTPAnswer::Status(200, std::string(1, '\0')), 1);
           GlobalContext* gctx = &d.user().gctx;
           return ReloadingUserLoader(gctx, std::make_unique<testing::TestableUserLoader>(gctx))
               .LoadUser(d.ctx(), latest)
               ->GetSeqno();
         }},
    };
  }

  FakeKeyServer server_;
  testing::FakeChainStorage& store_ = server_.StoreChains();
  TempDir laptop_dir_, phone_dir_;
  const testing::DeviceIdentity laptop_identity_ =
      testing::MakeDeviceIdentity(kUid, '\x01', laptop_dir_.str());
  std::optional<DeviceProcess> laptop_{std::in_place, server_, laptop_identity_};
  const std::string laptop_database_file_ = laptop_->database_file();
  int renames_ = 0;
  DeviceProcess phone_{server_, testing::MakeDeviceIdentity(kUid, '\x02', phone_dir_.str())};
};

TEST_F(OwnPostFloorTest, EveryPostIsTheFloorInTheSameRunAndAfterARestart) {
  AlicesChainAtTwo();
  struct Case {
    const char* name;
    // Posts one link from the laptop, on the chain as it last loaded it
    // (the rotation last: the laptop goes on with the key it has).
    std::function<void(DeviceProcess&, const User&)> post;
  };
  const Case cases[] = {
      {"device approve", [](DeviceProcess& d, const User& u) { u.PostDeviceApprove(d.ctx(), {}); }},
      {"device rename",
       [](DeviceProcess& d, const User& u) { u.PostDeviceRename(d.ctx(), "work laptop"); }},
      {"per-user-key rotate", [](DeviceProcess& d, const User& u) { u.PostPUKRotate(d.ctx()); }},
      {"backup key (add and approve)",
       [](DeviceProcess& d, const User& u) {
         u.PostBackupKey(d.ctx(), GenerateJBDeviceID(), DeviceKey::KeyGen(), "backup", {});
       }},
      {"set lockdown", [](DeviceProcess& d, const User& u) { u.PostSetLockdown(d.ctx(), true); }},
      {"device revoke",
       [this](DeviceProcess& d, const User& u) {
         u.PostDeviceRevoke(d.ctx(), {phone_.device_id()});
       }},
      {"device rotate",
       [](DeviceProcess& d, const User& u) { u.PostDeviceRotate(d.ctx(), DeviceKey::KeyGen()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = ChainLength();
    c.post(*laptop_, *laptop_->LoadOwn());
    ASSERT_EQ(ChainLength(), before + 1);
    const std::string refusal = RollbackOfTail();

    server_.DenyChain(kUid, NoChain::kShorter);
    EXPECT_THAT(RefusalOf([&] { return laptop_->LoadOwn(); }), HasSubstr(refusal));
    ExpectTheCutChainRefusedAfterARestart(refusal, before + 1);
  }
}

// A device's first post, before it ever loaded a chain that names it: the
// root of alice's chain, then another device's own add. Every denial of the
// chain after it is refused, before and after a restart.
TEST_F(OwnPostFloorTest, ADevicesFirstPostIsItsFloor) {
  struct Case {
    const char* name;
    std::function<void(DeviceProcess&)> post;
  };
  const Case cases[] = {
      {"root", [this](DeviceProcess& d) { d.PostRoot(store_, "desktop"); }},
      {"device add",
       [](DeviceProcess& d) {
         d.LoadOwn()->PostDeviceAdd(d.ctx(), {"tablet", DeviceType::PHONE}, {});
       }},
  };
  char id = '\x03';
  for (const Case& c : cases) {
    TempDir dir;
    const testing::DeviceIdentity identity = testing::MakeDeviceIdentity(kUid, id++, dir.str());
    std::optional<DeviceProcess> device(std::in_place, server_, identity);
    c.post(*device);
    const std::string refusal = RollbackOfTail();
    for (const NoChain mode :
         {NoChain::kEmpty, NoChain::kNoSigchainError, NoChain::kShorter, NoChain::kFork}) {
      SCOPED_TRACE(std::string(c.name) + ", denied as " + std::to_string(static_cast<int>(mode)));
      server_.DenyChain(kUid, mode);
      EXPECT_THAT(RefusalOf([&] { return device->LoadOwn(); }), HasSubstr(refusal));
      device.reset();
      device.emplace(server_, identity);
      EXPECT_THAT(RefusalOf([&] { return device->LoadOwn(); }), HasSubstr(refusal));
      EXPECT_EQ(device->logouts(), 0);
    }
    server_.DenyChain(kUid, std::nullopt);
  }
}

// The laptop renames itself; no load stores the chain after it (the key
// server serves it cut before the rename, or the laptop restarts before any
// load), or a second instance of the laptop over its database posts the
// rename while the first holds the chain before it. A load the cache may
// answer (within its freshness, stale accepted, without the network) gives
// no user below the rename.
TEST_F(OwnPostFloorTest, ALoadTheCacheAnswersGivesNoUserBelowAPostedLink) {
  AlicesChainAtTwo();
  struct Kind {
    const char* name;
    LoadUserArg arg;
  };
  const LoadUserArg own = LoadUserArg(UserID(kUid));
  const std::vector<Kind> kinds = {{"without the network", LoadUserArg(own).SetNoNetwork(true)},
                                   {"stale accepted", LoadUserArg(own).SetStaleOK(true)},
                                   {"within its freshness", own}};
  enum class After { kTheSameRun, kARestart, kASecondInstancesPost };
  const std::vector<std::pair<After, const char*>> afters = {
      {After::kTheSameRun, "in the same run"},
      {After::kARestart, "after a restart"},
      {After::kASecondInstancesPost, "after a second instance's post"}};
  // The user a single load or a batch of one gave, or its refusal.
  const auto load = [this](const LoadUserArg& arg, bool batch) -> std::shared_ptr<const User> {
    if (!batch) return laptop_->LoadOwn(arg);
    const auto results = laptop_->loader().LoadUserBatch(laptop_->ctx(), {{UserID(kUid), arg}});
    const auto& result = results.at(UserID(kUid));
    if (!result.is_result()) throw std::runtime_error(result.get_error().printf());
    return result.get_result();
  };
  for (const auto& [after, after_name] : afters) {
    for (const Kind& kind : kinds) {
      for (const bool batch : {false, true}) {
        SCOPED_TRACE(std::string(kind.name) + (batch ? " in a batch, " : ", ") + after_name);
        const std::shared_ptr<const User> held =
            laptop_->LoadOwn(LoadUserArg(own).SetForceLatest());
        if (after == After::kASecondInstancesPost) {
          DeviceProcess second{server_, laptop_identity_};
          second.LoadOwn()->PostDeviceRename(second.ctx(), "laptop " + std::to_string(++renames_));
        } else {
          held->PostDeviceRename(laptop_->ctx(), "laptop " + std::to_string(++renames_));
        }
        const std::size_t posted = ChainLength();
        server_.DenyChain(kUid, NoChain::kShorter);
        if (after != After::kASecondInstancesPost) {
          EXPECT_THAT(RefusalOf([&] { return laptop_->LoadOwn(); }), HasSubstr(RollbackOfTail()));
        }
        if (after == After::kARestart) RestartTheLaptop();

        std::shared_ptr<const User> answered;
        const std::string refusal = RefusalOf([&] { answered = load(kind.arg, batch); });
        if (answered) {
          EXPECT_GE(answered->GetSeqno(), posted) << "a user below the posted link";
        } else {
          EXPECT_FALSE(refusal.empty());
        }
        server_.DenyChain(kUid, std::nullopt);
      }
    }
  }
}

// The laptop's load fetches the chain at seqno 2; before it commits, the
// laptop posts a rename from the user it held. The load's answer is below
// the rename: its commit is refused and stores nothing over the link, so
// the chain cut before the rename is refused afterwards too.
TEST_F(OwnPostFloorTest, ALoadThatFetchedBeforeThePostStoresNoOlderTailOverIt) {
  AlicesChainAtTwo();
  const std::shared_ptr<const User> held = laptop_->LoadOwn();
  server_.AfterAnswering("sigchain",
                         [&] { held->PostDeviceRename(laptop_->ctx(), "work laptop"); });
  const std::string during = RefusalOf([&] {
    return laptop_->LoadOwn(LoadUserArg(UserID(kUid)).SetForceLatest().SetFromScratch(true));
  });
  ASSERT_EQ(ChainLength(), 3u);
  EXPECT_THAT(during, HasSubstr(RollbackOfTail()));

  server_.DenyChain(kUid, NoChain::kShorter);
  RestartTheLaptop();
  EXPECT_THAT(RefusalOf([&] { return laptop_->LoadOwn(); }), HasSubstr(RollbackOfTail()));
}

// The key server accepts the laptop's rename, and the database cannot store
// it as the tail (its row refuses writes, or another process holds the file
// past the busy time-out): the rename is reported done, and no load kind
// gives a user without it while the database still holds seqno 2, whatever
// the key server serves. Once served again, the chain with the rename loads
// and is stored: the floor after a restart.
TEST_F(OwnPostFloorTest, APostTheDatabaseCouldNotStoreIsTheFloorOfEveryLoad) {
  AlicesChainAtTwo();
  const std::vector<Failure> failures = TailStoreFailures();
  const LoadUserArg latest = LoadUserArg(UserID(kUid)).SetForceLatest();
  const std::vector<LoadKind> loads = LoadKinds();
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    const std::size_t posted = ChainLength() + 1;
    const std::string refusal = PostAnUnstoredRename(failure);
    ASSERT_EQ(ChainLength(), posted);
    // A load is refused as the rollback, or gives a user with the rename.
    const auto expectNoneBelowThePost = [&](const auto& load, const std::string& trace) {
      SCOPED_TRACE(trace);
      std::optional<uint64_t> seqno;
      const std::string refused = RefusalOf([&] { seqno = load.load(*laptop_); });
      if (seqno) {
        EXPECT_GE(*seqno, posted);
      } else {
        EXPECT_THAT(refused, HasSubstr(refusal));
      }
    };

    for (const NoChain mode :
         {NoChain::kShorter, NoChain::kEmpty, NoChain::kNoSigchainError, NoChain::kFork}) {
      server_.DenyChain(kUid, mode);
      for (const auto& load : loads) {
        expectNoneBelowThePost(
            load, std::string(load.name) + ", denied as " + std::to_string(static_cast<int>(mode)));
      }
    }
    EXPECT_EQ(laptop_->logouts(), 0);

    server_.DenyChain(kUid, std::nullopt);
    EXPECT_EQ(laptop_->LoadOwn(latest)->GetSeqno(), posted);
    server_.DenyChain(kUid, NoChain::kShorter);
    RestartTheLaptop();
    for (const auto& load : loads) {
      expectNoneBelowThePost(load, std::string(load.name) + " after a restart");
    }
    server_.DenyChain(kUid, std::nullopt);
  }
}

// The same unstored rename, then the chain denied as none: the laptop's
// provisioning of a root is refused, and no root is posted.
TEST_F(OwnPostFloorTest, APostTheDatabaseCouldNotStoreLetsNoRootBePostedOverIt) {
  AlicesChainAtTwo();
  const std::size_t roots = server_.Chains().post_user_root.Received().size();
  for (const Failure& failure : TailStoreFailures()) {
    SCOPED_TRACE(failure.name);
    const std::string refusal = PostAnUnstoredRename(failure);
    // An empty chain is the rollback; the key server's error for an unknown
    // user leaves nothing to provision over.
    const struct {
      NoChain mode;
      std::string refused_as;
    } denials[] = {{NoChain::kEmpty, refusal}, {NoChain::kNoSigchainError, "user has no sigchain"}};
    for (const auto& denial : denials) {
      SCOPED_TRACE(static_cast<int>(denial.mode));
      server_.DenyChain(kUid, denial.mode);
      EXPECT_THAT(RefusalOf([&] {
                    std::optional<UserRoot> root;
                    UserLoader::ProvisionRoot(laptop_->ctx(), &laptop_->user().gctx,
                                              {"laptop", DeviceType::DESKTOP}, root);
                  }),
                  HasSubstr(denial.refused_as));
    }
    EXPECT_EQ(server_.Chains().post_user_root.Received().size(), roots);
    server_.DenyChain(kUid, std::nullopt);
    laptop_->LoadOwn();
  }
}

// A second rename while the first is still held in memory, stored or not
// stored itself: the second is the floor, and a chain cut before it (which
// holds the first) is refused, the held first giving no way below it.
TEST_F(OwnPostFloorTest, ASecondPostOverAnUnstoredOneIsTheFloor) {
  AlicesChainAtTwo();
  for (const Failure& failure : TailStoreFailures()) {
    for (const bool second_stored : {false, true}) {
      SCOPED_TRACE(std::string(failure.name) + (second_stored ? ", then stored" : ", twice"));
      PostAnUnstoredRename(failure);
      std::string refusal;
      if (second_stored) {
        laptop_->LoadOwn()->PostDeviceRename(laptop_->ctx(), "laptop stored");
        refusal = RollbackOfTail();
      } else {
        refusal = PostAnUnstoredRename(failure);
      }
      server_.DenyChain(kUid, NoChain::kShorter);
      for (const LoadUserArg& arg :
           {LoadUserArg(UserID(kUid)).SetForceLatest(),
            LoadUserArg(UserID(kUid)).SetForceLatest().SetFromScratch(true)}) {
        EXPECT_THAT(RefusalOf([&] { return laptop_->LoadOwn(arg); }), HasSubstr(refusal));
      }
      server_.DenyChain(kUid, std::nullopt);
      laptop_->LoadOwn();
    }
  }
}

// The same unstored rename, then a second process of the laptop on the
// same file while the first still runs, its inbox out of step with the
// user it keeps, so that it loads from scratch: the rename held beside the
// file is its floor too.
TEST_F(OwnPostFloorTest, APostTheDatabaseCouldNotStoreIsTheFloorOfAnotherConnectionOutOfStep) {
  AlicesChainAtTwo();
  for (const Failure& failure : TailStoreFailures()) {
    SCOPED_TRACE(failure.name);
    const std::string refusal = PostAnUnstoredRename(failure);
    client::SigchainInbox inbox = laptop_->inbox().GetInbox(laptop_->ctx());
    inbox.mutable_max_seqno_seen()->set_seqno(1);
    testing::WriteInboxRecord(&laptop_->user().gctx, laptop_->ctx(), inbox.SerializeAsString());
    DeviceProcess beside{server_, laptop_identity_};

    server_.DenyChain(kUid, NoChain::kShorter);
    EXPECT_THAT(RefusalOf([&] { return beside.LoadOwn(); }), HasSubstr(refusal));
    EXPECT_THAT(
        testing::LoggedMessages(beside.user().logger, "UserLoader", "preprocessLoadRequest"),
        ::testing::Contains(HasSubstr("sigchain inbox out of sync!")));
    EXPECT_EQ(beside.logouts(), 0);
    server_.DenyChain(kUid, std::nullopt);
    beside.LoadOwn();
  }
}

// The same unstored rename, and the database takes writes again at once,
// but no load stores the rename before the laptop's connection goes: the
// laptop stops, or gives its connection back while its context lives, or a
// load refused meanwhile and the file is held by another process again as
// the laptop stops, or the laptop stops while the file is held, beside a
// second process of it on the same file that stops once the file is let
// go. After the restart the key server serves the chain cut before the
// rename, and it is refused.
TEST_F(OwnPostFloorTest, APostTheDatabaseCouldNotStoreIsTheFloorAfterItRecoversAndARestart) {
  AlicesChainAtTwo();
  const struct {
    const char* name;
    // From the post on, until the laptop is gone.
    std::function<void(const std::string& refusal)> goes;
  } goings[] = {
      {"stopped", [this](const std::string&) { laptop_.reset(); }},
      {"its connection given back",
       [this](const std::string&) {
         laptop_->user().gctx.ClearDBConn();
         laptop_.reset();
       }},
      {"a load refused, then stopped while the file is held",
       [this](const std::string& refusal) {
         server_.DenyChain(kUid, NoChain::kShorter);
         EXPECT_THAT(RefusalOf([&] { return laptop_->LoadOwn(); }), HasSubstr(refusal));
         const std::shared_ptr<void> held = HoldTheFile();
         laptop_.reset();
       }},
      {"stopped while the file is held, beside a process that stops after",
       [this](const std::string&) {
         std::optional<DeviceProcess> beside(std::in_place, server_, laptop_identity_);
         {
           const std::shared_ptr<void> held = HoldTheFile();
           laptop_.reset();
         }
         beside.reset();
       }},
  };
  for (const Failure& failure : TailStoreFailures()) {
    for (const auto& going : goings) {
      SCOPED_TRACE(std::string(failure.name) + ", " + going.name);
      const std::size_t posted = ChainLength() + 1;
      const std::string refusal = PostAnUnstoredRename(failure);
      ASSERT_EQ(ChainLength(), posted);
      going.goes(refusal);
      ExpectTheCutChainRefusedAfterARestart(refusal, posted);
    }
  }
}

// Where the file keeps the tail a second process stored.
struct ForkedTailKept {
  const char* name;
  // Whether the tail record holds it, or only the verified user record.
  bool in_the_tail_record;
};

void PrintTo(const ForkedTailKept& kept, std::ostream* out) { *out << kept.name; }

class OwnPostForkTest : public OwnPostFloorTest,
                        public ::testing::WithParamInterface<ForkedTailKept> {};

// The phone renames itself, and a second process of the laptop on the same
// file loads the rename and stores it: as the tail record and the verified
// record, or as the record alone, the tail record gone. The key server then forks
// the chain: it takes, at the same seqno, a rename the laptop made from the
// chain at seqno 2 it held before, while another process holds the file, so
// that the laptop holds its post in memory beside the tail the file stored.
// Both are floors and no answer holds both: every load of either process, of
// every kind, is refused as a rollback, whichever branch the key server
// serves, and the file keeps what it stored.
TEST_P(OwnPostForkTest, APostHeldBesideATailStoredAtAForkOfItLetsNeitherBranchLoad) {
  AlicesChainAtTwo();
  const std::shared_ptr<const User> held = laptop_->LoadOwn();
  const std::vector<testing::StoredLink> at_two = store_.Chain(ChainType::USER, kUid);
  phone_.LoadOwn()->PostDeviceRename(phone_.ctx(), "phone renamed");
  DeviceProcess beside{server_, laptop_identity_};
  ASSERT_EQ(beside.LoadOwn()->GetSeqno(), 3u);
  const std::vector<testing::StoredLink> stored_branch = store_.Chain(ChainType::USER, kUid);
  if (!GetParam().in_the_tail_record) {
    localstorage::SQLiteKVStore(&beside.user().gctx, localstorage::KVStorePermanent)
        .Delete(beside.ctx(), testing::TailRecordKey(ChainType::USER, kUid));
  }

  store_.PutStoredChain(ChainType::USER, kUid, at_two);
  std::shared_ptr<void> failing;
  server_.AfterAnswering("device/rename", [&] { failing = HoldTheFile(); });
  held->PostDeviceRename(laptop_->ctx(), "laptop renamed");
  failing.reset();
  const std::vector<testing::StoredLink> held_branch = store_.Chain(ChainType::USER, kUid);
  ASSERT_EQ(held_branch.size(), 3u);
  ASSERT_NE(held_branch.back().link_hash, stored_branch.back().link_hash);

  std::vector<LoadKind> loads = LoadKinds();
  loads.push_back({"a third process, its inbox out of step", [this](DeviceProcess& d) {
                     client::SigchainInbox inbox = d.inbox().GetInbox(d.ctx());
                     inbox.mutable_max_seqno_seen()->set_seqno(1);
                     testing::WriteInboxRecord(&d.user().gctx, d.ctx(), inbox.SerializeAsString());
                     DeviceProcess third{server_, laptop_identity_};
                     return third.LoadOwn()->GetSeqno();
                   }});
  const struct {
    const char* name;
    const std::vector<testing::StoredLink>& served;
  } branches[] = {
      {"the branch of the tail stored", stored_branch},
      {"the branch of the post held", held_branch},
  };
  // The chain a load holds lacks one of the two: the branch it was served,
  // or, loaded on from the user it kept, the other.
  const auto refusedForLacking = [](const std::vector<testing::StoredLink>& branch) {
    return HasSubstr(
        "check_and_store_tail: Stored tail: " + hexEncodeUnchecked(branch.back().link_hash) +
        " not found on current chain: USER");
  };
  const auto rollback =
      ::testing::AnyOf(refusedForLacking(stored_branch), refusedForLacking(held_branch));
  const struct {
    const char* name;
    DeviceProcess& process;
  } processes[] = {{"the laptop, which holds the post", *laptop_},
                   {"the process that stored the tail", beside}};
  for (const auto& branch : branches) {
    store_.PutStoredChain(ChainType::USER, kUid, branch.served);
    for (const auto& process : processes) {
      for (const LoadKind& load : loads) {
        SCOPED_TRACE(std::string(branch.name) + ", " + process.name + ", " + load.name);
        EXPECT_THAT(RefusalOf([&] { return load.load(process.process); }), rollback);
      }
      EXPECT_EQ(process.process.logouts(), 0);
    }
  }
  raradiver::v1::LinkHash tail;
  const bool stored = SigchainStorage(&laptop_->user().gctx)
                          .FetchTail(laptop_->ctx(), ChainType::USER, kUid, &tail);
  EXPECT_EQ(stored ? std::optional<std::string>(tail.hash()) : std::nullopt,
            GetParam().in_the_tail_record
                ? std::optional<std::string>(stored_branch.back().link_hash)
                : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Kept, OwnPostForkTest,
                         ::testing::Values(ForkedTailKept{"InTheTailRecord", true},
                                           ForkedTailKept{"InTheVerifiedRecordAlone", false}),
                         [](const ::testing::TestParamInfo<ForkedTailKept>& info) {
                           return info.param.name;
                         });

// Sign-ins and sign-outs over a held floor, N and then 4N times: each round
// the laptop posts a rename the database cannot store, a second process
// signs in beside it and is refused the chain cut before the rename, then
// both sign out; the file took writes again by then, so the rename is the
// tail and no post is held in memory any more. The descriptors and threads of the process and the
// files of the cache directory come back to what the first round left, and no round leaves a post
// held: the next sign-in is refused the cut chain as the stored tail's rollback, and takes the
// chain with the rename.
TEST_F(OwnPostFloorTest, SignInsAndOutsOverAHeldFloorGiveBackWhatTheFirstLeft) {
  AlicesChainAtTwo();
  const Failure held_file = TailStoreFailures()[1];
  const auto round = [&](std::size_t) {
    const std::size_t posted = ChainLength() + 1;
    const std::string refusal = PostAnUnstoredRename(held_file);
    EXPECT_EQ(posts_held_in_memory(SigchainStorage(&laptop_->user().gctx)), 1u);
    server_.DenyChain(kUid, NoChain::kShorter);
    {
      DeviceProcess beside{server_, laptop_identity_};
      EXPECT_THAT(RefusalOf([&] { return beside.LoadOwn(); }), HasSubstr(refusal));
      laptop_.reset();
    }
    laptop_.emplace(server_, laptop_identity_);
    raradiver::v1::LinkHash tail;
    EXPECT_TRUE(SigchainStorage(&laptop_->user().gctx)
                    .FetchTail(laptop_->ctx(), ChainType::USER, kUid, &tail));
    EXPECT_EQ(tail.hash(), store_.Chain(ChainType::USER, kUid).back().link_hash);
    EXPECT_EQ(posts_held_in_memory(SigchainStorage(&laptop_->user().gctx)), 0u);
    EXPECT_THAT(RefusalOf([&] { return laptop_->LoadOwn(); }), HasSubstr(refusal));
    server_.DenyChain(kUid, std::nullopt);
    EXPECT_EQ(laptop_->LoadOwn()->GetSeqno(), posted);
  };
  struct Holdings {
    std::size_t threads;
    std::size_t descriptors;
    std::size_t files;
  };
  const auto held = [&](const Holdings& at_most) {
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::recursive_directory_iterator(laptop_dir_.str())) {
      ++files;
    }
    return Holdings{testing::ThreadCountOnceAtMost(at_most.threads),
                    testing::CountOnceAtMost(testing::OpenDescriptorCount, at_most.descriptors),
                    files};
  };
  round(0);
  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  const Holdings baseline = held({kAny, kAny, kAny});
  testing::RunNThen4NRounds(1, round, [&](std::size_t) {
    const Holdings now = held(baseline);
    EXPECT_EQ(now.threads, baseline.threads);
    EXPECT_EQ(now.descriptors, baseline.descriptors);
    EXPECT_EQ(now.files, baseline.files);
  });
}

}  // namespace
}  // namespace jexobase
