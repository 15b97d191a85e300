// What showing an accepted answer's links to the signed-in user's own inbox
// costs when a hostile key server makes the answer long with links that the
// inbox does not skip: the work of the load, on the thread that runs it,
// grows with the answer, not with its square, and the inbox's record is
// written once for the whole answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/db_test_support.h"
#include "runtime/localstorage/kv_store_key_prefixes.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user_cache_entry.h"
#include "sigchain/user_loader_task.h"
#include "support/forged_puk.h"
#include "support/heap_allocation_count.h"
#include "support/heap_peak.h"
#include "support/kv_row_write_count.h"

namespace jexobase::testing {
namespace {

using C = ForgedSideChains;
using testing_util::HeapAllocationCount;
using testing_util::HeapPeak;

const std::string kOwn = "alice";
const std::string kOther = "bob";
const std::string kDeviceID(16, '\x0d');

// A device signed in as alice on a database and a local inbox of its own,
// that holds nobody yet.
struct FreshDevice {
  FreshDevice() {
    user.OpenDatabaseFile(dir.str(), ForgeBoxDeviceKey(0x0d));
    user.ctx->SetDeviceKey(ForgeBoxDeviceKey(0x0d));
    user.gctx.setJBDeviceID(JBDeviceID(kDeviceID));
    user.gctx.setSigchainInbox(std::make_unique<LocalSigchainInbox>(&user.gctx));
    loader = std::make_unique<VerifyingLoader>(&user.gctx);
  }

  // Verifies `answer` for `uid` from nothing; the allocations this thread
  // made doing it.
  int Verify(const std::string& uid, const raradiver::v1::GetSigchainResponse& answer) {
    const LoadUserArg arg = AllChains(uid);
    auto entry = std::make_shared<UserCacheEntry>(nullptr);
    UserLoader::LoadUserContext lctx{arg,
                                     std::make_unique<UserLoaderTask>(
                                         user.ctx, entry, arg, [] { return false; }, [] {}),
                                     false};
    const HeapAllocationCount count;
    loader->validateFetchedUser(user.ctx, lctx, answer, std::nullopt);
    EXPECT_NE(lctx.task->GetUser(), nullptr);
    return count.Count();
  }

  TempDir dir;
  TestUserContext user{kOwn};
  std::unique_ptr<VerifyingLoader> loader;
};

// Appends one link of padding the key server may write alone; `i` counts
// from 0.
using Pad = std::function<void(AccountMember&, int i)>;

raradiver::v1::GetSigchainResponse PaddedAnswer(const std::string& uid, int count, const Pad& pad) {
  AccountMember member(uid);
  for (int i = 0; i < count; ++i) pad(member, i);
  return member.Answer();
}

// The allocations of a load of `uid` padded with `n` and with 2n links,
// each above the load of the same chain without padding: twice the links
// should cost about twice as much.
struct Growth {
  int64_t first;
  int64_t second;
};
Growth Measure(const std::string& uid, int n, const Pad& pad) {
  const auto base = [&] { return FreshDevice().Verify(uid, PaddedAnswer(uid, 0, pad)); };
  const int64_t none = base();
  const int64_t one = FreshDevice().Verify(uid, PaddedAnswer(uid, n, pad));
  const int64_t two = FreshDevice().Verify(uid, PaddedAnswer(uid, 2 * n, pad));
  return {one - none, two - one};
}

struct Case {
  std::string name;
  std::string uid;
  int n;
  Pad pad;
};

void ExpectLinearGrowth(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Growth growth = Measure(c.uid, c.n, c.pad);
    ASSERT_GT(growth.first, 0) << c.name;
    // Linear: the second n links cost what the first n did. Quadratic: 3x.
    EXPECT_LT(static_cast<double>(growth.second), 1.5 * static_cast<double>(growth.first))
        << c.name << ": the first " << c.n << " links took " << growth.first
        << " allocations, the next " << c.n << " " << growth.second;
  }
}

// Unsigned e-mail changes naming the address the e-mail chain holds: each
// is an identity-change item of the inbox.
void PadWithEmailChange(AccountMember& m, int) {
  m.user.push_back(m.forger.Append(m.forger.EmailChange({C::kEmail}, 2)));
}

void PadWithSkippable(AccountMember& m, int) {
  const ForgedLink link = ForgeSkippableLink(m.forger.forge());
  m.forger.forge().Accept(link);
  m.user.push_back(link);
}

// The server's own devices, each added with a key of its own and revoked
// again by the server, without a key: device links that change no
// identity.
void PadWithServersDevices(AccountMember& m, int i) {
  const auto seed = static_cast<uint8_t>(0x80 + i / 2);
  const ForgeDevice device = MakeForgeDevice(seed);
  if (i % 2 == 0) {
    m.user.push_back(m.forger.Append(
        m.forger.DeviceAdd(device, ForgePuk(seed).advert, "srv-" + std::to_string(i))));
  } else {
    m.user.push_back(m.forger.Append(m.forger.Revoke(nullptr, {&device})));
  }
}

// The own chain's links are shown to the inbox once the answer is
// accepted; each link shown must cost a bounded amount, whatever came
// before it in the answer.
TEST(OwnAnswerInboxCostTest, ShowingALongOwnAnswerToTheInboxCostsWorkLinearInItsLength) {
  if (!HeapAllocationCount::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  ExpectLinearGrowth({
      {"skippable links", kOwn, 100, PadWithSkippable},
      {"e-mail changes", kOwn, 100, PadWithEmailChange},
      {"the server's devices added and revoked", kOwn, 50, PadWithServersDevices},
  });
}

// Each accepted answer is one write of the inbox's record, however long:
// a write per link was a database write for every link the server added.
TEST(OwnAnswerInboxCostTest, ALongOwnAnswerIsWrittenToTheInboxRecordOnce) {
  const std::vector<std::pair<std::string, Pad>> pads = {
      {"skippable links", PadWithSkippable},
      {"e-mail changes", PadWithEmailChange},
      {"the server's devices added and revoked", PadWithServersDevices},
  };
  for (const auto& [name, pad] : pads) {
    for (const int n : {20, 40}) {
      const raradiver::v1::GetSigchainResponse answer = PaddedAnswer(kOwn, n, pad);
      FreshDevice device;
      const KVRowWriteCount writes(device.user.gctx, localstorage::KVStorePermanent,
                                   SigchainInboxKeyPrefix + kOwn + "-" + kDeviceID);
      device.Verify(kOwn, answer);
      EXPECT_EQ(writes.Count(), 1u) << name << ", " << n << " links";
      EXPECT_EQ(device.user.gctx.GetSigchainInbox()->GetMaxSeqnoSeen(device.user.ctx),
                static_cast<std::uint64_t>(answer.user_chain_size()))
          << name << ", " << n << " links";
    }
  }
}

// The same device links in another user's chain, which no inbox sees: the
// verification alone.
TEST(OwnAnswerInboxCostTest, VerifyingALongAnswerOfDeviceLinksCostsWorkLinearInItsLength) {
  if (!HeapAllocationCount::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  ExpectLinearGrowth({
      {"e-mail changes", kOther, 100, PadWithEmailChange},
      {"the server's devices added and revoked", kOther, 50, PadWithServersDevices},
  });
}

// The heap the own load holds at its peak, links it does not skip
// included, is of the order of another user's load of the same answer.
TEST(OwnAnswerInboxCostTest, ALongOwnAnswerOfLinksTheInboxReadsHoldsNoMoreThanAnothersLoad) {
  if (!HeapPeak::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  struct PeakCase {
    std::string name;
    int n;
    Pad pad;
  };
  const std::vector<PeakCase> cases = {
      {"e-mail changes", 300, PadWithEmailChange},
      {"the server's devices added and revoked", 120, PadWithServersDevices},
  };
  for (const PeakCase& c : cases) {
    const auto peak = [&](const std::string& uid) {
      const raradiver::v1::GetSigchainResponse answer = PaddedAnswer(uid, c.n, c.pad);
      FreshDevice device;
      const HeapPeak held;
      device.Verify(uid, answer);
      return held.Bytes();
    };
    const std::int64_t other = peak(kOther);
    const std::int64_t own = peak(kOwn);
    EXPECT_LT(own, 2 * other) << c.name << ": own " << own << " bytes, another's " << other;
  }
}

}  // namespace
}  // namespace jexobase::testing
