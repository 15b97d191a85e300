// Key-server answers for one user, as arbitrary bytes, verified by the user
// loader on top of a held valid user and from scratch, against a per-user
// database on disk. Every refusal is an exception, and an answer refused
// before the user chain's tail is stored leaves the stored user and tail as
// they were.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/logger.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "devicekeys/device_key_provider.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "runtime/global_context.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user.h"
#include "sigchain/user_cache_entry.h"
#include "sigchain/user_loader.h"
#include "sigchain/user_loader_task.h"
#include "support/forged_user_chain.h"

namespace {

using namespace jexobase;
namespace v1 = raradiver::v1;

const UserID kUid("fuzz-user");

// The verification member in reach; the signed-in user is never loaded.
class FuzzLoader : public UserLoader {
 public:
  explicit FuzzLoader(GlobalContext* gctx) : UserLoader(gctx, 200) {}
  using UserLoader::validateFetchedUser;

  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>&,
                                       const LoadUserArg&) override {
    throw std::runtime_error("no nested loads");
  }
  std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>> LoadUserBatch(
      const std::shared_ptr<Context>&, const std::unordered_map<UserID, LoadUserArg>&) override {
    throw std::runtime_error("no batches");
  }
  std::string DebugUser(const std::shared_ptr<Context>&, const UserID&,
                        const v1::SigchainToken&) override {
    return {};
  }
};

struct Env {
  Env() {
    dir = std::filesystem::temp_directory_path() /
          ("jexobase_sigchain_response_fuzz_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    gctx.SetLog(&log);
    gctx.setClock(&clock);
    gctx.setUID(UserID("fuzz-admin"));
    const DeviceKeyProvider provider(DeviceKey::KeyGen());
    gctx.setDB(&provider, dir.string());
    loader = std::make_unique<FuzzLoader>(&gctx);
    storage = std::make_unique<SigchainStorage>(&gctx);

    // The held user: the valid forged chain, verified and stored.
    const testing::ForgedValidUserChain chain = testing::MakeForgedValidUserChain();
    v1::GetSigchainResponse answer;
    for (const testing::ForgedLink& link : chain.links) *answer.add_user_chain() = link.link;
    held = Verify(LoadUserArg(kUid), answer, nullptr);
    if (!held) __builtin_trap();
  }

  // The task's user after the verification, null when it threw.
  std::shared_ptr<User> Verify(const LoadUserArg& arg, const v1::GetSigchainResponse& response,
                               std::shared_ptr<User> from) {
    UserLoader::LoadUserContext lctx{
        arg, std::make_unique<UserLoaderTask>(
                 ctx, std::make_shared<UserCacheEntry>(from), arg, [] { return false; }, [] {})};
    try {
      loader->validateFetchedUser(ctx, lctx, response, std::nullopt);
    } catch (const std::exception&) {
      return nullptr;
    }
    return lctx.task->GetUser();
  }

  // What a refusal before the user chain's tail must leave alone.
  std::string Stored() {
    user_sigchain::State state{client::UserChainState()};
    v1::LinkHash tail;
    const bool has_user = storage->FetchUser(ctx, kUid, &state);
    const bool has_tail = storage->FetchTail(ctx, ChainType::USER, kUid, &tail);
    return (has_user ? protoSerializeDeterministic(state.GetState()) : "-") + "|" +
           (has_tail ? tail.hash() : "-");
  }

  std::filesystem::path dir;
  NoopLogger log;
  SystemClock clock;
  GlobalContext gctx;
  std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  std::unique_ptr<FuzzLoader> loader;
  std::unique_ptr<SigchainStorage> storage;
  std::shared_ptr<User> held;
};

// Whether nothing but the user chain can refuse the answer once its tail is
// stored: no side chain is asked for, no requirement set, and an
// attestation, if any, parses.
bool onlyUserChainCanFail(const v1::GetSigchainResponse& response) {
  if (!response.has_signed_attestation()) return true;
  try {
    protoParseFromString<v1::SignedIDPAttestation>(response.signed_attestation().serialized());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env env;
  v1::GetSigchainResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;

  const bool checkable = onlyUserChainCanFail(response);
  for (const std::shared_ptr<User>& from : {env.held, std::shared_ptr<User>()}) {
    const std::string before = env.Stored();
    if (!env.Verify(LoadUserArg(kUid), response, from) && checkable && env.Stored() != before) {
      __builtin_trap();
    }
  }
  // Every chain asked for: only that no input crashes.
  env.Verify(LoadUserArg(kUid).SetNeedAllChainsAndPreimages(), response, env.held);
  return 0;
}
