// The inbox fuzzer's seed records: none, a busy inbox of a chain with every
// kind of entry, one ahead of any chain the fuzzer observes, and bytes that
// do not parse.

#include <cstdint>
#include <limits>

#include "fuzz_seeds.h"
#include "sigchain/local_inbox_fixture.h"

namespace jexobase::fuzz_seeds {

namespace {

class InboxRecordWriter : testing::LocalInboxFixture {
 public:
  Seeds Write() {
    Seeds seeds = {{"empty", ""}, {"unparsable", "\xff\xff\xff"}};
    RootSelfAddApprove();
    Append(forger_.DeviceAdd(third_, testing::ForgePerUserKey(3), "tablet"));
    Append(forger_.EmailChange({"new@example.com"}));
    Append(forger_.AccountChange("acct-9"));
    inbox().RegisterHandler(ctx(), &process_->service);
    inbox().FlushNotifications(ctx(), *MakeUser());
    client::SigchainInbox busy = inbox().GetInbox(ctx());
    client::EscrowInboxState& escrow = *busy.mutable_escrow_inbox();
    escrow.mutable_seqno()->set_seqno(6);
    escrow.mutable_designated_escrow_admin()->set_id("admin");
    escrow.mutable_designated_escrow_admin()->mutable_type()->set_enum_value(1);
    escrow.mutable_designated_escrow_admin_earliest_puk_generation()->set_generation(2);
    busy.mutable_max_seqno_dismissed()->set_seqno(4);
    seeds["busy"] = busy.SerializeAsString();
    // Ahead of any chain the fuzzer observes, with times before 1970.
    client::SigchainInbox ahead = busy;
    ahead.mutable_max_seqno_seen()->set_seqno(std::numeric_limits<uint64_t>::max());
    for (client::SigchainInboxItem& item : *ahead.mutable_identity_change_inbox()) {
      item.mutable_time()->set_time(std::numeric_limits<int64_t>::min());
    }
    seeds["ahead"] = ahead.SerializeAsString();
    return seeds;
  }
};

}  // namespace

Seeds InboxRecordSeeds() { return InboxRecordWriter().Write(); }

}  // namespace jexobase::fuzz_seeds
