// The user-state fuzzer's seeds: the states of alice's chain as the user
// tests grow it, from empty to revoked with an account chain, and one with
// extreme times and numbers.

#include <cstdint>
#include <limits>
#include <memory>

#include "fuzz_seeds.h"
#include "sigchain/user_chain_fixture.h"
#include "support/forged_side_chains.h"

namespace jexobase::fuzz_seeds {

namespace {

class UserStateWriter : testing::UserChainFixture {
 public:
  Seeds Write() {
    Seeds seeds = {{"empty", state_.Serialize()}};
    ThreeClasses();
    AddSeed(puk1_, 1);
    seeds["three_classes"] = state_.Serialize();
    Append(forger_.Revoke(nullptr, {&third_}));
    Append(forger_.AccountChange(testing::ForgedSideChains::kAccountId));
    const std::unique_ptr<User> user = MakeUser();
    client::AccountChainState account;
    *account.mutable_chain_state() = testing::MakeForgedSideChains().account_forge.State();
    user->SetAccountChain(std::make_unique<account_sigchain::State>(account));
    seeds["revoked_with_account"] = user->CloneState()->Serialize();
    client::UserChainState extreme = user->CloneState()->GetState();
    extreme.mutable_chain_state()->mutable_cached_at()->set_time(
        std::numeric_limits<int64_t>::max());
    extreme.mutable_lockdown_mode_approval_class()->set_seqno(2);
    for (auto& [seqno, entry] : *extreme.mutable_devices()) {
      entry.mutable_added_at()->mutable_timestamp()->set_time(-1'000'000'000);
      entry.mutable_approved_by()->set_seqno(99);
      entry.mutable_name()->mutable_version()->set_version(std::numeric_limits<uint32_t>::max());
    }
    seeds["extreme"] = extreme.SerializeAsString();
    return seeds;
  }
};

}  // namespace

Seeds UserStateSeeds() { return UserStateWriter().Write(); }

}  // namespace jexobase::fuzz_seeds
