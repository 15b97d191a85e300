// Backup keys, lockdown and approval from a backup key, through the service
// as its host calls it: device A roots the user's chain and makes the keys;
// a second service on the same key server plays a new device C that joins
// and approves itself with A's backup-key text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/access_loss_warning.h"
#include "api/device_type.h"
#include "core/chain_type.h"
#include "core/context.h"
#include "core/link_type.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/global_context.h"
#include "service/backup_key_generator.h"
#include "service/own_user.h"
#include "service/service.h"
#include "service/service_run_async.h"
#include "service/service_tasks.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"
#include "support/chain_device.h"
#include "support/fake_chain_storage.h"
#include "support/for_object.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "support/freed_memory_watch.h"
#include "support/logged_secrets.h"
#include "support/service_test_host.h"
#include "zududur/cpp/backup_key.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using testing::ChainDevice;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeChainStorage;
using testing::ForgedSideChains;
using testing::ForObject;
using ::testing::HasSubstr;
using testing::RecordedCall;
using testing::ServiceTestHost;

const std::string kUID = ServiceTestHost::kUID;
const std::string kAddAndApprove = "device/addAndApprove";
const std::string kRetryLine = "W Retrying backup key generation";
const std::string kAlready = "Attempt to set lockdown mode to a state it was already in";

// A backup key named `name` whose keys are drawn at random instead of
// derived from its text: as cheap as a test needs for names alone.
// The text is made in wiping memory only, so that a test watching freed
// memory for it sees the library's copies alone.
BackupKeyData keyNamed(const std::string& name) {
  jexobox::util::SecretString text(name.data(), name.size());
  text += " 1111 2222 3333 4444 5555 6666 7777";
  return BackupKeyData{std::move(text), SigningKeyPair::KeyGen(), Curve25519KeyPair::KeyGen(),
                       name};
}

// Draws `names` in turn, counting the draws.
struct ScriptedKeys {
  std::vector<std::string> names;
  int draws = 0;

  BackupKeyGenerator generator() {
    return [this](const UserID&, const std::uint32_t&) {
      return keyNamed(names.at(static_cast<std::size_t>(draws++)));
    };
  }
};

bool hasUnreads(ServiceTestHost& host) {
  return host.impl().GCtx()->GetSigchainInbox()->HasUnreads(host.WorkerCtx());
}

class ServiceBackupKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ForgedSideChains sides = testing::MakeForgedSideChains(kUID);
    store_.PutChain(ChainType::EMAIL, ForgedSideChains::kEmail, sides.email);
    store_.AssignSideChains(kUID, {"", "", ForgedSideChains::kEmail});
    store_.PutChain(ChainType::USER, kUID, {});
    // Each device gets back the seed boxes sealed to it, so that A holds the
    // per-user keys it boxes to a new backup key.
    servePostedBoxes(true);
    a_.RecordLines();
    ASSERT_TRUE(a_.InitAndSignIn());
    provision(a_, true);
  }

  void servePostedBoxes(bool serve) {
    FakeChainStorage::ServeSwitches switches;
    switches.serve_posted_boxes = serve;
    store_.SetServeSwitches(switches);
  }

  static void provision(ServiceTestHost& host, bool root) {
    host.pump().RunWhilePumping([&] {
      const auto provisioned = host.impl().provisionCurrentDevice(host.WorkerCtx(), root);
      ASSERT_TRUE(provisioned.is_result()) << provisioned.get_error().printf();
      ASSERT_EQ(provisioned.get_result(),
                EnsureDeviceIsProvisionedResult::Result::JUST_PROVISIONED);
    });
  }

  // The new device C: signed in on A's key server and added to the chain.
  ServiceTestHost& joinC() {
    c_ = std::make_unique<ServiceTestHost>();
    c_->UseKeyServerOf(a_);
    c_->RecordLines();
    EXPECT_TRUE(c_->InitAndSignIn());
    provision(*c_, false);
    return *c_;
  }

  // Another device of the user that adds itself and approves nothing.
  void addUnapprovedDevice() {
    phone_ = std::make_unique<ChainDevice>(a_.server(), kUID, 0x02);
    phone_->Load()->PostDeviceAdd(phone_->ctx(), DeviceInfo{"phone", DeviceType::PHONE}, {});
  }

  static std::shared_ptr<const User> loadOwn(ServiceTestHost& host) {
    std::shared_ptr<const User> user;
    host.pump().RunWhilePumping(
        [&] { user = LoadLatestOwnUser(host.WorkerCtx(), *host.impl().GCtx()); });
    return user;
  }

  // Runs `call` and pumps until `callback` has been answered once more.
  static RecordedCall answerOf(ServiceTestHost& host, const std::string& callback,
                               const std::function<void()>& call) {
    const std::size_t before = host.app().log().Count(callback);
    call();
    EXPECT_TRUE(host.PumpUntil([&] { return host.app().log().Count(callback) > before; }));
    return host.app().log().Last(callback).value_or(
        RecordedCall{callback, {}, ErrorDesc(-1, "no answer"), {}});
  }

  RecordedCall generate() {
    return answerOf(a_, "OnGenerateBackupKeyEx", [&] { a_.service().GenerateBackupKey("gen"); });
  }
  // As the service's own call starts it: its work is the service's.
  void startGeneratingWith(const BackupKeyGenerator& generator) {
    Service& service = a_.impl();
    ForObject(service.lifecycle(), [&service, &generator] {
      service.runAsync<GenerateBackupKeyResult, OnGenerateBackupKeyTask>(
          "gen", "GenerateBackupKey", [&service, generator](const std::shared_ptr<Context>& ctx) {
            return operation_bodies::GenerateBackupKeyWith(service, ctx, generator);
          });
    });
  }
  RecordedCall generateWith(const BackupKeyGenerator& generator) {
    return answerOf(a_, "OnGenerateBackupKeyEx", [&] { startGeneratingWith(generator); });
  }
  std::string generatedText() {
    const RecordedCall answer = generate();
    EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
    return answer.As<GenerateBackupKeyResult>().backup_key;
  }
  RecordedCall setLockdown(bool enable) {
    return answerOf(a_, "OnSetLockdownMode", [&] { a_.service().SetLockdownMode("lock", enable); });
  }
  static RecordedCall approve(ServiceTestHost& host, const std::string& text, std::uint64_t seqno,
                              const std::vector<JBDeviceID>& revoke = {},
                              bool acknowledged = false) {
    return answerOf(host, "OnApproveFromBackupKey", [&] {
      host.service().ApproveFromBackupKey("approve", text, seqno, revoke, acknowledged);
    });
  }

  std::size_t userLinks() { return store_.Chain(ChainType::USER, kUID).size(); }
  std::string allLogs() {
    std::vector<const testing::RecordingLogger*> loggers = {&a_.lines()};
    if (c_) loggers.push_back(&c_->lines());
    std::string logs = testing::JoinedLines(loggers);
    for (const auto& line : a_.app().Logs()) logs += line.line + "\n";
    return logs;
  }

  // Two backup keys made, and the key server's revocation, without a key,
  // of the second, which holds the latest per-user key.
  void revokeASecondBackupKey() {
    generatedText();
    const RecordedCall second = generate();
    ASSERT_FALSE(second.error.has_value());
    testing::ForgeDevice backup = testing::MakeForgeDevice(0x01);
    backup.id = second.As<GenerateBackupKeyResult>().device.device_id;
    store_.AppendUserLink(kUID, testing::UserChainForger(kUID).Revoke(nullptr, {&backup}));
  }
  void refuseTheNextRotation() {
    raradiver::v1::PostPerUserKeyRotateResponse refused;
    refused.mutable_error()->set_code(27);
    a_.server().FailNextRequests("puk/rotate", testing::FakeKeyServer::Ok(refused), 1);
  }

  static void expectError(const RecordedCall& answer, int code, const std::string& message) {
    ASSERT_TRUE(answer.error.has_value()) << answer.op << " succeeded";
    EXPECT_EQ(answer.error->get_error_code(), code);
    EXPECT_EQ(answer.error->get_error_msg(), message);
  }
  static void expectSuccess(const RecordedCall& answer) {
    EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
  }

  ServiceTestHost a_;
  FakeChainStorage& store_ = a_.server().StoreChains();
  std::unique_ptr<ServiceTestHost> c_;
  std::unique_ptr<ChainDevice> phone_;
};

TEST_F(ServiceBackupKeyTest, AGeneratedKeyIsABackupKeyDeviceOfTheChainThatItsTextOpens) {
  const RecordedCall plain =
      answerOf(a_, "OnGenerateBackupKey", [&] { a_.service().GenerateBackupKey("gen"); });
  a_.pump().Pump(2);
  ASSERT_FALSE(plain.error.has_value()) << plain.error->printf();
  const RecordedCall full = *a_.app().log().Last("OnGenerateBackupKeyEx");
  ASSERT_FALSE(full.error.has_value()) << full.error->printf();
  const GenerateBackupKeyResult result = full.As<GenerateBackupKeyResult>();
  EXPECT_EQ(plain.As<std::string>(), result.backup_key);
  ASSERT_EQ(result.backup_key.size(), 39u);
  EXPECT_EQ(result.backup_key[0], 'J');

  EXPECT_EQ(result.device.type, DeviceType::BACKUP_KEY);
  EXPECT_EQ(result.device.name, result.backup_key.substr(0, 4));
  EXPECT_EQ(result.device.seqno, 2u);
  const std::shared_ptr<const User> user = loadOwn(a_);
  EXPECT_TRUE(user->HasBackupKey());
  const BackupKeyData parsed =
      BackupKeyData::Parse(result.backup_key, user->GetUserID(), user->GetCloudID());
  EXPECT_EQ(user->GetDeviceSigningKey(result.device.device_id), parsed.signing_pair.PublicKey());

  // The link is A's own: nothing for the user to review.
  EXPECT_FALSE(hasUnreads(a_));
  EXPECT_EQ(a_.impl().GCtx()->GetSigchainInbox()->GetMaxSeqnoDismissed(a_.WorkerCtx()), 2u);
  testing::ExpectNotLogged(allLogs(), result.backup_key);
}

TEST_F(ServiceBackupKeyTest, KnownNamesAreDrawnAgainAtMostFourTimes) {
  ScriptedKeys first{{"JAAA"}};
  expectSuccess(generateWith(first.generator()));
  const std::size_t posted = a_.server().PostedLinks().size();

  ScriptedKeys known{{"JAAA", "JAAA", "JAAA", "JAAA", "JAAA"}};
  expectError(generateWith(known.generator()), 20007,
              "Unable to generate backup key with unique name, likely too many backup keys "
              "already");
  EXPECT_EQ(known.draws, 5);
  EXPECT_EQ(a_.server().PostedLinks().size(), posted);
  std::vector<std::string> retries = a_.Lines("Service", "operator()");
  EXPECT_EQ(std::count(retries.begin(), retries.end(), kRetryLine), 4);

  ScriptedKeys fifth{{"JAAA", "JAAA", "JAAA", "JAAA", "JBBB"}};
  const RecordedCall answer = generateWith(fifth.generator());
  expectSuccess(answer);
  EXPECT_EQ(fifth.draws, 5);
  EXPECT_EQ(answer.As<GenerateBackupKeyResult>().device.name, "JBBB");
}

// The text goes to the host through both answers; every copy the library
// makes on the way is wiped before it is freed. The host's copies are its
// own.
TEST_F(ServiceBackupKeyTest, AGeneratedTextLeavesNoCopyInFreedMemory) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  const std::string text = "JCCC 1111 2222 3333 4444 5555 6666 7777";
  const std::vector<std::vector<std::uint8_t>> patterns = {{text.begin(), text.end()}};
  ScriptedKeys keys{{"JCCC"}};
  const std::size_t before = a_.app().log().Count("OnGenerateBackupKeyEx");
  {
    const testing_util::FreedMemoryWatch watch(patterns);
    startGeneratingWith(keys.generator());
    ASSERT_TRUE(
        a_.PumpUntil([&] { return a_.app().log().Count("OnGenerateBackupKeyEx") > before; }));
    EXPECT_EQ(watch.Hits(), 0);
  }
  const RecordedCall answer = *a_.app().log().Last("OnGenerateBackupKeyEx");
  expectSuccess(answer);
  EXPECT_EQ(answer.As<GenerateBackupKeyResult>().backup_key, text);
}

TEST_F(ServiceBackupKeyTest, AnUnapprovedDeviceRefusesBothBackupKeyOperationsWithoutWriting) {
  addUnapprovedDevice();
  const std::size_t posted = a_.server().PostedLinks().size();

  expectError(generate(), 20001, "Review all devices before generating a backup key!");
  expectError(approve(a_, "J", userLinks()), 20001,
              "Review all devices before approving from backup key!");
  EXPECT_EQ(a_.server().PostedLinks().size(), posted);
}

// After a failed post the text reaches the host only when a chain loaded
// afterwards lists the new device; otherwise the host gets the post's error.
TEST_F(ServiceBackupKeyTest, AFailedPostIsDecidedByOneReloadOfTheChain) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // The error the host gets; none: the text.
    std::optional<int> code;
    bool device_known;
    // Links the chain gains.
    std::size_t added;
    // A line the service logs; null: none looked for.
    const char* line;
  };
  const std::vector<Case> cases = {
      {"stored, its answer lost",
       [&] {
         a_.server().LoseNextAnswer(kAddAndApprove,
                                    testing::FakeKeyServer::Error(400, 5, "answer lost"));
       },
       std::nullopt, true, 1,
       "E backup key posting reported a failure, but the chain lists the device"},
      // The post's own error.
      {"refused", [&] { store_.RefusePosts(5, FakeChainStorage::kEveryPost); }, 5001, false, 0,
       nullptr},
      {"refused, and the reload fails",
       [&] {
         store_.RefusePosts(5, FakeChainStorage::kEveryPost);
         a_.server().AfterAnswering(kAddAndApprove, [&] {
           store_.FailFetches(testing::FakeKeyServer::Error(400, 5, "fetch refused"),
                              FakeChainStorage::kEveryFetch);
         });
       },
       5001, false, 0, "E backup key unconfirmed, reloading the chain failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t links = userLinks();
    c.arrange();
    const RecordedCall answer = generate();
    store_.FailFetches({}, 0);
    store_.RefusePosts(0, 0);

    EXPECT_EQ(userLinks(), links + c.added);
    if (c.code) {
      ASSERT_TRUE(answer.error.has_value());
      EXPECT_EQ(answer.error->get_error_code(), *c.code);
      EXPECT_THAT(answer.error->get_error_msg(),
                  ::testing::StartsWith("internal error during GenerateBackupKey: "));
      EXPECT_THAT(answer.error->get_error_msg(), HasSubstr("post refused by the test"));
    } else {
      ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
      const GenerateBackupKeyResult result = answer.As<GenerateBackupKeyResult>();
      EXPECT_EQ(result.backup_key.size(), 39u);
      EXPECT_EQ(result.device.device_id.empty(), !c.device_known);
      testing::ExpectNotLogged(allLogs(), result.backup_key);
    }
    if (c.line) {
      EXPECT_THAT(a_.Lines("Service", "operator()"), Contains(HasSubstr(c.line)));
    }
  }
}

TEST_F(ServiceBackupKeyTest, AfterASuccessfulPostTheDeviceIsOnlyInformation) {
  // The reload after the post fails: the text still reaches the host.
  a_.server().AfterAnswering(kAddAndApprove, [&] {
    store_.FailFetches(testing::FakeKeyServer::Error(400, 5, "fetch refused"),
                       FakeChainStorage::kEveryFetch);
  });
  const RecordedCall answer = generate();
  store_.FailFetches({}, 0);
  ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
  const GenerateBackupKeyResult result = answer.As<GenerateBackupKeyResult>();
  EXPECT_EQ(result.backup_key.size(), 39u);
  EXPECT_TRUE(result.device.device_id.empty());
  EXPECT_EQ(userLinks(), 2u);
  EXPECT_THAT(a_.Lines("Service", "operator()"),
              Contains(HasSubstr("E backup key posted, reloading the chain failed")));
  testing::ExpectNotLogged(allLogs(), result.backup_key);

  // A post reported as done that the chain then does not show: the link
  // the key server accepted is this device's floor, so the chain without
  // it is refused as a rollback, and the text goes to the host as after
  // any failed reload.
  a_.server().FailRequests(
      kAddAndApprove, testing::FakeKeyServer::Ok(raradiver::v1::PostDeviceAddAndApproveResponse()));
  expectSuccess(generate());
  a_.server().RestoreAnswers(kAddAndApprove);
  EXPECT_EQ(userLinks(), 2u);
  EXPECT_THAT(a_.Lines("Service", "operator()"),
              Contains(HasSubstr("not found on current chain: USER")));
}

TEST_F(ServiceBackupKeyTest, LockdownGoesOnWithABackupKeyAndOffAgain) {
  generatedText();
  expectSuccess(setLockdown(true));
  EXPECT_TRUE(loadOwn(a_)->IsLockdownEnabled());
  expectError(setLockdown(true), 1, "Attempt to set lockdown mode to a state it was already in");

  expectSuccess(setLockdown(false));
  EXPECT_FALSE(loadOwn(a_)->IsLockdownEnabled());
}

TEST_F(ServiceBackupKeyTest, LockdownRefusalsPostNothing) {
  const std::size_t posted = a_.server().PostedLinks().size();
  expectError(setLockdown(false), 1, kAlready);
  expectError(setLockdown(true), 20008,
              "internal error during SetLockdownMode: PostSetLockdown: a backup key is required "
              "when enabling lockdown mode");
  EXPECT_EQ(a_.server().PostedLinks().size(), posted);

  generatedText();
  addUnapprovedDevice();
  const std::size_t before = a_.server().PostedLinks().size();
  expectError(setLockdown(true), 20010,
              "Cannot change lockdown mode while some devices are still unapproved");
  // The state is asked first.
  expectError(setLockdown(false), 1, kAlready);
  EXPECT_EQ(a_.server().PostedLinks().size(), before);
  EXPECT_FALSE(loadOwn(a_)->IsLockdownEnabled());
}

TEST_F(ServiceBackupKeyTest, ARefusedLockdownPostLeavesLockdownOff) {
  generatedText();
  store_.RefusePosts(5, FakeChainStorage::kEveryPost);
  const RecordedCall answer = setLockdown(true);
  store_.RefusePosts(0, 0);
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_THAT(answer.error->get_error_msg(),
              ::testing::StartsWith("internal error during SetLockdownMode: "));
  EXPECT_FALSE(loadOwn(a_)->IsLockdownEnabled());
}

// Lockdown goes on only over a per-user key that the user's own devices
// made. A link that leaves the rotation it called for to a later one (the
// key server's revocation, which cannot carry a key) has it made first:
// by this device at once when it has reviewed the chain, and otherwise
// once it has.
// Lockdown is on when the key server revokes, without a key, a device of
// the lockdown class that holds the latest per-user key: the rotation it
// leaves pending must land, whatever the server writes after it. Its own
// device, added (which may bring no key under lockdown) and revoked
// again, is no rotation.
TEST_F(ServiceBackupKeyTest, UnderLockdownTheServersLinksDoNotDropAPendingRotation) {
  const testing::UserChainForger drafts(kUID);
  const auto backupKey = [&] {
    const RecordedCall made = generate();
    EXPECT_FALSE(made.error.has_value());
    testing::ForgeDevice backup = testing::MakeForgeDevice(0x01);
    backup.id = made.As<GenerateBackupKeyResult>().device.device_id;
    return backup;
  };
  generatedText();
  const testing::ForgeDevice second = backupKey();
  const testing::ForgeDevice third = backupKey();
  expectSuccess(setLockdown(true));
  const auto generation = [&] { return loadOwn(a_)->GetLatestPUKPublicHalf(true)->Generation(); };

  // The revocation alone: the load rotates.
  const uint32_t before_second = generation();
  store_.AppendUserLink(kUID, drafts.Revoke(nullptr, {&second}));
  EXPECT_GT(generation(), before_second) << "the revoked backup key still holds the latest key";

  // The revocation, then the server's device added and revoked.
  const uint32_t before_third = generation();
  store_.AppendUserLink(kUID, drafts.Revoke(nullptr, {&third}));
  const testing::ForgeDevice servers = testing::MakeForgeDevice(0x5e);
  store_.AppendUserLink(kUID, drafts.DeviceAdd(servers, std::nullopt, "srv"));
  store_.AppendUserLink(kUID, drafts.Revoke(nullptr, {&servers}));
  const std::shared_ptr<const User> user = loadOwn(a_);
  // Set on the chain, lockdown is in force for readers once no rotation is
  // pending.
  EXPECT_EQ(user->IsLockdownEnabled(), !user->PUKRotationPending());
  EXPECT_TRUE(user->PUKRotationPending() ||
              user->GetLatestPUKPublicHalf(true)->Generation() > before_third)
      << "lockdown in force over generation " << before_third
      << ", which the revoked backup key holds, with no rotation pending";
}

// Another instance of this device (an earlier release, or a helper over
// the same store) set lockdown while the key server's revocation of a
// backup key that holds the latest per-user key left its rotation pending:
// the chain carries lockdown, readers count it in force only once the
// rotation lands. The host's call is decided from what the chain carries,
// as the links this device posts are: lockdown goes off when asked, and
// going on needs only the rotation, whether the load made it or the call.
// What the host asks, and whether the key server refuses the rotation the
// call's own load makes.
struct LockdownAsked {
  std::string name;
  bool enable;
  bool load_rotation_refused;
};
void PrintTo(const LockdownAsked& asked, std::ostream* os) { *os << asked.name; }

class ServiceBackupKeyLockdownSetElsewhereTest
    : public ServiceBackupKeyTest,
      public ::testing::WithParamInterface<LockdownAsked> {};

TEST_P(ServiceBackupKeyLockdownSetElsewhereTest, TheHostsCallFollowsTheLockdownTheChainCarries) {
  revokeASecondBackupKey();
  refuseTheNextRotation();
  const std::shared_ptr<const User> pending = loadOwn(a_);
  ASSERT_TRUE(pending->PUKRotationPending());
  // The other instance does not keep the pending rotation.
  client::UserChainState unaware = pending->CloneState()->GetState();
  unaware.set_puk_rotation_needed(false);
  const User elsewhere(a_.impl().GCtx(), std::make_unique<user_sigchain::State>(unaware));
  a_.pump().RunWhilePumping([&] { elsewhere.PostSetLockdown(a_.WorkerCtx(), true); });
  const std::size_t links = userLinks();

  const LockdownAsked& asked = GetParam();
  if (asked.load_rotation_refused) refuseTheNextRotation();
  const RecordedCall answer = setLockdown(asked.enable);
  // Going on, it may find lockdown in force already once the load rotated.
  EXPECT_TRUE(!answer.error.has_value() ||
              (asked.enable && answer.error->get_error_msg() == kAlready))
      << answer.error->printf();
  const std::vector<testing::StoredLink> chain = store_.Chain(ChainType::USER, kUID);
  std::vector<int64_t> posted;
  for (std::size_t i = links; i < chain.size(); ++i) {
    posted.push_back(chain[i].link.outer().type().enum_value());
  }
  const std::shared_ptr<const User> after = loadOwn(a_);
  EXPECT_FALSE(after->PUKRotationPending());
  EXPECT_EQ(after->IsLockdownEnabled(), asked.enable);
  if (asked.enable) {
    EXPECT_THAT(posted, ElementsAre(static_cast<int64_t>(LinkType::USER_PER_USER_KEY_ROTATE)));
  } else {
    EXPECT_THAT(posted, Contains(static_cast<int64_t>(LinkType::USER_SET_LOCKDOWN)));
  }
}

INSTANTIATE_TEST_SUITE_P(Asked, ServiceBackupKeyLockdownSetElsewhereTest,
                         ::testing::Values(LockdownAsked{"OffTheLoadRotates", false, false},
                                           LockdownAsked{"OffTheLoadsRotationRefused", false, true},
                                           LockdownAsked{"OnTheLoadRotates", true, false},
                                           LockdownAsked{"OnTheLoadsRotationRefused", true, true}),
                         [](const ::testing::TestParamInfo<LockdownAsked>& info) {
                           return info.param.name;
                         });

TEST_F(ServiceBackupKeyTest, LockdownGoesOnOnlyOverAKeyThisDeviceHolds) {
  const testing::UserChainForger drafts(kUID);
  const auto last_links = [&] {
    const std::vector<testing::StoredLink> chain = store_.Chain(ChainType::USER, kUID);
    std::vector<int64_t> types;
    for (std::size_t i = chain.size() - 2; i < chain.size(); ++i) {
      types.push_back(chain[i].link.outer().type().enum_value());
    }
    return types;
  };
  const auto locked_over_own_key = [&] {
    const std::shared_ptr<const User> user = loadOwn(a_);
    EXPECT_TRUE(user->IsLockdownEnabled());
    EXPECT_FALSE(user->PUKRotationPending());
    EXPECT_TRUE(user->GetLatestPUKWithSeed(false).has_value());
  };
  // The server revokes the second backup key, and the load's own rotation
  // is refused once: the lockdown call rotates first.
  revokeASecondBackupKey();
  refuseTheNextRotation();
  expectSuccess(setLockdown(true));
  EXPECT_THAT(last_links(), ElementsAre(static_cast<int64_t>(LinkType::USER_PER_USER_KEY_ROTATE),
                                        static_cast<int64_t>(LinkType::USER_SET_LOCKDOWN)));
  locked_over_own_key();
  expectSuccess(setLockdown(false));

  // A device of the server's own brings a key and is revoked: this device
  // has not reviewed it and may not rotate until it has.
  const testing::ForgeDevice servers = testing::MakeForgeDevice(0x5e);
  const uint32_t generation = loadOwn(a_)->GetLatestPUKPublicHalf(true)->Generation() + 1;
  const testing::ForgedPuk key = testing::ForgePuk(0x5e);
  store_.AppendUserLink(kUID, drafts.DeviceAdd(servers, key.advert, "srv"));
  // Its seed is handed to this device: nothing looks amiss here.
  const DeviceKey own = a_.WorkerCtx()->GetDeviceKey();
  store_.ServeBoxes(kUID, own,
                    {testing::SealPukSeedBox(key.seed, testing::PukBoxAd(generation), own,
                                             own.PublicEncryptionKey())});
  store_.AppendUserLink(kUID, drafts.Revoke(nullptr, {&servers}));
  const std::size_t posted = a_.server().PostedLinks().size();
  expectError(setLockdown(true), 20001, "Review all devices before enabling lockdown mode!");
  EXPECT_EQ(a_.server().PostedLinks().size(), posted);
  EXPECT_FALSE(loadOwn(a_)->IsLockdownEnabled());
  // Its approval after the review carries the key.
  const std::shared_ptr<const User> reviewed = loadOwn(a_);
  a_.pump().RunWhilePumping([&] { reviewed->PostDeviceApprove(a_.WorkerCtx(), {}); });
  expectSuccess(setLockdown(true));
  locked_over_own_key();
}

TEST_F(ServiceBackupKeyTest, ANewDeviceApprovesItselfWithAGeneratedBackupKey) {
  const std::string text = generatedText();
  ServiceTestHost& c = joinC();
  const std::uint64_t seqno = userLinks();
  ASSERT_EQ(seqno, 3u);
  // A's first per-user key: out of C's reach until C is approved.
  EXPECT_FALSE(loadOwn(c)->GetPUKWithSeed(1).has_value());

  // The seeds reach C only through the backup key's own boxes.
  servePostedBoxes(false);
  expectSuccess(approve(c, text, seqno));
  servePostedBoxes(true);

  const std::vector<testing::StoredLink> chain = store_.Chain(ChainType::USER, kUID);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(static_cast<LinkType>(chain.back().link.outer().type().enum_value()),
            LinkType::USER_DEVICE_APPROVE);
  const std::shared_ptr<const User> user = loadOwn(c);
  EXPECT_TRUE(user->GetPUKWithSeed(1).has_value());
  EXPECT_EQ(user->GetApprovalClassCount(), 1u);
  // The three-argument form revokes nothing.
  EXPECT_TRUE(user->FindDeviceEntryByID(a_.impl().GetJBDeviceID(),
                                        user_sigchain::ShouldAllowRevoked::kRefuse));
  testing::ExpectNotLogged(allLogs(), text);
}

TEST_F(ServiceBackupKeyTest, ApprovalNeedsTheChainSeqnoOfTheReview) {
  generatedText();
  const std::size_t posted = a_.server().PostedLinks().size();
  expectError(approve(a_, "J", 3), 20005, "provided seqno does not match most recent seqno");
  expectError(approve(a_, "J", 1), 20005,
              "user sigchain has been updated since device review: 1 < 2");
  EXPECT_EQ(a_.server().PostedLinks().size(), posted);
  EXPECT_THAT(a_.Lines("Service", "operator()"),
              Contains("E provided seqno: 1, expected seqno: 2"));
}

TEST_F(ServiceBackupKeyTest, AMalformedTextIsRefusedWithoutWriting) {
  const std::size_t posted = a_.server().PostedLinks().size();
  const std::string prefix = "internal error during ApproveFromBackupKey: ";
  struct Case {
    std::string text;
    int code;
    std::string message;
  };
  for (const Case& t : std::vector<Case>{
           {"", 20002, "Parse: Empty backup key"},
           {"K123 4567 89AB CDEF GHJK MNPQ RSTV WXY0", 20002,
            "Parse: Backup keys must start with J"},
           {"J123 4567", 20002, "Parse: Backup key has bad length"},
           // The decoder's own failure keeps its code.
           {"J123 4567 89AB CDEF GHJK MNPQ RSTV WXYU", 1,
            "DecodeB31String: Could not decode base31 char: 85"},
       }) {
    SCOPED_TRACE(t.text);
    expectError(approve(a_, t.text, 1), t.code, prefix + t.message);
  }
  EXPECT_EQ(a_.server().PostedLinks().size(), posted);
}

TEST_F(ServiceBackupKeyTest, RevokingWhatLosesAccessNeedsTheAcknowledgementForThatSeqno) {
  const RecordedCall generated = generate();
  expectSuccess(generated);
  const std::string text = generated.As<GenerateBackupKeyResult>().backup_key;
  ServiceTestHost& c = joinC();
  const std::uint64_t seqno = userLinks();
  const JBDeviceID a_id = a_.impl().GetJBDeviceID();
  // A and its backup key are the devices that reach A's first per-user key:
  // revoking both leaves only C's later keys.
  const std::vector<JBDeviceID> revoke = {a_id,
                                          generated.As<GenerateBackupKeyResult>().device.device_id};

  const RecordedCall refused = approve(c, text, seqno, revoke);
  expectError(refused, 20006,
              "internal error during ApproveFromBackupKey: checkAccessLoss: Revoking these "
              "devices would cause permanent data loss and requires acknowledgement.");
  const std::vector<RecordedCall> warnings = c.app().log().Calls("OnAccessLossWarning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0].ids, ElementsAre("approve"));
  EXPECT_EQ(warnings[0].As<AccessLossWarning>().seqno, seqno);
  const std::vector<std::string> ops = c.app().log().Ops();
  EXPECT_LT(std::find(ops.begin(), ops.end(), "OnAccessLossWarning"),
            std::find(ops.begin(), ops.end(), "OnApproveFromBackupKey"));
  EXPECT_EQ(userLinks(), seqno);

  expectSuccess(approve(c, text, seqno, revoke, true));
  EXPECT_FALSE(loadOwn(c)->FindDeviceEntryByID(a_id, user_sigchain::ShouldAllowRevoked::kRefuse));
}

}  // namespace
}  // namespace jexobase
