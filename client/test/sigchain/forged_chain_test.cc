// A forged user chain and the next links a server might send on it, checked
// end to end by the shared link checks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/client_exception.h"
#include "raradiver/v1/user_links.pb.h"
#include "sigchain/inner_link_hash.h"
#include "sigchain/link_hash.h"
#include "sigchain/link_signatures.h"
#include "sigchain/outer_link_check.h"
#include "sigchain/outer_link_fill.h"
#include "support/forged_user_chain.h"
#include "support/test_chain_state.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;

class ForgedChainTest : public ::testing::Test {
 protected:
  ForgedLink Next(const ForgeSwitches& switches = {}, int64_t type = 9) {
    return ForgeNextRename(chain_, switches, type);
  }

  // The shared checks of a user-chain append, in their order.
  void Append(const v1::LinkGeneric& link) {
    const auto inner_hash =
        sigchain_utils::hash_inner_link(link.outer().type().enum_value(), link.inner());
    const v1::OuterLink filled = sigchain_utils::fill_omitted_fields(
        state_, link.outer(), inner_hash, link.link_signatures().sigs_size() > 0);
    sigchain_utils::check_outer_link(filled, inner_hash, LinkType::USER_DEVICE_RENAME,
                                     ChainType::USER, state_.TailLinkHash(), state_.GetSeqno() + 1,
                                     LinkType::USER_ROOT);
    sigchain_utils::check_all_sigs(filled, LinkType::USER_DEVICE_RENAME, link.link_signatures(),
                                   ctx_for_, {{2, chain_.first_device.kid}},
                                   static_cast<InternalErrorExtendedCode>(138));
    state_.update_state_generic(filled, &link.link_signatures());
  }

  ForgedUserChain chain_ = MakeForgedUserChain();
  TestState state_{ChainType::USER, LinkType::USER_ROOT, chain_.forge.State()};
  const std::string label_ = kForgedChainLabel;
  sigchain_utils::SigContextFor ctx_for_ = [this](int64_t, const LinkType&) -> const std::string& {
    return label_;
  };
};

TEST_F(ForgedChainTest, ServedLinkWithOmittedFieldsAppends) {
  ForgeSwitches switches;
  switches.omit_seqno = switches.omit_chain_type = switches.omit_prev = switches.omit_body = true;
  const ForgedLink link = Next(switches);
  EXPECT_EQ(sigchain_utils::get_link_hash(state_, link.link).hash(), link.link_hash);
  Append(link.link);
  EXPECT_EQ(state_.TailLinkHash().hash(), link.link_hash);
  EXPECT_EQ(state_.GetSeqno(), 3u);
}

TEST_F(ForgedChainTest, FaultyLinksAreRefusedAndChangeNothing) {
  const std::string before = state_.Serialize();
  const std::map<std::string, ForgeSwitches> kFaults = [] {
    std::map<std::string, ForgeSwitches> faults;
    faults["body"].tamper_body = true;
    faults["prev"].tamper_prev = true;
    faults["seqno"].tamper_seqno = true;
    faults["inner"].tamper_inner = true;
    faults["label"].wrong_label = "Jexobase-2-SharedClient-Sig-DeviceRenameExisting";
    faults["duplicate"].duplicate_sig = true;
    faults["missing"].missing_sig = true;
    faults["short"].short_sig = true;
    return faults;
  }();
  for (const auto& [name, switches] : kFaults) {
    EXPECT_THROW(Append(Next(switches).link), ClientException) << name;
    EXPECT_EQ(state_.Serialize(), before) << name;
  }
}

}  // namespace
}  // namespace jexobase::testing
