/*
 * Feeds a key-server answer to the loader's validation and hands back both the resulting user and
 * the error, so tests can check what a refusal leaves behind. Verify, VerifyOn and VerifyIn all
 * end in verifyBy and differ in the loader, the context and the held user they pass. A nested load
 * made on the way is answered by VerifyingLoader from a user the test prepared. What was stored is
 * read back through a fresh storage object, and what was logged through the context's logger.
 */
#include "sigchain/fetched_user_fixture.h"

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <utility>

#include "core/client_exception.h"
#include "core/exception_to_error_desc.h"
#include "support/forged_puk.h"
#include "support/logged_messages.h"
#include "support/mock_raradiver_client.h"

namespace jexobase::testing {

// Expected texts can be made by throwing the expected exception through this same function, since
// both sides then get the same "load" label and formatting.
std::string RefusalOf(const std::function<void()>& load) {
  try {
    load();
  } catch (...) {
    return ExceptionToErrorDesc("load", std::current_exception()).printf();
  }
  return "";
}

std::shared_ptr<const User> VerifyingLoader::LoadUser(const std::shared_ptr<Context>&,
                                                      const LoadUserArg& arg) {
  // Recorded before the check, so a nested load that is then refused still shows up in the list.
  nested_loads.push_back(arg);
  if (!escrow_admin) {
    throw ClientException(1, "VerifyingLoader: no escrow admin",
                          static_cast<InternalErrorExtendedCode>(120));
  }
  return escrow_admin;
}

std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>
VerifyingLoader::LoadUserBatch(const std::shared_ptr<Context>&,
                               const std::unordered_map<UserID, LoadUserArg>&) {
  throw ClientException(1, "VerifyingLoader: no batches",
                        static_cast<InternalErrorExtendedCode>(120));
}

// The database is opened before the loader is made. A second context that opens the same directory
// has to use the same 0x0d device key, as the read-back test does.
FetchedUserTest::FetchedUserTest() {
  user_.OpenDatabaseFile(dir_.str(), ForgeBoxDeviceKey(0x0d));
  user_.InstallRecordingInbox();
  loader_ = std::make_unique<VerifyingLoader>(&user_.gctx);
}

FetchedUserTest::~FetchedUserTest() = default;

Verified FetchedUserTest::Verify(const LoadUserArg& arg,
                                 const raradiver::v1::GetSigchainResponse& response,
                                 std::shared_ptr<User> held, bool account_reload) {
  return VerifyOn(ctx(), arg, response, std::move(held), account_reload);
}

namespace {

// The exception is captured, not passed on: a caller that skips Rethrow or a look at `error` will
// miss a failed verification.
Verified verifyBy(VerifyingLoader& loader, const std::shared_ptr<Context>& on,
                  const LoadUserArg& arg, const raradiver::v1::GetSigchainResponse& response,
                  std::shared_ptr<User> held, bool account_reload) {
  // `held` is moved into the cache entry and is empty from here on; null means there is no earlier
  // user to build on.
  auto entry = std::make_shared<UserCacheEntry>(std::move(held));
  UserLoader::LoadUserContext lctx{arg,
                                   std::make_unique<UserLoaderTask>(
                                       on, entry, arg, [] { return false; }, [] {}),
                                   account_reload};
  Verified out;
  try {
    loader.validateFetchedUser(on, lctx, response, std::nullopt);
  } catch (...) {
    out.error = std::current_exception();
  }
  // Read after the catch so that a refusal reports the task's user too; a test relies on this to
  // see that the held user is still in place.
  out.user = lctx.task->GetUser();
  return out;
}

// Both contexts' key-server client: only its address is asked, to tell
// that the shadow's and the witness's loads run at one key server.
void installKeyServerAt(GlobalContext& gctx, const std::string& address) {
  // NiceMock keeps calls without an expectation from printing warnings.
  auto client = std::make_shared<::testing::NiceMock<MockRaradiverClient>>();
  ON_CALL(*client, GetAddress()).WillByDefault(::testing::Return(address));
  gctx.setJBClient(client);
}

constexpr const char* kKeyServer = "https://keys.example";

}  // namespace

// `witness` is handed on by address, so it must outlive this context. `before_open` runs first,
// while settings can still be changed ahead of the database opening.
WitnessedContext::WitnessedContext(GlobalContext& witness, const std::string& uid,
                                   const std::string& dir,
                                   const std::function<void(TestUserContext&)>& before_open)
    : user(uid) {
  if (before_open) before_open(user);
  if (dir.empty()) {
    user.OpenDatabaseInMemory();
  } else {
    // A later context on the same `dir` passes through here with the same 0x0e key, which lets it
    // reopen the file.
    user.OpenDatabaseFile(dir, ForgeBoxDeviceKey(0x0e));
  }
  user.InstallRecordingInbox();
  installKeyServerAt(user.gctx, kKeyServer);
  user.gctx.setFloorWitness(&witness);
  loader = std::make_unique<VerifyingLoader>(&user.gctx);
}

Verified FetchedUserTest::VerifyOn(const std::shared_ptr<Context>& on, const LoadUserArg& arg,
                                   const raradiver::v1::GetSigchainResponse& response,
                                   std::shared_ptr<User> held, bool account_reload) {
  return verifyBy(*loader_, on, arg, response, std::move(held), account_reload);
}

// Passes no held user and no account reload, so the answer is verified from scratch with the
// shadow's own loader and context.
Verified FetchedUserTest::VerifyIn(WitnessedContext& shadow, const LoadUserArg& arg,
                                   const raradiver::v1::GetSigchainResponse& response) {
  return verifyBy(*shadow.loader, shadow.user.ctx, arg, response, nullptr, false);
}

std::unique_ptr<WitnessedContext> FetchedUserTest::NewWitnessedContext(
    const std::string& dir, const std::function<void(TestUserContext&)>& before_open) {
  // Replaces the client of the fixture's own context as well, so both sides report the same
  // address.
  installKeyServerAt(gctx(), kKeyServer);
  return std::make_unique<WitnessedContext>(gctx(), kOwn, dir, before_open);
}

std::optional<client::UserChainState> FetchedUserTest::StoredUser(const std::string& uid) {
  const SigchainStorage reader(&user_.gctx);
  user_sigchain::State state{client::UserChainState()};
  // Without this check an absent record would look like the empty state that `state` starts with.
  if (!reader.FetchUser(ctx(), UserID(uid), &state)) return std::nullopt;
  return state.GetState();
}

// Returns the raw hash bytes, comparable with a forged link's `link_hash`; error messages show the
// same hash in hex.
std::optional<std::string> FetchedUserTest::StoredTail(ChainType type, const std::string& iden) {
  const SigchainStorage reader(&user_.gctx);
  raradiver::v1::LinkHash hash;
  if (!reader.FetchTail(ctx(), type, iden, &hash)) return std::nullopt;
  return hash.hash();
}

std::vector<std::string> FetchedUserTest::Logged(const std::string& function) const {
  return LoggedMessages(user_.logger, "UserLoader", function);
}

// The level must match exactly, while `text` may occur anywhere in the line. Lines keep the
// logger's order, so a test can compare the count before and after a step: if it goes from 0 to 1,
// `back()` is the new line.
std::vector<std::string> FetchedUserTest::LoggedAt(LogLevel level, const std::string& text) const {
  std::vector<std::string> lines;
  for (const auto& entry : user_.logger.entries()) {
    if (entry.level == level && entry.line.find(text) != std::string::npos) {
      lines.push_back(entry.line);
    }
  }
  return lines;
}

}  // namespace jexobase::testing
