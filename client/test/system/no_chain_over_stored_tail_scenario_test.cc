// A key server that denies the chain alice's first device verified (an
// empty chain, its error for an unknown user, a chain cut short, a fork),
// each after an answer the device cannot parse, as the host asks whether the
// device is provisioned and then to provision it as the first device: every
// step is refused as a rollback and no second root is posted. Then the
// user's database cannot be opened or read at a sign-in (its directory gone,
// its file damaged as one under another device key shows): the sign-in
// fails and says why, rather than starting over an empty database, and the
// file is kept for the next sign-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "client/identity_announcement.pb.h"
#include "runtime/db_test_support.h"
#include "support/long_run_rounds.h"
#include "support/thread_count.h"
#include "system/identity_scenario.h"

namespace jexobase::testing {
namespace {

using ::testing::HasSubstr;
using NoChain = FakeKeyServer::NoChain;

class NoChainOverStoredTailScenarioTest : public IdentityScenario {
 protected:
  std::size_t RootPosts() {
    const testing_util::HostSide host;
    return server_.Chains().post_user_root.Received().size();
  }
  // `op` on `device` after an answer it cannot parse, so that the device
  // loads its user again: the answer the host got.
  RecordedCall AfterAnUnparsableAnswer(SystemDevice& device, const std::string& callback,
                                       const std::function<void(IService&)>& op) {
    server_.FailNextRequests("sigchain", FakeHTTPAnswer::Status(200, std::string(1, '\0')), 1);
    return device.Answer(callback, op);
  }
  RecordedCall IsProvisionedAfterAnUnparsableAnswer(SystemDevice& device) {
    return AfterAnUnparsableAnswer(device, "OnDeviceIsProvisioned",
                                   [](IService& s) { s.DeviceIsProvisioned("is"); });
  }
  // Each way of denying the chain `a` verified, as the host asks whether
  // `a` is provisioned and then to provision it as the first device: each
  // refused as a rollback, the one root posted so far the only one. Then the
  // chain is served again and `a` is still provisioned.
  void ExpectEveryDenialRefused(SystemDevice& a) {
    for (const NoChain mode :
         {NoChain::kEmpty, NoChain::kNoSigchainError, NoChain::kShorter, NoChain::kFork}) {
      SCOPED_TRACE(static_cast<int>(mode));
      server_.DenyChain(kUID, mode);
      const RecordedCall provisioned = IsProvisionedAfterAnUnparsableAnswer(a);
      ASSERT_TRUE(provisioned.error.has_value());
      EXPECT_THAT(provisioned.error->printf(), HasSubstr("not found on current chain: USER"));

      const RecordedCall first = AfterAnUnparsableAnswer(
          a, "OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); });
      EXPECT_TRUE(first.error.has_value());
      EXPECT_EQ(RootPosts(), 1u);
    }
    server_.DenyChain(kUID, std::nullopt);
    EXPECT_EQ(EnsureResult(a), Provisioned::ALREADY_PROVISIONED);
  }
  // `a` signs in as the user's first device, and its root post gets
  // `answer`.
  void FailTheFirstRoot(SystemDevice& a, const FakeHTTPAnswer& answer) {
    ASSERT_TRUE(a.SignIn());
    ASSERT_EQ(EnsureResult(a), Provisioned::NO_TRUSTED_IDENTITY);
    server_.FailRequests("user/root", answer);
    EXPECT_TRUE(a.Answer("OnProvisionFirstDevice", [](IService& s) {
                   s.ProvisionFirstDevice("first");
                 }).error.has_value());
    server_.RestoreAnswers("user/root");
  }
  // The device's stored key record, as the host holds it.
  static client::DeviceSecretStorageEncrypted KeyRecord(SystemDevice& device);
  // The device's record as one stored before records showed the device on
  // the chain: without the key generation.
  static void UnmarkKeyRecord(SystemDevice& device);
  // `record` becomes the device's stored key record, as another writer of
  // the host's store puts it.
  static void WriteKeyRecord(SystemDevice& device,
                             const client::DeviceSecretStorageEncrypted& record);
  // For each way of losing `a`'s database while it is signed out and each
  // way of denying its chain as none: the host is told why the device's
  // standing is unknown, not that it is unprovisioned nor shown its identity
  // as a device's without a chain, and no second root is posted. Then the chain is served again and
  // `a` is provisioned. `at_restart` runs as `a` is signed out, before the
  // loss.
  void ProvisionFirstDeviceFailingItsMark(SystemDevice& a);
  void ExpectEveryDenialRefusedOverALostDatabase(
      SystemDevice& a, const std::function<void(SystemDevice&)>& at_restart = [](SystemDevice&) {});
};

TEST_F(NoChainOverStoredTailScenarioTest, ADeniedChainIsRefusedAndNoSecondRootIsPosted) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  ASSERT_EQ(RootPosts(), 1u);
  ASSERT_EQ(ChainLength(), 2u);

  ExpectEveryDenialRefused(*a);
  EXPECT_EQ(ChainLength(), 2u);
}

// The same denials once the device posted a link of its own and started
// again: a rotation of its per-user key or of its device key (which also
// puts the database under a key of the new device key), a new name for the
// device, lockdown turned on. The link it posted is the floor. A chain cut
// before it is one this device is past: it is refused as the rollback it
// is. Cut before a device key rotation, it would otherwise name the device
// with its old key and be read as a device the chain knows otherwise,
// signing the device out for good; cut before a per-user-key rotation, it
// would hand senders the generation the rotation replaced.
struct OwnPost {
  const char* name;
  const char* callback;
  std::function<void(IService&)> start;
};

void PrintTo(const OwnPost& post, std::ostream* out) { *out << post.name; }

class NoChainAfterARotationTest : public NoChainOverStoredTailScenarioTest,
                                  public ::testing::WithParamInterface<OwnPost> {};

TEST_P(NoChainAfterARotationTest, AfterARotationAndARestartADeniedChainIsRefused) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  const std::size_t before = ChainLength();
  ExpectSuccess(a->Answer(GetParam().callback, GetParam().start));
  const std::size_t length = ChainLength();
  ASSERT_EQ(length, before + 1);
  a->Restart();
  ASSERT_TRUE(a->SignIn());
  ExpectEveryDenialRefused(*a);
  EXPECT_EQ(ChainLength(), length);
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, NoChainAfterARotationTest,
    ::testing::Values(
        OwnPost{"PerUserKey", "OnRotatePUK", [](IService& s) { s.RotatePUK("rotate"); }},
        OwnPost{"DeviceKey", "OnRotateDeviceKey", [](IService& s) { s.RotateDeviceKey("rotate"); }},
        OwnPost{"DeviceName", "OnRenameDevice",
                [](IService& s) { s.RenameDevice("rename", "laptop-b"); }},
        OwnPost{"Lockdown", "OnSetLockdownMode",
                [](IService& s) { s.SetLockdownMode("lock", true); }}),
    [](const ::testing::TestParamInfo<OwnPost>& info) { return info.param.name; });

// What a device's sign-ins leave behind: the process's threads and open
// descriptors, the files of its cache directory, its secret-store records.
struct DeviceHoldings {
  std::size_t threads;
  std::size_t descriptors;
  std::size_t files;
  std::size_t records;
  bool operator==(const DeviceHoldings&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DeviceHoldings& held) {
  return out << held.threads << " threads, " << held.descriptors << " descriptors, " << held.files
             << " files, " << held.records << " records";
}

// What `device` holds now, each count taken once it fell to `at_most`'s
// (threads and descriptors go back on threads of their own).
DeviceHoldings HeldBy(SystemDevice& device, const DeviceHoldings& at_most) {
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::recursive_directory_iterator(device.cache_dir())) {
    ++files;
  }
  return DeviceHoldings{ThreadCountOnceAtMost(at_most.threads),
                        CountOnceAtMost(OpenDescriptorCount, at_most.descriptors), files,
                        device.secrets().size()};
}
// Round 0's counts as they stand; later ones once they fell that far.
constexpr DeviceHoldings kAnyHoldings{
    std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(),
    std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()};

// The user's database file, the one file of the device's cache directory.
std::filesystem::path DatabaseFile(const SystemDevice& device) {
  for (const auto& entry : std::filesystem::directory_iterator(device.cache_dir())) {
    if (entry.path().string().ends_with(".enc.db")) return entry.path();
  }
  return {};
}

TEST_F(NoChainOverStoredTailScenarioTest, AnUnreadableDatabaseFailsTheSignInWithTheReason) {
  struct Case {
    const char* name;
    // Makes the device's database unreadable; gives it back as it was.
    std::function<void(SystemDevice&)> lose;
    std::function<void(SystemDevice&)> mend;
    const char* reason;
  };
  std::string kept;
  const Case cases[] = {
      {"the cache directory moved away, a file in its place",
       [](SystemDevice& a) {
         const std::filesystem::path dir = a.cache_dir();
         std::filesystem::rename(dir, dir.string() + ".moved");
         WriteFileBytes(dir.string(), "not a directory");
       },
       [](SystemDevice& a) {
         const std::filesystem::path dir = a.cache_dir();
         std::filesystem::remove(dir);
         std::filesystem::rename(dir.string() + ".moved", dir);
       },
       "unable to open database file"},
      {"the database file damaged, as one under another device key shows",
       [&kept](SystemDevice& a) {
         kept = ReadFileBytes(DatabaseFile(a).string());
         WriteFileBytes(DatabaseFile(a).string(), std::string(kept.size(), 'g'));
       },
       [&kept](SystemDevice& a) { WriteFileBytes(DatabaseFile(a).string(), kept); },
       "file is not a database; the file is kept"},
  };
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  server_.DenyChain(kUID, NoChain::kEmpty);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a->Restart();
    c.lose(*a);
    EXPECT_FALSE(a->SignIn());
    {
      // The host's copy of the answer holds its access token.
      const testing_util::HostSide host;
      const InitAnswer answer = a->service_app().InitAnswers().back();
      EXPECT_FALSE(answer.success);
      EXPECT_THAT(answer.error, HasSubstr("the user's database cannot be opened: "));
      EXPECT_THAT(answer.error, HasSubstr(c.reason));
    }
    EXPECT_EQ(RootPosts(), 1u);

    // Back as it was, the sign-in reads the stored tail again.
    c.mend(*a);
    a->Restart();
    ASSERT_TRUE(a->SignIn());
    const RecordedCall provisioned = IsProvisionedAfterAnUnparsableAnswer(*a);
    ASSERT_TRUE(provisioned.error.has_value());
    EXPECT_THAT(provisioned.error->printf(), HasSubstr("not found on current chain: USER"));
  }
  server_.DenyChain(kUID, std::nullopt);
}

// Sign-ins over a database that fails to read, then reads, each followed by
// a load refused as a rollback, N and then 4N times: each round asks the key
// server as much as the first did, and the threads, descriptors, files and
// secret-store records come back to what the first round left.
TEST_F(NoChainOverStoredTailScenarioTest, SignInsOverAnUnreadableDatabaseGiveBackWhatTheFirstLeft) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  server_.DenyChain(kUID, NoChain::kShorter);
  const auto requests = [&] {
    const testing_util::HostSide host;
    return server_.Requests().size();
  };
  const auto round = [&](std::size_t) {
    const std::size_t before = requests();
    a->Restart();
    const std::string kept = ReadFileBytes(DatabaseFile(*a).string());
    WriteFileBytes(DatabaseFile(*a).string(), std::string(kept.size(), 'g'));
    EXPECT_FALSE(a->SignIn());
    WriteFileBytes(DatabaseFile(*a).string(), kept);
    a->Restart();
    EXPECT_TRUE(a->SignIn());
    const RecordedCall provisioned = IsProvisionedAfterAnUnparsableAnswer(*a);
    EXPECT_TRUE(provisioned.error.has_value());
    return requests() - before;
  };
  const std::size_t asked = round(0);
  const DeviceHoldings baseline = HeldBy(*a, kAnyHoldings);
  RunNThen4NRounds(
      2, [&](std::size_t r) { EXPECT_EQ(round(r), asked) << "round " << r; },
      [&](std::size_t) { EXPECT_EQ(HeldBy(*a, baseline), baseline); });
  server_.DenyChain(kUID, std::nullopt);
  EXPECT_EQ(EnsureResult(*a), Provisioned::ALREADY_PROVISIONED);
}

// Something done to a device, named for the traces and the rows' names.
struct DeviceStep {
  const char* name;
  std::function<void(SystemDevice&)> run;
};

void PrintTo(const DeviceStep& step, std::ostream* out) { *out << step.name; }

// Ways the database goes while the device is signed out, its key staying
// in the secret store: the host clears its cache directory, or the file is
// removed or cut to nothing.
const DeviceStep kDatabaseLosses[] = {
    {"the file removed", [](SystemDevice& a) { std::filesystem::remove(DatabaseFile(a)); }},
    {"the cache directory emptied",
     [](SystemDevice& a) {
       for (const auto& entry : std::filesystem::directory_iterator(a.cache_dir())) {
         std::filesystem::remove_all(entry.path());
       }
     }},
    {"the file cut to nothing",
     [](SystemDevice& a) { WriteFileBytes(DatabaseFile(a).string(), ""); }},
};

client::DeviceSecretStorageEncrypted NoChainOverStoredTailScenarioTest::KeyRecord(
    SystemDevice& device) {
  const testing_util::HostSide host;
  client::DeviceSecretStorageEncrypted record;
  const std::set<std::string> names = SecretsNamed(device, "JDK2");
  if (names.size() != 1) return record;
  const std::vector<std::uint8_t> value = device.secrets().Value(*names.begin()).value();
  record.ParseFromArray(value.data(), static_cast<int>(value.size()));
  return record;
}

void NoChainOverStoredTailScenarioTest::UnmarkKeyRecord(SystemDevice& device) {
  client::DeviceSecretStorageEncrypted record = KeyRecord(device);
  record.clear_key_generation();
  WriteKeyRecord(device, record);
}

void NoChainOverStoredTailScenarioTest::WriteKeyRecord(
    SystemDevice& device, const client::DeviceSecretStorageEncrypted& record) {
  const testing_util::HostSide host;
  const std::string bytes = record.SerializeAsString();
  device.secrets().Set(*SecretsNamed(device, "JDK2").begin(),
                       std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void NoChainOverStoredTailScenarioTest::ExpectEveryDenialRefusedOverALostDatabase(
    SystemDevice& a, const std::function<void(SystemDevice&)>& at_restart) {
  const std::size_t roots = RootPosts();
  for (const DeviceStep& loss : kDatabaseLosses) {
    for (const NoChain mode : {NoChain::kEmpty, NoChain::kNoSigchainError}) {
      SCOPED_TRACE(std::string(loss.name) + ", denied as " +
                   std::to_string(static_cast<int>(mode)));
      a.Restart();
      at_restart(a);
      loss.run(a);
      // The sign-in itself may fail, saying why, or go on with the stored
      // state unknown.
      (void)a.SignIn();
      server_.DenyChain(kUID, mode);
      const RecordedCall provisioned = IsProvisionedAfterAnUnparsableAnswer(a);
      ASSERT_TRUE(provisioned.error.has_value())
          << "the host was told the device is not provisioned";
      EXPECT_THAT(provisioned.error->printf(),
                  HasSubstr("yet this device's key record shows it on the chain"));
      const RecordedCall listed = AfterAnUnparsableAnswer(
          a, "OnGetIdentityAndDevices", [](IService& s) { s.GetIdentityAndDevices("list"); });
      ASSERT_TRUE(listed.error.has_value()) << "the host was shown an unprovisioned device";
      EXPECT_THAT(listed.error->printf(),
                  HasSubstr("yet this device's key record shows it on the chain"));
      const RecordedCall first = AfterAnUnparsableAnswer(
          a, "OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); });
      EXPECT_TRUE(first.error.has_value());
      EXPECT_EQ(RootPosts(), roots) << "a second root was posted";
      server_.DenyChain(kUID, std::nullopt);
      EXPECT_EQ(EnsureResult(a), Provisioned::ALREADY_PROVISIONED);
    }
  }
}

// The database takes the stored tail with it, but not the device: its key
// record shows the key server named it on the chain. A chain denied to it
// is denied to a device that was on it.
TEST_F(NoChainOverStoredTailScenarioTest, ADatabaseLostWhileSignedOutLetsNoDenialPostASecondRoot) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  EXPECT_EQ(KeyRecord(*a).key_generation(), 1u);
  ExpectEveryDenialRefusedOverALostDatabase(*a);
}

// A record an earlier release stored, which named no generation whether or
// not the device was on the chain, and whose database goes before any check
// marked it: no denial is taken as "no chain" either.
TEST_F(NoChainOverStoredTailScenarioTest,
       ARecordWithoutTheMarkWhoseDatabaseGoesBeforeItsFirstCheckLetsNoDenialPostASecondRoot) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  ExpectEveryDenialRefusedOverALostDatabase(*a, UnmarkKeyRecord);
}

// The host's store fails the write that marks the key record as on the
// chain, the one made before the first device's root goes: no root is
// posted, and the host hears why. The next attempt posts it.
void NoChainOverStoredTailScenarioTest::ProvisionFirstDeviceFailingItsMark(SystemDevice& a) {
  ASSERT_TRUE(a.SignIn());
  ASSERT_EQ(EnsureResult(a), Provisioned::NO_TRUSTED_IDENTITY);
  a.secrets().ThrowOnSet(1);
  const RecordedCall failed =
      a.Answer("OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); });
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(RootPosts(), 0u);
  EXPECT_EQ(KeyRecord(a).key_generation(), 0u);
  ExpectSuccess(
      a.Answer("OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); }));
}

// The mark's write fails: no root goes until one was stored, and no denial
// over a database lost straight after the root's post is taken as "no
// chain", nor lets a second root be posted.
TEST_F(NoChainOverStoredTailScenarioTest, AMarkTheStoreFailedToWriteLetsNoDenialPostASecondRoot) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(ProvisionFirstDeviceFailingItsMark(*a));
  ASSERT_EQ(ChainLength(), 1u);
  EXPECT_EQ(KeyRecord(*a).key_generation(), 1u);
  ExpectEveryDenialRefusedOverALostDatabase(*a);
}

// A record without the mark whose check fails to write it: the check still
// finds the device provisioned, and the next check writes the mark.
TEST_F(NoChainOverStoredTailScenarioTest, AMarkTheStoreFailedToWriteIsWrittenAtTheNextCheck) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  a->Restart();
  UnmarkKeyRecord(*a);
  ASSERT_TRUE(a->SignIn());
  a->secrets().ThrowOnSet(1);
  EXPECT_EQ(EnsureResult(*a), Provisioned::ALREADY_PROVISIONED);
  EXPECT_FALSE(KeyRecord(*a).has_key_generation());
  EXPECT_EQ(EnsureResult(*a), Provisioned::ALREADY_PROVISIONED);
  EXPECT_EQ(KeyRecord(*a).key_generation(), 1u);
  ExpectEveryDenialRefusedOverALostDatabase(*a);
}

// How the key server takes the first device's root post, and what the
// device may then know of its standing.
struct RootPost {
  const char* name;
  // Arms the server for `uid` before the post; RestoreAnswers and the chain
  // served again after it.
  std::function<void(FakeKeyServer&, const UserID& uid)> arm;
  enum Outcome {
    // The root landed: the device is on the chain.
    kLanded,
    // The server refused it outright: the device was never on a chain.
    kRefused,
    // Whether it landed is unknown to the device.
    kUnknown,
  } outcome;
};

void PrintTo(const RootPost& post, std::ostream* out) { *out << post.name; }

// Each outcome of the root's post, then a restart straight after, over a
// database lost with it: a device whose root may have landed refuses every
// chain denied to it as none and posts no second root; one whose root was
// refused outright posts it at the next attempt.
class RootPostThenRestartTest : public NoChainOverStoredTailScenarioTest,
                                public ::testing::WithParamInterface<RootPost> {};

TEST_P(RootPostThenRestartTest, NoDenialAfterARootThatMayHaveLandedPostsASecondRoot) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_TRUE(a->SignIn());
  ASSERT_EQ(EnsureResult(*a), Provisioned::NO_TRUSTED_IDENTITY);
  GetParam().arm(server_, kUID);
  const RecordedCall first =
      a->Answer("OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); });
  server_.RestoreAnswers("user/root");
  server_.RestoreAnswers("device/add");
  server_.DenyChain(kUID, std::nullopt);
  // A root whose answer went astray is found on the chain as it is posted
  // again, and the provisioning may go on from there.
  if (GetParam().outcome != RootPost::kLanded) {
    EXPECT_TRUE(first.error.has_value());
  }
  switch (GetParam().outcome) {
    case RootPost::kLanded:
      ASSERT_EQ(ChainLength(), 1u);
      EXPECT_EQ(KeyRecord(*a).key_generation(), 1u)
          << "the record shows the device never on a chain";
      ExpectEveryDenialRefusedOverALostDatabase(*a);
      break;
    case RootPost::kRefused:
      ASSERT_EQ(ChainLength(), 0u);
      EXPECT_EQ(KeyRecord(*a).key_generation(), 0u);
      a->Restart();
      kDatabaseLosses[0].run(*a);
      ASSERT_TRUE(a->SignIn());
      ExpectSuccess(a->Answer("OnProvisionFirstDevice",
                              [](IService& s) { s.ProvisionFirstDevice("first"); }));
      EXPECT_EQ(ChainLength(), 1u);
      break;
    case RootPost::kUnknown: {
      // The chain the server serves is empty: the device cannot tell it
      // from one denied to it.
      ASSERT_EQ(ChainLength(), 0u);
      EXPECT_EQ(KeyRecord(*a).key_generation(), 1u);
      a->Restart();
      kDatabaseLosses[0].run(*a);
      (void)a->SignIn();
      const std::size_t posts = RootPosts();
      const RecordedCall provisioned = IsProvisionedAfterAnUnparsableAnswer(*a);
      ASSERT_TRUE(provisioned.error.has_value());
      EXPECT_THAT(provisioned.error->printf(),
                  HasSubstr("yet this device's key record shows it on the chain"));
      EXPECT_TRUE(a->Answer("OnProvisionFirstDevice", [](IService& s) {
                     s.ProvisionFirstDevice("first");
                   }).error.has_value());
      EXPECT_EQ(RootPosts(), posts) << "a second root was posted";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RootPostThenRestartTest,
    ::testing::Values(
        RootPost{"Landed", [](FakeKeyServer&, const UserID&) {}, RootPost::kLanded},
        RootPost{"LandedItsAnswerFailed",
                 [](FakeKeyServer& server, const UserID&) {
                   server.LoseNextAnswer("user/root", FakeHTTPAnswer::Status(503, "unavailable"));
                 },
                 RootPost::kLanded},
        RootPost{"LandedItsAnswerWorthRetrying",
                 [](FakeKeyServer& server, const UserID&) {
                   server.LoseNextAnswer("user/root", FakeKeyServer::Error(400, 27, "try again"));
                 },
                 RootPost::kLanded},
        RootPost{"LandedItsAnswerLost",
                 [](FakeKeyServer& server, const UserID&) {
                   server.LoseNextAnswer("user/root", FakeHTTPAnswer::TransportError("timed out"));
                 },
                 RootPost::kLanded},
        // The root lands under an answer worth retrying, and what follows
        // it is refused outright: the same root sent again over a chain
        // denied as empty, or, the root found on the chain, the device-add
        // the provisioning falls back to.
        RootPost{"LandedThenSentAgainAndRefused",
                 [](FakeKeyServer& server, const UserID& uid) {
                   server.LoseNextAnswer("user/root", FakeKeyServer::Error(400, 27, "try again"));
                   server.AfterAnswering("user/root", [&server, uid] {
                     server.DenyChain(uid, NoChain::kEmpty);
                     server.FailRequests("user/root", FakeKeyServer::Error(403, 9, "refused"));
                   });
                 },
                 RootPost::kLanded},
        RootPost{"LandedThenItsDeviceAddRefused",
                 [](FakeKeyServer& server, const UserID&) {
                   server.LoseNextAnswer("user/root", FakeKeyServer::Error(400, 27, "try again"));
                   server.AfterAnswering("user/root", [&server] {
                     server.FailRequests("device/add", FakeKeyServer::Error(403, 9, "refused"));
                   });
                 },
                 RootPost::kLanded},
        // The root lands under a server fault, and the client's own resend
        // of that request is refused outright.
        RootPost{"LandedThenItsResendRefused",
                 [](FakeKeyServer& server, const UserID&) {
                   server.LoseNextAnswer("user/root", FakeHTTPAnswer::Status(503, "unavailable"));
                   server.AfterAnswering("user/root", [&server] {
                     server.FailRequests("user/root", FakeKeyServer::Error(403, 9, "refused"));
                   });
                 },
                 RootPost::kLanded},
        // The server's verdict on the root itself: it takes no root.
        RootPost{"RefusedAsABadRequest",
                 [](FakeKeyServer& server, const UserID&) {
                   server.FailRequests("user/root", FakeKeyServer::Error(400, 9, "bad root"));
                 },
                 RootPost::kRefused},
        RootPost{"Refused",
                 [](FakeKeyServer& server, const UserID&) {
                   server.FailRequests("user/root", FakeKeyServer::Error(403, 9, "refused"));
                 },
                 RootPost::kRefused},
        RootPost{"RefusedAsAConflict",
                 [](FakeKeyServer& server, const UserID&) {
                   server.FailRequests("user/root", FakeKeyServer::Error(409, 9, "conflict"));
                 },
                 RootPost::kRefused},
        // No verdict on the root: the server gave up waiting, or turned
        // the caller away for now, and may have kept it all the same.
        RootPost{"TimedOutAtTheServer",
                 [](FakeKeyServer& server, const UserID&) {
                   server.FailRequests("user/root", FakeHTTPAnswer::Status(408, "request timeout"));
                 },
                 RootPost::kUnknown},
        RootPost{"TooManyRequests",
                 [](FakeKeyServer& server, const UserID&) {
                   server.FailRequests("user/root",
                                       FakeKeyServer::Error(429, 9, "too many requests"));
                 },
                 RootPost::kUnknown},
        RootPost{"FailedInsideTheServer",
                 [](FakeKeyServer& server, const UserID&) {
                   server.FailRequests("user/root", FakeHTTPAnswer::Status(500, "internal error"));
                 },
                 RootPost::kUnknown},
        RootPost{"FailedByTheServer",
                 [](FakeKeyServer& server, const UserID&) {
                   server.FailRequests("user/root", FakeHTTPAnswer::Status(503, "unavailable"));
                 },
                 RootPost::kUnknown},
        RootPost{"Unanswered",
                 [](FakeKeyServer& server, const UserID&) {
                   server.FailRequests("user/root", FakeHTTPAnswer::TransportError("timed out"));
                 },
                 RootPost::kUnknown}),
    [](const ::testing::TestParamInfo<RootPost>& info) { return info.param.name; });

// How the answer to a device-add that landed goes astray.
struct LostAnswer {
  const char* name;
  FakeHTTPAnswer answer;
};

void PrintTo(const LostAnswer& lost, std::ostream* out) { *out << lost.name; }

// A second device whose own device-add landed while its answer went
// astray, or came back as one worth retrying, whose retry finds the device
// on the chain it reloads: its record shows it on the chain, and no denial
// over a database lost straight after lets it post a root over the user's
// chain.
class DeviceAddLandedTest : public NoChainOverStoredTailScenarioTest,
                            public ::testing::WithParamInterface<LostAnswer> {};

TEST_P(DeviceAddLandedTest, ADeviceAddWhoseAnswerWentAstrayLetsNoDenialPostARoot) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  const std::unique_ptr<SystemDevice> b = NewDevice("hw-b", "phone-b");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  ASSERT_TRUE(b->SignIn());
  const std::size_t length = ChainLength();
  server_.LoseNextAnswer("device/add", GetParam().answer);
  (void)Ensure(*b);
  ASSERT_EQ(ChainLength(), length + 1);
  EXPECT_EQ(KeyRecord(*b).key_generation(), 1u);
  ExpectEveryDenialRefusedOverALostDatabase(*b);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceAddLandedTest,
    ::testing::Values(LostAnswer{"Failed", FakeHTTPAnswer::Status(503, "unavailable")},
                      LostAnswer{"WorthRetrying", FakeKeyServer::Error(400, 27, "try again")}),
    [](const ::testing::TestParamInfo<LostAnswer>& info) { return info.param.name; });

// A record stored before records showed the device on the chain shows it
// once a check found the device there.
TEST_F(NoChainOverStoredTailScenarioTest, ARecordWithoutTheMarkGetsItAtTheNextCheck) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  a->Restart();
  UnmarkKeyRecord(*a);
  ASSERT_TRUE(a->SignIn());
  ASSERT_FALSE(KeyRecord(*a).has_key_generation());
  EXPECT_EQ(EnsureResult(*a), Provisioned::ALREADY_PROVISIONED);
  EXPECT_EQ(KeyRecord(*a).key_generation(), 1u);
  ExpectEveryDenialRefusedOverALostDatabase(*a);
}

// A first device whose root the key server refused was never on a chain:
// its record says so, and the next attempt posts the root, at once, after
// a restart, or after a restart over a lost database.
class RootRefusedTest : public NoChainOverStoredTailScenarioTest,
                        public ::testing::WithParamInterface<DeviceStep> {};

TEST_P(RootRefusedTest, AFirstDeviceWhoseRootWasRefusedPostsItAtTheNextAttempt) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(FailTheFirstRoot(*a, FakeKeyServer::Error(403, 9, "refused")));
  ASSERT_EQ(ChainLength(), 0u);
  EXPECT_TRUE(KeyRecord(*a).has_key_generation());
  EXPECT_EQ(KeyRecord(*a).key_generation(), 0u);

  ASSERT_NO_FATAL_FAILURE(GetParam().run(*a));
  EXPECT_EQ(EnsureResult(*a), Provisioned::NO_TRUSTED_IDENTITY);
  ExpectSuccess(
      a->Answer("OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); }));
  EXPECT_EQ(ChainLength(), 1u);
  EXPECT_EQ(KeyRecord(*a).key_generation(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Retries, RootRefusedTest,
                         ::testing::Values(DeviceStep{"AtOnce", [](SystemDevice&) {}},
                                           DeviceStep{"AfterARestart",
                                                      [](SystemDevice& a) {
                                                        a.Restart();
                                                        ASSERT_TRUE(a.SignIn());
                                                      }},
                                           DeviceStep{"AfterARestartOverALostDatabase",
                                                      [](SystemDevice& a) {
                                                        a.Restart();
                                                        kDatabaseLosses[0].run(a);
                                                        ASSERT_TRUE(a.SignIn());
                                                      }}),
                         [](const ::testing::TestParamInfo<DeviceStep>& info) {
                           return info.param.name;
                         });

// The same first device, with the record an earlier release made, which
// names no generation, found at a sign-in over its database or over one
// lost: it counts as one that may have been on a chain, so the chain the key
// server denies is not taken as none, and the host hears why and which key
// records to remove to start over. Once the host removed them, the next
// sign-in of a service started anew makes a new device, which posts the
// root; the given-up device's database file, which no key it holds opens
// any more, is gone from the cache directory, the new device's the only one.
class EarlierReleaseRootRefusedTest : public NoChainOverStoredTailScenarioTest,
                                      public ::testing::WithParamInterface<DeviceStep> {};

TEST_P(EarlierReleaseRootRefusedTest, AFirstDeviceStartsOverOnceTheHostRemovesTheRecordsNamed) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(FailTheFirstRoot(*a, FakeKeyServer::Error(403, 9, "refused")));
  const JBDeviceID refused_device = a->ServiceDeviceID();
  const std::size_t roots = RootPosts();
  a->Restart();
  UnmarkKeyRecord(*a);
  GetParam().run(*a);
  ASSERT_TRUE(a->SignIn());

  std::string reason;
  for (const char* callback : {"OnDeviceIsProvisioned", "OnProvisionFirstDevice"}) {
    SCOPED_TRACE(callback);
    const RecordedCall refused = a->Answer(callback, [callback](IService& s) {
      if (std::string(callback) == "OnDeviceIsProvisioned") {
        s.DeviceIsProvisioned("is");
      } else {
        s.ProvisionFirstDevice("first");
      }
    });
    ASSERT_TRUE(refused.error.has_value());
    reason = refused.error->printf();
    EXPECT_THAT(reason, HasSubstr("yet this device's key record shows it on the chain"));
  }
  EXPECT_EQ(ChainLength(), 0u);
  EXPECT_EQ(RootPosts(), roots);

  // The host removes what the refusal names, as its own store's entries.
  const std::string::size_type open = reason.find("from the secret store (");
  ASSERT_NE(open, std::string::npos) << reason;
  const std::string::size_type from = open + std::string("from the secret store (").size();
  std::vector<std::string> named;
  for (std::string::size_type at = from, end = 0; at < reason.size(); at = end + 2) {
    end = reason.find_first_of(",)", at);
    ASSERT_NE(end, std::string::npos) << reason;
    named.push_back(reason.substr(at, end - at));
    if (reason[end] == ')') break;
  }
  for (const std::string& name : SecretsNamed(*a, "JDK2")) {
    EXPECT_THAT(named, ::testing::Contains(name)) << "a key record the refusal leaves unnamed";
  }
  {
    const testing_util::HostSide host;
    for (const std::string& name : named) a->secrets().Delete(name);
  }
  const std::set<std::string> given_up = DatabaseFiles(*a);
  ASSERT_EQ(given_up.size(), 1u);
  a->Restart();
  ASSERT_TRUE(a->SignIn());
  EXPECT_NE(a->ServiceDeviceID(), refused_device);
  const std::set<std::string> files = DatabaseFiles(*a);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_FALSE(files.contains(*given_up.begin())) << "the given-up device's file stayed";
  ExpectSuccess(
      a->Answer("OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); }));
  EXPECT_EQ(ChainLength(), 1u);
  EXPECT_EQ(KeyRecord(*a).key_generation(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Retries, EarlierReleaseRootRefusedTest,
                         ::testing::Values(DeviceStep{"OverItsDatabase", [](SystemDevice&) {}},
                                           DeviceStep{"OverALostDatabase", kDatabaseLosses[0].run}),
                         [](const ::testing::TestParamInfo<DeviceStep>& info) {
                           return info.param.name;
                         });

// What another writer of the device's key record does while a second
// process of the host (a helper, over the same secret store, with a cache
// directory of its own) keeps what it read of the record at its sign-in.
class SecondProcessStandingTest;
struct OtherWriter {
  const char* name;
  // Runs with `a` and its helper `h` signed in, `h` having read the record;
  // leaves the user's chain empty, or denied as none.
  void (SecondProcessStandingTest::*change)(SystemDevice& a, SystemDevice& h);
  // Whether the record the store then holds shows the device on the chain.
  bool shown;
};

void PrintTo(const OtherWriter& writer, std::ostream* out) { *out << writer.name; }

// The helper's questions of the device's standing that post a first link
// or refuse follow the record as the store holds it, not as the helper
// read it: a record another instance marked before its root refuses every
// chain denied as none, and no second root goes; one the host removed
// refuses nothing.
class SecondProcessStandingTest : public NoChainOverStoredTailScenarioTest,
                                  public ::testing::WithParamInterface<OtherWriter> {
 public:
  void AnotherInstanceMarksItBeforeItsFirstRoot(SystemDevice& a, SystemDevice& h) {
    // The helper saw no chain, so its database holds no tail: only the
    // record says the root went.
    ASSERT_EQ(EnsureResult(h), Provisioned::NO_TRUSTED_IDENTITY);
    ExpectSuccess(
        a.Answer("OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); }));
    ASSERT_EQ(ChainLength(), 1u);
    server_.DenyChain(kUID, NoChain::kEmpty);
  }
  void TheHostRemovesTheRecords(SystemDevice& a, SystemDevice& h) {
    // Read as an earlier release's record, which shows the device on the
    // chain, until the host removes it.
    h.Restart();
    UnmarkKeyRecord(a);
    ASSERT_TRUE(h.SignIn());
    ASSERT_TRUE(h.Answer("OnDeviceIsProvisioned", [](IService& s) {
                   s.DeviceIsProvisioned("is");
                 }).error.has_value());
    const testing_util::HostSide host;
    for (const std::string& name : SecretsNamed(a, "JDK2")) a.secrets().Delete(name);
  }
};

TEST_P(SecondProcessStandingTest, ItsStandingFollowsTheRecordAnotherWriterChanged) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_TRUE(a->SignIn());
  ASSERT_EQ(EnsureResult(*a), Provisioned::NO_TRUSTED_IDENTITY);
  const auto h = std::make_unique<SystemDevice>(*a);
  ASSERT_TRUE(h->SignIn());
  ASSERT_EQ(h->ServiceDeviceID(), a->ServiceDeviceID());
  ASSERT_NO_FATAL_FAILURE((this->*GetParam().change)(*a, *h));
  const std::size_t roots = RootPosts();

  const RecordedCall provisioned =
      h->Answer("OnDeviceIsProvisioned", [](IService& s) { s.DeviceIsProvisioned("is"); });
  const RecordedCall listed =
      h->Answer("OnGetIdentityAndDevices", [](IService& s) { s.GetIdentityAndDevices("list"); });
  for (const RecordedCall* answer : {&provisioned, &listed}) {
    SCOPED_TRACE(answer->op);
    if (GetParam().shown) {
      ASSERT_TRUE(answer->error.has_value()) << "the device was taken as never on a chain";
      EXPECT_THAT(answer->error->printf(),
                  HasSubstr("yet this device's key record shows it on the chain"));
    } else {
      ExpectSuccess(*answer);
    }
  }
  if (!GetParam().shown && !provisioned.error) {
    EXPECT_FALSE(provisioned.As<bool>());
  }
  EXPECT_TRUE(h->Answer("OnProvisionFirstDevice", [](IService& s) {
                 s.ProvisionFirstDevice("first");
               }).error.has_value());
  EXPECT_EQ(RootPosts(), roots) << "the helper posted a root";
  server_.DenyChain(kUID, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Helpers, SecondProcessStandingTest,
    ::testing::Values(
        OtherWriter{"AnotherInstanceMarksItBeforeItsFirstRoot",
                    &SecondProcessStandingTest::AnotherInstanceMarksItBeforeItsFirstRoot, true},
        OtherWriter{"TheHostRemovesTheRecords",
                    &SecondProcessStandingTest::TheHostRemovesTheRecords, false}),
    [](const ::testing::TestParamInfo<OtherWriter>& info) { return info.param.name; });

// A helper process signs in beside the device, asks its standing and goes,
// and the device itself starts again and asks too, N and then 4N times:
// each question reads the key record from the store as often as the first
// round's did, however many instances came and went, and the threads,
// descriptors, files and secret-store records come back to what the first
// round left.
TEST_F(NoChainOverStoredTailScenarioTest, HelpersSigningInAndOutGiveBackWhatTheFirstLeft) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a));
  const std::string record = *SecretsNamed(*a, "JDK2").begin();
  const auto readsOfACheck = [&](SystemDevice& device) {
    const std::size_t before = a->secrets().ReadsOf(record);
    const RecordedCall provisioned =
        device.Answer("OnDeviceIsProvisioned", [](IService& s) { s.DeviceIsProvisioned("is"); });
    EXPECT_FALSE(provisioned.error.has_value()) << provisioned.error->printf();
    if (!provisioned.error) {
      EXPECT_TRUE(provisioned.As<bool>());
    }
    return a->secrets().ReadsOf(record) - before;
  };
  const auto round = [&](std::size_t) {
    std::vector<std::size_t> reads;
    {
      SystemDevice helper(*a);
      EXPECT_TRUE(helper.SignIn());
      reads.push_back(readsOfACheck(helper));
      reads.push_back(readsOfACheck(*a));
    }
    a->Restart();
    EXPECT_TRUE(a->SignIn());
    reads.push_back(readsOfACheck(*a));
    return reads;
  };
  const std::vector<std::size_t> first = round(0);
  // Each question that decides reads the record, as another writer may
  // have changed it.
  for (const std::size_t reads : first) EXPECT_GE(reads, 1u);
  const DeviceHoldings baseline = HeldBy(*a, kAnyHoldings);
  RunNThen4NRounds(
      2, [&](std::size_t r) { EXPECT_EQ(round(r), first) << "round " << r; },
      [&](std::size_t) { EXPECT_EQ(HeldBy(*a, baseline), baseline); });
}

// Both processes of the host provision the first device at once. The
// helper marks the record, its root is refused outright and the chain it
// loads then is empty; meanwhile the main instance, past its own question
// of the standing before that mark, posts its root, which lands, before the
// helper's write that takes the mark back. The device is on the chain and
// its record shows it never on one: the main instance's next check that
// finds it there writes the mark again, and no denial over a database lost
// after that lets a second root go.
TEST_F(NoChainOverStoredTailScenarioTest,
       AMarkAnotherInstanceTookBackUnderALandedRootIsWrittenAgainAtTheNextCheck) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_TRUE(a->SignIn());
  ASSERT_EQ(EnsureResult(*a), Provisioned::NO_TRUSTED_IDENTITY);
  auto h = std::make_unique<SystemDevice>(*a);
  ASSERT_TRUE(h->SignIn());
  ASSERT_EQ(EnsureResult(*h), Provisioned::NO_TRUSTED_IDENTITY);
  const std::string record = *SecretsNamed(*a, "JDK2").begin();

  // `a` reads the record as never on a chain and is held at its root's
  // fetch of the chain.
  a->secrets().AfterReadOf(record, [this] { server_.HoldAnswers("sigchain"); });
  const std::size_t a_answers = a->service_app().log().Count("OnProvisionFirstDevice");
  a->Service([](IService& s) { s.ProvisionFirstDevice("first"); });
  ASSERT_TRUE(server_.WaitForHeld(1));
  server_.HoldAnswers("sigchain", false);

  // The helper's root is refused; from its mark on, the next chain it
  // loads (after the refusal) is answered empty, and `a` then goes on.
  server_.FailRequests("user/root", FakeKeyServer::Error(403, 9, "refused"));
  a->secrets().DuringSetOf(record, [&] {
    server_.AfterAnswering("sigchain", [&] {
      server_.RestoreAnswers("user/root");
      server_.ReleaseHeld();
      EXPECT_TRUE(WaitUntil(
          [&] { return a->service_app().log().Count("OnProvisionFirstDevice") > a_answers; }));
    });
  });
  EXPECT_TRUE(h->Answer("OnProvisionFirstDevice", [](IService& s) {
                 s.ProvisionFirstDevice("first");
               }).error.has_value());
  server_.RestoreAnswers("user/root");
  {
    const testing_util::HostSide host;
    ExpectSuccess(a->service_app().log().Calls("OnProvisionFirstDevice").at(a_answers));
  }
  ASSERT_EQ(ChainLength(), 1u);
  ASSERT_EQ(KeyRecord(*a).key_generation(), 0u);
  // The helper ends: only `a` is left to set the record right.
  h.reset();

  EXPECT_EQ(EnsureResult(*a), Provisioned::ALREADY_PROVISIONED);
  EXPECT_EQ(KeyRecord(*a).key_generation(), 1u) << "the record shows the device never on a chain";
  ExpectEveryDenialRefusedOverALostDatabase(*a);
}

// How the host's store fails to give the device's key record: it undoes it
// with what `fail` hands back.
struct RecordReadFailure {
  const char* name;
  std::function<std::function<void()>(SystemDevice&)> fail;
  // Whether every question fails, or only the first.
  bool every_time;
};

void PrintTo(const RecordReadFailure& failure, std::ostream* out) { *out << failure.name; }

std::function<void()> FailReadsAs(SystemDevice& a, InMemorySecretStore::FailMode mode) {
  a.secrets().set_fail_mode(mode);
  return [&a] { a.secrets().set_fail_mode(InMemorySecretStore::FailMode::kNone); };
}

// A first device whose key record the poster no longer knows (the mark's
// write before its root failed), asked whether it is provisioned, shown its
// identity and asked to provision itself while the store cannot give the
// record: each fails, saying why, rather than taking the device as one never
// on a chain, and no root is posted. Once the store gives the record again,
// the next question reads it: a failure is not kept.
class KeyRecordUnreadTest : public NoChainOverStoredTailScenarioTest,
                            public ::testing::WithParamInterface<RecordReadFailure> {
 public:
  // The record replaced by bytes that do not parse.
  static std::function<void()> DamageKeyRecord(SystemDevice& a) {
    const testing_util::HostSide host;
    const std::string name = *SecretsNamed(a, "JDK2").begin();
    const std::vector<std::uint8_t> kept = a.secrets().Value(name).value();
    a.secrets().Set(name, std::vector<std::uint8_t>(kept.size(), 0xff));
    return [&a, name, kept] {
      const testing_util::HostSide restore;
      a.secrets().Set(name, kept);
    };
  }
};

TEST_P(KeyRecordUnreadTest, NoQuestionOfTheDevicesStandingTakesItAsNeverOnAChain) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_TRUE(a->SignIn());
  ASSERT_EQ(EnsureResult(*a), Provisioned::NO_TRUSTED_IDENTITY);
  a->secrets().ThrowOnSet(1);
  ASSERT_TRUE(a->Answer("OnProvisionFirstDevice", [](IService& s) {
                 s.ProvisionFirstDevice("first");
               }).error.has_value());
  ASSERT_EQ(RootPosts(), 0u);

  const std::function<void()> mend = GetParam().fail(*a);
  const struct {
    const char* callback;
    std::function<void(IService&)> start;
  } questions[] = {
      {"OnDeviceIsProvisioned", [](IService& s) { s.DeviceIsProvisioned("is"); }},
      {"OnGetIdentityAndDevices", [](IService& s) { s.GetIdentityAndDevices("list"); }},
      {"OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); }},
  };
  for (const auto& question : questions) {
    SCOPED_TRACE(question.callback);
    const RecordedCall failed = a->Answer(question.callback, question.start);
    ASSERT_TRUE(failed.error.has_value()) << "the device was taken as never on a chain";
    EXPECT_EQ(RootPosts(), 0u);
    if (!GetParam().every_time) break;
  }
  mend();
  ExpectSuccess(
      a->Answer("OnProvisionFirstDevice", [](IService& s) { s.ProvisionFirstDevice("first"); }));
  EXPECT_EQ(ChainLength(), 1u);
  EXPECT_EQ(KeyRecord(*a).key_generation(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    StoreFailures, KeyRecordUnreadTest,
    ::testing::Values(
        RecordReadFailure{"ReadFailedOnce",
                          [](SystemDevice& a) {
                            return FailReadsAs(a, InMemorySecretStore::FailMode::kReadsFail);
                          },
                          false},
        RecordReadFailure{"EveryReadFailed",
                          [](SystemDevice& a) {
                            return FailReadsAs(a, InMemorySecretStore::FailMode::kReadsFail);
                          },
                          true},
        RecordReadFailure{
            "EveryCallThrew",
            [](SystemDevice& a) { return FailReadsAs(a, InMemorySecretStore::FailMode::kThrows); },
            true},
        RecordReadFailure{"RecordDamaged", KeyRecordUnreadTest::DamageKeyRecord, true}),
    [](const ::testing::TestParamInfo<RecordReadFailure>& info) { return info.param.name; });

// A first device whose root the key server answers with an error worth
// retrying posts it again: the same signed root each time, so that a server
// that kept one while it answered otherwise holds no other root of this
// device, no fork of the chain it could show others.
TEST_F(NoChainOverStoredTailScenarioTest, ARootRetriedAfterAnAnswerWorthRetryingIsTheSameRoot) {
  const std::unique_ptr<SystemDevice> a = NewDevice("hw-a", "laptop-a");
  ASSERT_NO_FATAL_FAILURE(FailTheFirstRoot(*a, FakeKeyServer::Error(400, 27, "try again")));
  std::size_t posts = 0;
  std::set<std::string> roots;
  {
    // The posts carry the user's access token: the host's copies.
    const testing_util::HostSide host;
    for (const KeyServerRequest& request : server_.Requests()) {
      raradiver::v1::PostUserRootRequest post;
      if (request.path != "user/root" || !post.ParseFromString(request.arg)) continue;
      ++posts;
      roots.insert(post.user_root_link().SerializeAsString());
    }
  }
  EXPECT_GT(posts, 1u);
  EXPECT_EQ(roots.size(), 1u) << "different roots posted";
}

}  // namespace
}  // namespace jexobase::testing
