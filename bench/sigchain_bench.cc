// Verifying a user chain from empty: a root link, then device renames, for
// N = 1, 10 and 100 links after the root. The floor is the cryptography the
// same links need, timed in the same run: one Ed25519 verification per
// required signature, SHA-256 over the label, the inner link, the outer
// link, the signature list and the signed outer link of every link (bytes
// encoded beforehand), and the commitment HMACs. Goal: within 1.5x.
//
// Loading a user of N = 10, 100 and 1000 links through the user loader:
// - from the stored record, by a loader made for each load outside the
//   timing, against verifying the same links again. Goal: at most 1/10.
// - from the loader's memory, against reading the same stored record from
//   the database. Goal: at most 0.5x, and N = 1000 within 1.2x of N = 10.
// The records lie in the user's encrypted database file, as a signed-in
// user's do. Both loads are timed once more with SQLCipher wiping the
// buffers it frees, against the same loads without: the price of that.
//
// The commit that ends a load of a user of N = 10, 100 and 1000 links, with
// the account, ADN and e-mail chains the load verified, against the commit
// of the user chain alone: every chain is held to its floor from one read of
// the user's record, so the side chains add no read of it. Goal: within
// 1.3x.
//
// Loading from nothing a user whose chain a hostile key server padded with
// N = 100 to 10,000 links it writes alone, as the signed-in user's own
// chain against the same answer loaded as another user's: the own load
// also shows every link to the inbox once the answer is accepted, and
// writes the inbox's record once. Four paddings: skippable links (the
// Padded benchmarks), the server's own devices each added with a key and
// revoked again without one (PaddedDevices), the server's own devices
// added and left on the chain (PaddedDeviceAdds), and unsigned e-mail
// changes, each an item of the own inbox (PaddedEmail). Time and the peak of the
// heap held (peak_MB) must grow linearly with N, the own load's within a
// small factor of the other user's.
//
// The same loads, as another user's, of N = 1,000 and 10,000 links, each
// against the server's N plain device adds (PaddedDeviceAdds) timed in the
// same run: N / 2 device adds followed by their N / 2 single revokes
// (PaddedAddsThenRevokes) and by N / 2 approvals all signed by the first of
// them (PaddedApprovals), whose time and peak must stay within a small
// factor of the baseline's. Two more show what is still quadratic: N / 2
// device adds followed by N / 2 approvals each signed by the device added
// before the last approver (PaddedApprovalsDescending), every one of which
// lowers the approval class of every device added after its signer and so
// rewrites that many entries, and one device added by the server followed
// by N - 1 rotations of its keys, each with a new per-user key
// (PaddedRotations), every one of which copies the device's entry with all
// the keys it had before.
//
// More shapes of device links against the same baseline, each of which must
// stay within a small factor of it: each device added with a new per-user
// key and then approved by the first of them (PaddedAddsInterleavedWithApprovals),
// each approval widening every generation the first device reads to the
// new device; the root device adding and approving each device with a new
// per-user key (PaddedAddAndApprovesByRoot), the same widening by the
// other link type; N / 2 adds followed by approvals signed from both ends
// towards the middle (PaddedApprovalsZigZag), by descending approvals each
// followed by the revocation of its signer
// (PaddedApprovalsDescendingThenRevokes), by an approval by the root device
// and lockdown turned on and off by it (PaddedLockdownToggles), and by a rename of each device
// (PaddedRenames). The descending approvals are also loaded as the own
// user's chain, against the other user's load of the same answer.
//
// Loading from scratch a member of an account, of N = 10 links, with its
// account, ADN and e-mail chains as the account chain's first load on the
// device, while the device stores 10 and 100 users of other accounts,
// against the same load with none stored: the load reads the records of the
// account's members, not every user's, so its time must not follow the
// number of other accounts' users.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_baseline.h"
#include "core/context.h"
#include "core/logger.h"
#include "devicekeys/device_key_provider.h"
#include "heap_peak.h"
#include "runtime/db/conn.h"
#include "runtime/db_test_support.h"
#include "runtime/global_context.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/account_sigchain_state.h"
#include "sigchain/adn_sigchain_state.h"
#include "sigchain/email_sigchain_state.h"
#include "sigchain/i_chain_state.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/stored_user_chain_state.h"
#include "sigchain/user.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_cache_entry.h"
#include "sigchain/user_loader_task.h"
#include "sigchain/user_sigchain_state.h"
#include "support/account_member.h"
#include "support/chain_forge.h"
#include "support/forged_user_chain.h"
#include "support/testable_user_loader.h"

namespace {

using namespace jexobase;
using namespace jexobase::testing;
namespace v1 = raradiver::v1;

struct BenchChain {
  std::vector<v1::LinkGeneric> links;
  // Per link: the label, the pre-encoded parts it hashes, its commitments.
  struct Work {
    std::string label;
    std::string inner, outer, signatures, signed_outer;
    std::string sig;
    std::string public_key;
    int hmacs = 0;
  };
  std::vector<Work> work;
};

const BenchChain& Chain(int renames) {
  static std::map<int, BenchChain> chains;
  auto [it, fresh] = chains.try_emplace(renames);
  if (!fresh) return it->second;
  UserChainForger forger("bench-user");
  const ForgeDevice device = MakeForgeDevice(0x41);
  const auto add = [&](const ForgedLink& link, const std::string& label, int hmacs) {
    BenchChain::Work w;
    w.label = label;
    w.inner = link.link.inner();
    w.outer = link.outer.SerializeAsString();
    w.signatures = link.link.link_signatures().SerializeAsString();
    v1::SignedOuterLink signed_link;
    *signed_link.mutable_outer_link() = link.outer;
    signed_link.mutable_link_signatures_hash()->set_hash(std::string(32, 's'));
    w.signed_outer = signed_link.SerializeAsString();
    w.sig = link.link.link_signatures().sigs(0).sig().sig();
    w.public_key = device.signing.kid.key_bytes().substr(2);
    w.hmacs = hmacs;
    it->second.links.push_back(link.link);
    it->second.work.push_back(std::move(w));
  };
  add(forger.Append(forger.Root(device, ForgePerUserKey(1))),
      "Jexobase-2-SharedClient-Sig-UserRoot", 3);
  for (int i = 0; i < renames; ++i) {
    add(forger.Append(forger.Rename(device, "laptop", static_cast<uint32_t>(i + 2))),
        "Jexobase-2-SharedClient-Sig-DeviceRenameExisting", 1);
  }
  return it->second;
}

const std::string kBenchUser = "bench-user";

// The chain's user as the user-chain builder makes it from empty; the
// context is not the user's.
user_sigchain::State Verify(GlobalContext* gctx, const BenchChain& chain) {
  v1::UserID uid;
  uid.set_uid(kBenchUser);
  user_sigchain::State user(uid, false);
  for (const v1::LinkGeneric& link : chain.links) {
    user_builder::Builder::VerifyAndAppendLink(nullptr, gctx, user, link, std::nullopt);
  }
  return user;
}

void VerifyEachIteration(benchmark::State& state, int renames) {
  const BenchChain& chain = Chain(renames);
  GlobalContext gctx;
  gctx.setUID(UserID("someone-else"));
  for (auto _ : state) {
    const user_sigchain::State user = Verify(&gctx, chain);
    benchmark::DoNotOptimize(user.GetSeqno());
  }
}

void BM_VerifyUserChain(benchmark::State& state) {
  CompareWith(state, ("BM_CryptoFloor/" + std::to_string(state.range(0))).c_str());
  VerifyEachIteration(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_VerifyUserChain)->Arg(1)->Arg(10)->Arg(100);

void sha256(const std::string& bytes, uint8_t* out) {
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}

void BM_CryptoFloor(benchmark::State& state) {
  const BenchChain& chain = Chain(static_cast<int>(state.range(0)));
  const std::string entropy(32, 'e');
  for (auto _ : state) {
    for (const BenchChain::Work& w : chain.work) {
      std::array<uint8_t, 64> message{};
      std::array<uint8_t, 32> scratch{};
      sha256(w.label, message.data());
      sha256(w.inner, scratch.data());
      sha256(w.outer, message.data() + 32);
      sha256(w.signatures, scratch.data());
      sha256(w.signed_outer, scratch.data());
      for (int i = 0; i < w.hmacs; ++i) {
        std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
        unsigned int size = 0;
        HMAC(EVP_sha256(), entropy.data(), static_cast<int>(entropy.size()), scratch.data(),
             scratch.size(), mac.data(), &size);
        benchmark::DoNotOptimize(mac);
      }
      const int bad = crypto_sign_verify_detached(
          reinterpret_cast<const uint8_t*>(w.sig.data()), message.data(), message.size(),
          reinterpret_cast<const uint8_t*>(w.public_key.data()));
      benchmark::DoNotOptimize(bad);
    }
  }
}
BENCHMARK(BM_CryptoFloor)->Arg(1)->Arg(10)->Arg(100);

// Users of N links: a root and N - 1 renames.
void UserSizes(benchmark::internal::Benchmark* bench) { bench->Arg(10)->Arg(100)->Arg(1000); }

void BM_VerifyUserLinks(benchmark::State& state) {
  VerifyEachIteration(state, static_cast<int>(state.range(0)) - 1);
}
BENCHMARK(BM_VerifyUserLinks)->Apply(UserSizes);

// Another signed-in user's encrypted database file, in a directory of its
// own, holding the verified state of the bench user of `links` links as the
// loader stores it.
class StoredUser {
 public:
  explicit StoredUser(int links) {
    gctx_.SetLog(&log_);
    gctx_.setUID(UserID("someone-else"));
    const DeviceKeyProvider provider(DeviceKey::KeyGen());
    gctx_.setDB(&provider, dir_.str());
    SigchainStorage(&gctx_).StoreUser(ctx_, UserID(kBenchUser), Verify(&gctx_, Chain(links - 1)));
  }
  StoredUser(const StoredUser&) = delete;
  StoredUser& operator=(const StoredUser&) = delete;

  GlobalContext* gctx() { return &gctx_; }
  const std::shared_ptr<Context>& ctx() const { return ctx_; }

 private:
  // Goes last, once the context has closed the database.
  testing::TempDir dir_;
  // Lines are made as always; the host's filtering is left out.
  NoopLogger log_;
  GlobalContext gctx_;
  std::shared_ptr<Context> ctx_ = Context::NewWorkerThreadContext(Context::NONE);
};

StoredUser& Stored(int links) {
  static std::map<int, std::unique_ptr<StoredUser>> stored;
  std::unique_ptr<StoredUser>& user = stored[links];
  if (!user) user = std::make_unique<StoredUser>(links);
  return *user;
}

// No network: a load that misses the record fails instead of measuring
// something else.
LoadUserArg DiskOnly() { return LoadUserArg(UserID(kBenchUser)).SetNoNetwork(true); }

void LoadEachIterationFromDisk(benchmark::State& state) {
  StoredUser& stored = Stored(static_cast<int>(state.range(0)));
  const LoadUserArg arg = DiskOnly();
  for (auto _ : state) {
    state.PauseTiming();
    auto loader = std::make_unique<testing::TestableUserLoader>(stored.gctx());
    state.ResumeTiming();
    std::shared_ptr<const User> user = loader->LoadUser(stored.ctx(), arg);
    benchmark::DoNotOptimize(user.get());
    state.PauseTiming();
    user.reset();
    loader->Shutdown(stored.ctx());
    loader.reset();
    state.ResumeTiming();
  }
}

void BM_LoadUserFromDisk(benchmark::State& state) {
  CompareWith(state, ("BM_VerifyUserLinks/" + std::to_string(state.range(0))).c_str());
  LoadEachIterationFromDisk(state);
}
BENCHMARK(BM_LoadUserFromDisk)->Apply(UserSizes);

void LoadEachIterationFromMemory(benchmark::State& state) {
  StoredUser& stored = Stored(static_cast<int>(state.range(0)));
  testing::TestableUserLoader loader(stored.gctx());
  const LoadUserArg arg = DiskOnly();
  loader.LoadUser(stored.ctx(), arg);
  for (auto _ : state) {
    std::shared_ptr<const User> user = loader.LoadUser(stored.ctx(), arg);
    benchmark::DoNotOptimize(user.get());
  }
  loader.Shutdown(stored.ctx());
}

void BM_LoadUserFromMemory(benchmark::State& state) {
  CompareWith(state, ("BM_GetStoredUserRecord/" + std::to_string(state.range(0))).c_str());
  LoadEachIterationFromMemory(state);
}
BENCHMARK(BM_LoadUserFromMemory)->Apply(UserSizes);

// The same hit against the smallest user's: the cost must not follow the
// chain's length.
void BM_LoadLongUserFromMemory(benchmark::State& state) {
  CompareWith(state, "BM_LoadUserFromMemory/10");
  LoadEachIterationFromMemory(state);
}
BENCHMARK(BM_LoadLongUserFromMemory)->Arg(1000);

// The read a loader without the user in memory starts with.
void BM_GetStoredUserRecord(benchmark::State& state) {
  StoredUser& stored = Stored(static_cast<int>(state.range(0)));
  const localstorage::Cache records(stored.gctx());
  const std::string key = StoredUserChainStateKey(kBenchUser);
  std::vector<uint8_t> value;
  for (auto _ : state) {
    if (!records.Get(stored.ctx(), key, &value)) {
      state.SkipWithError("no stored record");
      break;
    }
    benchmark::DoNotOptimize(value.data());
  }
  state.counters["record_bytes"] = static_cast<double>(value.size());
}
BENCHMARK(BM_GetStoredUserRecord)->Apply(UserSizes);

// A side chain of `iden` as it stands at its root `hash`.
client::GenericChainState AtItsRoot(const std::string& hash) {
  client::GenericChainState chain;
  chain.mutable_seqno()->set_seqno(1);
  chain.mutable_tail_hash()->set_hash(hash);
  (*chain.mutable_link_hashes())[1].set_hash(hash);
  (*chain.mutable_seen_links())[hash].set_seqno(1);
  return chain;
}

// The commit that ends a load of the bench user of N links: the user's
// record read once, the user chain held to its floor and, with `sides`,
// the account, ADN and e-mail chains the load verified too, then the record
// and every tail written. Each side chain's floor comes from the same read
// of the record: the three must cost no more reads of it.
void CommitEachIteration(benchmark::State& state, bool sides) {
  StoredUser stored(static_cast<int>(state.range(0)));
  user_sigchain::State user = Verify(stored.gctx(), Chain(static_cast<int>(state.range(0)) - 1));
  account_sigchain::State account([] {
    client::AccountChainState chain;
    chain.mutable_account_id()->set_id("bench-account");
    *chain.mutable_chain_state() = AtItsRoot(std::string(32, 'a'));
    return chain;
  }());
  adn_sigchain::State adn([] {
    client::ADNChainState chain;
    chain.mutable_adn()->set_domain("bench.example");
    *chain.mutable_chain_state() = AtItsRoot(std::string(32, 'd'));
    return chain;
  }());
  email_sigchain::State email([] {
    client::EmailChainState chain;
    chain.mutable_email()->set_email("bench@bench.example");
    *chain.mutable_chain_state() = AtItsRoot(std::string(32, 'e'));
    return chain;
  }());
  std::vector<const sigchain_utils::IChainState*> chains;
  if (sides) {
    *user.MutableOtherChains().mutable_account_chain() = account.GetState();
    *user.MutableOtherChains().mutable_adn_chain() = adn.GetState();
    *user.MutableOtherChains().mutable_email_chain() = email.GetState();
    chains = {&account, &adn, &email};
  }
  const SigchainStorage storage(stored.gctx());
  const UserID uid(kBenchUser);
  const auto commit = [&] { VerifiedUserCommit(stored.ctx(), storage, uid).Store(user, chains); };
  commit();
  for (auto _ : state) commit();
}

void BM_CommitVerifiedUser(benchmark::State& state) { CommitEachIteration(state, false); }
BENCHMARK(BM_CommitVerifiedUser)->Apply(UserSizes);

void BM_CommitVerifiedUserWithSideChains(benchmark::State& state) {
  CompareWith(state, ("BM_CommitVerifiedUser/" + std::to_string(state.range(0))).c_str());
  CommitEachIteration(state, true);
}
BENCHMARK(BM_CommitVerifiedUserWithSideChains)->Apply(UserSizes);

const std::string kPaddedUser = "padded-user";

// What the server pads the chain with.
enum class Padding {
  kSkippable,
  kDevices,
  kDeviceAdds,
  kAddsThenRevokes,
  kApprovals,
  kApprovalsDescending,
  kRotations,
  kEmailChanges,
  kAddsInterleavedWithApprovals,
  kApprovalsZigZag,
  kApprovalsDescendingThenRevokes,
  kLockdownToggles,
  kRenames,
  kAddAndApprovesByRoot
};

// The padded user's whole chain in one answer: a root, then `count` links
// the server writes alone.
const v1::GetSigchainResponse& PaddedAnswer(Padding padding, int count) {
  static std::map<std::pair<Padding, int>, v1::GetSigchainResponse> answers;
  auto [it, fresh] = answers.try_emplace({padding, count});
  if (!fresh) return it->second;
  UserChainForger forger(kPaddedUser, 0);
  const auto append = [&](const ForgedLink& link) {
    forger.forge().Accept(link);
    *it->second.add_user_chain() = link.link;
  };
  append(forger.Forge(forger.Root(MakeForgeDevice(0x42), ForgePerUserKey(1))));
  for (int i = 0; i < count; ++i) {
    switch (padding) {
      case Padding::kSkippable:
        append(ForgeSkippableLink(forger.forge()));
        break;
      case Padding::kDevices: {
        const auto number = static_cast<uint32_t>(i / 2);
        const ForgeDevice device = MakeNumberedForgeDevice(number);
        if (i % 2 == 0) {
          append(forger.Forge(forger.DeviceAdd(device, NumberedPerUserKey(number),
                                               "srv-" + std::to_string(number))));
        } else {
          append(forger.Forge(forger.Revoke(nullptr, {&device})));
        }
        break;
      }
      case Padding::kDeviceAdds: {
        const auto number = static_cast<uint32_t>(i);
        append(forger.Forge(forger.DeviceAdd(MakeNumberedForgeDevice(number),
                                             NumberedPerUserKey(number),
                                             "srv-" + std::to_string(number))));
        break;
      }
      case Padding::kAddsThenRevokes:
      case Padding::kApprovals:
      case Padding::kApprovalsDescending: {
        // Adds first, then the links that name the devices: revokes and
        // descending approvals in the reverse order of the adds.
        const int half = count / 2;
        const auto number = static_cast<uint32_t>(i < half ? i : count - 1 - i);
        const ForgeDevice device = MakeNumberedForgeDevice(number);
        if (i < half) {
          append(forger.Forge(forger.DeviceAdd(device, NumberedPerUserKey(number),
                                               "srv-" + std::to_string(number))));
        } else if (padding == Padding::kAddsThenRevokes) {
          append(forger.Forge(forger.Revoke(nullptr, {&device})));
        } else if (padding == Padding::kApprovals) {
          append(forger.Forge(forger.Approve(MakeNumberedForgeDevice(0))));
        } else {
          append(forger.Forge(forger.Approve(device)));
        }
        break;
      }
      case Padding::kRotations: {
        const auto number = static_cast<uint32_t>(i);
        ForgeDevice device = MakeNumberedForgeDevice(number);
        if (i == 0) {
          append(forger.Forge(forger.DeviceAdd(device, NumberedPerUserKey(0), "srv-0")));
        } else {
          ForgeDevice before = MakeNumberedForgeDevice(number - 1);
          before.id = device.id = MakeNumberedForgeDevice(0).id;
          append(forger.Forge(forger.Rotate(before, device, NumberedPerUserKey(number))));
        }
        break;
      }
      case Padding::kEmailChanges:
        append(forger.Forge(forger.EmailChange({"user@example.com"})));
        break;
      case Padding::kAddsInterleavedWithApprovals: {
        // Each device added with a new per-user key, then approved by the
        // first of them.
        const auto number = static_cast<uint32_t>(i / 2);
        if (i % 2 == 0) {
          append(forger.Forge(forger.DeviceAdd(MakeNumberedForgeDevice(number),
                                               NumberedPerUserKey(number),
                                               "srv-" + std::to_string(number))));
        } else {
          append(forger.Forge(forger.Approve(MakeNumberedForgeDevice(0))));
        }
        break;
      }
      case Padding::kAddAndApprovesByRoot: {
        // The root device adds and approves each device, with a new
        // per-user key.
        const auto number = static_cast<uint32_t>(i);
        append(forger.Forge(
            forger.AddAndApprove(MakeForgeDevice(0x42), MakeNumberedForgeDevice(number),
                                 "srv-" + std::to_string(number), 1, NumberedPerUserKey(number))));
        break;
      }
      case Padding::kApprovalsZigZag:
      case Padding::kApprovalsDescendingThenRevokes:
      case Padding::kLockdownToggles:
      case Padding::kRenames: {
        // Adds first, then links each signed by one of the devices added.
        const int half = count / 2;
        const int k = i - half;
        if (i < half) {
          const auto number = static_cast<uint32_t>(i);
          append(forger.Forge(forger.DeviceAdd(MakeNumberedForgeDevice(number),
                                               NumberedPerUserKey(number),
                                               "srv-" + std::to_string(number))));
        } else if (padding == Padding::kApprovalsZigZag) {
          // From the last added and the first in turn, towards the middle.
          const auto number = static_cast<uint32_t>(k % 2 == 0 ? half - 1 - k / 2 : k / 2);
          append(forger.Forge(forger.Approve(MakeNumberedForgeDevice(number))));
        } else if (padding == Padding::kApprovalsDescendingThenRevokes) {
          // An approval by the last device not yet revoked, then its revocation.
          const auto number = static_cast<uint32_t>(half - 1 - k / 2);
          const ForgeDevice device = MakeNumberedForgeDevice(number);
          if (k % 2 == 0) {
            append(forger.Forge(forger.Approve(device)));
          } else {
            append(forger.Forge(forger.Revoke(nullptr, {&device})));
          }
        } else if (padding == Padding::kLockdownToggles) {
          // Lockdown is switched only once every device is approved.
          const ForgeDevice root = MakeForgeDevice(0x42);
          if (k == 0) {
            append(forger.Forge(forger.Approve(root)));
          } else {
            append(forger.Forge(forger.SetLockdown(root, k % 2 == 1)));
          }
        } else {
          const auto number = static_cast<uint32_t>(k);
          append(forger.Forge(forger.Rename(MakeNumberedForgeDevice(number),
                                            "renamed-" + std::to_string(number), 1)));
        }
        break;
      }
    }
  }
  return it->second;
}

// A device signed in as `uid`, on a database file and an inbox of its own,
// that holds no user yet.
class FreshDevice {
 public:
  explicit FreshDevice(const std::string& uid) {
    gctx_.SetLog(&log_);
    gctx_.setUID(UserID(uid));
    gctx_.setJBDeviceID(JBDeviceID(std::string(16, '\x01')));
    const DeviceKeyProvider provider(DeviceKey::KeyGen());
    gctx_.setDB(&provider, dir_.str());
    gctx_.setSigchainInbox(std::make_unique<LocalSigchainInbox>(&gctx_));
    // The inbox asks whether a device link names this device.
    ctx_->SetDeviceKey(DeviceKey::KeyGen());
    loader_ = std::make_unique<testing::TestableUserLoader>(&gctx_);
  }
  FreshDevice(const FreshDevice&) = delete;
  FreshDevice& operator=(const FreshDevice&) = delete;

  // The user verified from `answer` for `arg` as a load from nothing does.
  std::shared_ptr<const User> Load(const LoadUserArg& arg, const v1::GetSigchainResponse& answer) {
    UserLoader::LoadUserContext lctx{
        arg,
        std::make_unique<UserLoaderTask>(
            ctx_, std::make_shared<UserCacheEntry>(nullptr), arg, [] { return false; }, [] {}),
        false};
    loader_->validateFetchedUser(ctx_, lctx, answer, std::nullopt);
    return lctx.task->GetUser();
  }

  GlobalContext* gctx() { return &gctx_; }
  const std::shared_ptr<Context>& ctx() const { return ctx_; }

 private:
  // Goes last, once the context has closed the database.
  testing::TempDir dir_;
  NoopLogger log_;
  GlobalContext gctx_;
  std::shared_ptr<Context> ctx_ = Context::NewWorkerThreadContext(Context::NONE);
  std::unique_ptr<testing::TestableUserLoader> loader_;
};

void LoadPaddedEachIteration(benchmark::State& state, Padding padding,
                             const std::string& signed_in) {
  const v1::GetSigchainResponse& answer = PaddedAnswer(padding, static_cast<int>(state.range(0)));
  // The account part too, as the own user's loads always ask.
  const LoadUserArg arg = LoadUserArg(UserID(kPaddedUser)).SetForceLatest().SetNeedAccount(true);
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto device = std::make_unique<FreshDevice>(signed_in);
    state.ResumeTiming();
    {
      const bench_heap::Scope heap;
      std::shared_ptr<const User> user = device->Load(arg, answer);
      benchmark::DoNotOptimize(user.get());
      peak = std::max(peak, heap.Bytes());
    }
    state.PauseTiming();
    device.reset();
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

void PaddingSizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(100)->Arg(400)->Arg(800)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
}

void LinkPaddingSizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
}

// Each own load against the other user's load of the same answer.
#define PADDED_LOAD_BENCHMARKS(Name, padding, sizes)                                             \
  void BM_Load##Name##OwnUser(benchmark::State& state) {                                         \
    CompareWith(state, ("BM_Load" #Name "OtherUser/" + std::to_string(state.range(0))).c_str()); \
    LoadPaddedEachIteration(state, padding, kPaddedUser);                                        \
  }                                                                                              \
  BENCHMARK(BM_Load##Name##OwnUser)->Apply(sizes);                                               \
  void BM_Load##Name##OtherUser(benchmark::State& state) {                                       \
    LoadPaddedEachIteration(state, padding, "someone-else");                                     \
  }                                                                                              \
  BENCHMARK(BM_Load##Name##OtherUser)->Apply(sizes)

PADDED_LOAD_BENCHMARKS(Padded, Padding::kSkippable, PaddingSizes);
PADDED_LOAD_BENCHMARKS(PaddedDevices, Padding::kDevices, LinkPaddingSizes);
PADDED_LOAD_BENCHMARKS(PaddedDeviceAdds, Padding::kDeviceAdds, LinkPaddingSizes);
PADDED_LOAD_BENCHMARKS(PaddedEmail, Padding::kEmailChanges, LinkPaddingSizes);

void ThousandsOfLinks(benchmark::internal::Benchmark* bench) {
  bench->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
}

// Another user's load of a device-link padding against the same number of
// the server's plain device adds.
#define DEVICE_LINK_LOAD_BENCHMARK(Name, padding)                                                \
  void BM_Load##Name##OtherUser(benchmark::State& state) {                                       \
    CompareWith(state,                                                                           \
                ("BM_LoadPaddedDeviceAddsOtherUser/" + std::to_string(state.range(0))).c_str()); \
    LoadPaddedEachIteration(state, padding, "someone-else");                                     \
  }                                                                                              \
  BENCHMARK(BM_Load##Name##OtherUser)->Apply(ThousandsOfLinks)

DEVICE_LINK_LOAD_BENCHMARK(PaddedAddsThenRevokes, Padding::kAddsThenRevokes);
DEVICE_LINK_LOAD_BENCHMARK(PaddedApprovals, Padding::kApprovals);
DEVICE_LINK_LOAD_BENCHMARK(PaddedApprovalsDescending, Padding::kApprovalsDescending);
DEVICE_LINK_LOAD_BENCHMARK(PaddedRotations, Padding::kRotations);
DEVICE_LINK_LOAD_BENCHMARK(PaddedAddsInterleavedWithApprovals,
                           Padding::kAddsInterleavedWithApprovals);
DEVICE_LINK_LOAD_BENCHMARK(PaddedApprovalsZigZag, Padding::kApprovalsZigZag);
DEVICE_LINK_LOAD_BENCHMARK(PaddedApprovalsDescendingThenRevokes,
                           Padding::kApprovalsDescendingThenRevokes);
DEVICE_LINK_LOAD_BENCHMARK(PaddedLockdownToggles, Padding::kLockdownToggles);
DEVICE_LINK_LOAD_BENCHMARK(PaddedRenames, Padding::kRenames);
DEVICE_LINK_LOAD_BENCHMARK(PaddedAddAndApprovesByRoot, Padding::kAddAndApprovesByRoot);

// The descending approvals as the signed-in user's own chain, whose load also
// replays every link for the inbox, against the same answer loaded as
// another user's.
void BM_LoadPaddedApprovalsDescendingOwnUser(benchmark::State& state) {
  CompareWith(
      state,
      ("BM_LoadPaddedApprovalsDescendingOtherUser/" + std::to_string(state.range(0))).c_str());
  LoadPaddedEachIteration(state, Padding::kApprovalsDescending, kPaddedUser);
}
BENCHMARK(BM_LoadPaddedApprovalsDescendingOwnUser)->Apply(ThousandsOfLinks);

// The member's answer: its user chain of N = 10 links and its side chains.
constexpr size_t kMemberLinks = 10;

const v1::GetSigchainResponse& MemberAnswer() {
  static const v1::GetSigchainResponse answer = [] {
    AccountMember member(ForgedSideChains::kUid);
    while (member.user.size() < kMemberLinks) member.AddUserLink();
    return member.Answer();
  }();
  return answer;
}

void LoadMemberEachIteration(benchmark::State& state) {
  const LoadUserArg arg = AllChains(ForgedSideChains::kUid);
  FreshDevice device("someone-else");
  device.Load(arg, MemberAnswer());
  const SigchainStorage storage(device.gctx());
  user_sigchain::State member{client::UserChainState()};
  if (!storage.FetchUser(device.ctx(), UserID(ForgedSideChains::kUid), &member)) {
    state.SkipWithError("the member was not stored");
    return;
  }
  StoreUsersOfOtherAccounts(device.ctx(), storage, member, 0, static_cast<size_t>(state.range(0)));
  // Once untimed, so that what is kept in step with the records has taken
  // in those just stored.
  ForgetTheAccountTail(device.ctx(), device.gctx());
  device.Load(arg, MemberAnswer());
  for (auto _ : state) {
    state.PauseTiming();
    ForgetTheAccountTail(device.ctx(), device.gctx());
    state.ResumeTiming();
    std::shared_ptr<const User> user = device.Load(arg, MemberAnswer());
    benchmark::DoNotOptimize(user.get());
  }
}

void BM_LoadMemberBesideOtherAccounts(benchmark::State& state) {
  CompareWith(state, "BM_LoadMemberAlone/0");
  LoadMemberEachIteration(state);
}
BENCHMARK(BM_LoadMemberBesideOtherAccounts)->Arg(10)->Arg(100);

void BM_LoadMemberAlone(benchmark::State& state) { LoadMemberEachIteration(state); }
BENCHMARK(BM_LoadMemberAlone)->Arg(0);

}  // namespace
