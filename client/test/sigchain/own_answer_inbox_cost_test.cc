// What showing an accepted answer's links to the signed-in user's own inbox
// costs when a hostile key server makes the answer long with links that the
// inbox does not skip: the heap the load holds grows with the answer, not
// with its square.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/db_test_support.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user_cache_entry.h"
#include "sigchain/user_loader_task.h"
#include "support/forged_puk.h"
#include "support/heap_allocation_count.h"
#include "support/heap_peak.h"

namespace jexobase::testing {
namespace {

using C = ForgedSideChains;
using testing_util::HeapAllocationCount;
using testing_util::HeapPeak;

const std::string kOwn = "alice";
const std::string kOther = "bob";

// A device signed in as alice on a database and a local inbox of its own,
// that holds nobody yet.
struct FreshDevice {
  FreshDevice() {
    user.OpenDatabaseFile(dir.str(), ForgeBoxDeviceKey(0x0d));
    user.ctx->SetDeviceKey(ForgeBoxDeviceKey(0x0d));
    user.gctx.setJBDeviceID(JBDeviceID(std::string(16, '\x0d')));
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

// Unsigned e-mail changes naming the address the e-mail chain holds: each
// is an identity-change item of the inbox.
void PadWithEmailChange(AccountMember& m, int) {
  m.user.push_back(m.forger.Append(m.forger.EmailChange({C::kEmail}, 2)));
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
