// The service copies the user's access token, the device's key and its
// key-wrapping key, and backup-key texts on every operation and on every
// sign-in: none of those copies may reach freed memory unwiped, on success
// or on the error paths.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/generate_backup_key_result.h"
#include "core/context.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/db_test_support.h"
#include "service/service.h"
#include "service/service_run_async.h"
#include "service/service_tasks.h"
#include "service/signed_in_service.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user.h"
#include "support/fake_key_server.h"
#include "support/for_object.h"
#include "support/freed_memory_watch.h"
#include "support/in_memory_secret_store.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::FakeKeyServer;
using testing::ForObject;
using testing::InMemorySecretStore;
using testing::RecordedCall;
using testing::ServiceTestHost;
using testing::SignedInServiceTest;
using testing::TempDir;
using testing_util::FreedMemoryWatch;

using Patterns = std::vector<std::vector<uint8_t>>;

// The device's secrets once it is signed in: the access token, the signing
// seed and X25519 private key of its device key, and its key-wrapping key.
Patterns SignedInSecrets(ServiceTestHost& host) {
  const std::string& token = ServiceTestHost::kAccessToken;
  // The slices below rest on the layout of Serialize(): bytes 40 to 71 and the last 32 bytes, two
  // runs of 32. A change of that layout must be followed here, or the watch looks for bytes that
  // are not secret.
  const std::vector<uint8_t> key = host.impl().GetDeviceKeyProvider()->GetDeviceKey().Serialize();
  // The record is dereferenced unchecked, so the device must be signed in and its record on the
  // fake server. The local copies made here are freed unwiped on return, which is why callers
  // collect the patterns before they start a watch.
  const std::string kwk =
      host.server()
          .DeviceKeyRecord(ServiceTestHost::kUID, host.impl().GetJBDeviceID().ToHexString())
          ->kwk;
  return {{token.begin(), token.end()},
          {key.begin() + 40, key.begin() + 72},
          {key.end() - 32, key.end()},
          {kwk.begin(), kwk.end()}};
}

using ServiceFreedSecretsTest = SignedInServiceTest;

TEST_F(ServiceFreedSecretsTest, OperationsOfASignedInDeviceLeaveNoSecretInFreedMemory) {
  // Skipping keeps a build in which the watch cannot work from reporting a pass that proves
  // nothing.
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  ProvisionFirstDevice();
  const Patterns secrets = SignedInSecrets(host_);
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // The cases run in this order on one signed-in device, each starting from what the one before
  // left behind.
  const std::vector<Case> cases = {
      {"GetIdentityAndDevices", [&] { GetIdentityAndDevices(); }},
      {"EnsureDeviceIsProvisioned", [&] { EnsureDeviceIsProvisioned(); }},
      {"RotatePUK",
       [&] { host_.Answer("OnRotatePUK", [&] { host_.service().RotatePUK("rotate"); }); }},
      {"RenameDevice",
       [&] {
         host_.Answer("OnRenameDevice", [&] { host_.service().RenameDevice("rename", "desk"); });
       }},
      {"GenerateBackupKey",
       [&] {
         host_.Answer("OnGenerateBackupKeyEx",
                      [&] { host_.service().GenerateBackupKey("generate"); });
       }},
      {"UpdateAccessToken",
       [&] {
         // The same token is given again on purpose: the pattern being watched stays the right
         // one, for the copy passed in as for the copy it replaces. No answer is waited for here,
         // so a fixed number of pump rounds lets the work finish.
         host_.service().UpdateAccessToken(ServiceTestHost::kAccessToken);
         host_.pump().Pump(5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh watch for each case ties a hit to the operation named in the trace.
    const FreedMemoryWatch watch(secrets);
    c.run();
    EXPECT_EQ(watch.Hits(), 0);
  }
}

TEST_F(ServiceFreedSecretsTest, ABackupKeyTextInAnyFormLeavesNoCopyInFreedMemory) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  ProvisionFirstDevice();
  // The text is made before any watch exists, so copies freed while generating it are not counted
  // here; the GenerateBackupKey case above runs under a watch.
  const RecordedCall generated =
      host_.Answer("OnGenerateBackupKeyEx", [&] { host_.service().GenerateBackupKey("generate"); });
  ASSERT_FALSE(generated.error.has_value()) << generated.error->printf();
  const std::string text = generated.As<GenerateBackupKeyResult>().backup_key;
  std::string lower = text;
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string joined;
  for (const char ch : text) {
    // With a made-up text "ABCD EF GH", joined becomes "ABCDEFGH" and the body after substr(4) is
    // "EFGH".
    if (ch != ' ') joined.push_back(ch);
  }
  // The text as given and as read once its spaces are gone, without the
  // prefix that every text shares.
  const std::string body = joined.substr(4);
  const Patterns secrets = {{text.begin(), text.end()}, {body.begin(), body.end()}};
  // The strings in this list outlive the watches of the loop, so freeing the test's own copies is
  // not taken for a leak by the service.
  const std::vector<std::pair<const char*, std::string>> forms = {{"as generated", text},
                                                                  {"lower case", lower},
                                                                  {"no spaces", joined},
                                                                  {"padded", " " + text + " "}};
  for (const auto& [name, given] : forms) {
    SCOPED_TRACE(name);
    {
      // The block ends this watch before the next begins, so a hit while reviewing is not blamed
      // on the approval.
      const FreedMemoryWatch watch(secrets);
      host_.Answer("OnGetDevicesToReviewForBackupKey",
                   [&] { host_.service().GetDevicesToReviewForBackupKey("review", given); });
      EXPECT_EQ(watch.Hits(), 0);
    }
    const FreedMemoryWatch watch(secrets);
    host_.Answer("OnApproveFromBackupKey",
                 [&] { host_.service().ApproveFromBackupKey("approve", given, 3); });
    EXPECT_EQ(watch.Hits(), 0);
  }
}

// Runs `work` on a service worker with the service's own context, as the
// operations run it, and pumps until it is done.
void OnWorker(ServiceTestHost& host,
              const std::function<void(const std::shared_ptr<Context>&)>& work) {
  Service& service = host.impl();
  // The work borrows the task type of EnsureDeviceIsProvisioned: its callback is what Answer waits
  // for. Callers' lambdas may therefore capture their locals by reference, since the work has
  // finished by the time this returns.
  host.Answer("OnEnsureDeviceIsProvisioned", [&] {
    ForObject(service.lifecycle(), [&] {
      service.runAsync<EnsureDeviceIsProvisionedResult, OnEnsureDeviceIsProvisionedTask>(
          "work", "work",
          [work](const std::shared_ptr<Context>& ctx)
              -> ErrorOrResult<EnsureDeviceIsProvisionedResult, ErrorDesc> {
            // The default result is there only to bring the callback about; no caller looks at it.
            work(ctx);
            return EnsureDeviceIsProvisionedResult{};
          });
    });
  });
}

// A write of the user's record frees SQLite's own buffers, which hold the
// seed unwiped (the database does not wipe what it frees); the loads and
// operations below leave the stored record as it is.
TEST_F(ServiceFreedSecretsTest, LoadsOfTheOwnUserLeaveNoCopyOfItsPerUserKeySeed) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  ProvisionFirstDevice();
  const UserID self = ServiceTestHost::kUID;
  std::string seed;
  // The seed is fetched before any watch starts, so the copies this chain of calls makes and frees
  // are not counted.
  OnWorker(host_, [&](const std::shared_ptr<Context>& ctx) {
    seed = host_.impl()
               .GCtx()
               ->GetUserLoader()
               ->LoadUser(ctx, LoadUserArg(self))
               ->GetLatestPUKWithSeed(false)
               ->Serialize()
               .seed();
  });
  // An empty or short seed would leave the watch without a meaningful pattern, and the cases below
  // would pass for nothing.
  ASSERT_EQ(seed.size(), 32u);
  const Patterns secrets = {{seed.begin(), seed.end()}};
  const auto load = [&](const LoadUserArg& arg) {
    OnWorker(host_, [&](const std::shared_ptr<Context>& ctx) {
      host_.impl().GCtx()->GetUserLoader()->LoadUser(ctx, arg);
    });
  };
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // The two loads cover the path that may use what is cached and the one that asks for the latest
  // state; the two operations load the user as part of their own work.
  const std::vector<Case> cases = {
      {"cached load", [&] { load(LoadUserArg(self)); }},
      {"latest load", [&] { load(LoadUserArg(self).SetForceLatest()); }},
      {"GetIdentityAndDevices", [&] { GetIdentityAndDevices(); }},
      {"EnsureDeviceIsProvisioned", [&] { EnsureDeviceIsProvisioned(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FreedMemoryWatch watch(secrets);
    c.run();
    EXPECT_EQ(watch.Hits(), 0);
  }
}

TEST(ServiceFreedSecretsRestartTest, ASignInOverTheStoredKeyLeavesNoSecretInFreedMemory) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  struct Case {
    const char* name;
    std::function<void(FakeKeyServer&, InMemorySecretStore&)> arrange;
    // The answer expected from the second sign-in. The watch must find nothing either way.
    bool signs_in;
  };
  const std::vector<Case> cases = {
      {"nothing fails", [](FakeKeyServer&, InMemorySecretStore&) {}, true},
      {"key-wrapping key refused",
       [](FakeKeyServer& server, InMemorySecretStore&) {
         server.FailRequests("kwk", FakeKeyServer::Error(404, -1, "KWK not found"));
       },
       false},
      {"store reads fail",
       [](FakeKeyServer&, InMemorySecretStore& store) {
         // Here reads fail without the store throwing, while the next case leaves by an exception,
         // so both ways out of the sign-in are run.
         store.set_fail_mode(InMemorySecretStore::FailMode::kReadsFail);
       },
       false},
      {"store throws",
       [](FakeKeyServer&, InMemorySecretStore& store) {
         store.set_fail_mode(InMemorySecretStore::FailMode::kThrows);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Server, store and directory are new for each case, so a failure arranged in one does not
    // carry over. They are declared before the hosts that use them and thus outlive them.
    FakeKeyServer server;
    InMemorySecretStore store;
    const TempDir dir;
    Patterns secrets;
    {
      // The first host leaves its key in the store and directory, and is destroyed at the end of
      // this block, before the second one opens them.
      ServiceTestHost first(server, store, dir.str());
      ASSERT_TRUE(first.InitAndSignIn());
      // Taken while the first host still lives, because the key is read from its provider.
      secrets = SignedInSecrets(first);
    }
    // Comes after the first sign-in, which has to succeed, so that the failure meets only the
    // second.
    c.arrange(server, store);
    ServiceTestHost again(server, store, dir.str());
    // The recording host keeps the answers it was given (the token among
    // them) until it goes, after the watch.
    std::optional<FreedMemoryWatch> watch(std::in_place, secrets);
    again.Init();
    again.SignIn();
    // Waits for an answer of either outcome, since some cases are meant to fail.
    ASSERT_TRUE(
        again.PumpUntil([&] { return again.app().log().Count("OnInitUserPersistentAuthEx") > 0; }));
    // Shutting down under the watch also covers the secrets that the service held until its end.
    again.service().Uninit();
    EXPECT_EQ(watch->Hits(), 0);
    // Ends the watch before the recorded answers are read and before the host that keeps them is
    // destroyed.
    watch.reset();
    EXPECT_EQ(again.app().InitAnswers().back().success, c.signs_in);
  }
}

}  // namespace
}  // namespace jexobase
