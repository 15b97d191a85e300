// A user chain made from its root link: the new state holds the root's
// device and first per-user key, or the root's refusal passes on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/client_exception.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/proto_user_id.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using ::testing::HasSubstr;
using testing_util::ThrowsInternalError;

std::unique_ptr<user_sigchain::State> InitFrom(const std::string& uid, const ForgedLink& root) {
  const v1::LinkGeneric& link = root.link;
  v1::InnerLinkUserRoot inner;
  EXPECT_TRUE(inner.ParseFromString(link.inner()));
  return user_sigchain::init(
      Uid(uid), true, link.outer(), inner, link.link_signatures(),
      link.preimages().has_device() ? &link.preimages().device() : nullptr,
      link.preimages().email_details(),
      link.preimages().has_account_member() ? &link.preimages().account_member() : nullptr,
      link.untrusted_ctime(), std::nullopt);
}

TEST(UserSigchainInit, MakesTheStateOfARootLink) {
  UserChainForger forger("alice");
  const ForgeDevice first = MakeForgeDevice(0x61);
  const ForgedLink root = forger.Forge(forger.Root(first, ForgePerUserKey(1)));
  const std::unique_ptr<user_sigchain::State> state = InitFrom("alice", root);

  EXPECT_EQ(state->GetSeqno(), 1u);
  EXPECT_TRUE(state->IsOwnChain());
  ASSERT_EQ(state->GetDevices().size(), 1u);
  EXPECT_EQ(state->latest_device().approved_by().seqno(), 1u);
  EXPECT_EQ(state->GetApprovalClassCount(), 1u);
  EXPECT_EQ(state->GetNumPUKs(), 1);
  EXPECT_EQ(state->get_email(), "user@example.com");
}

TEST(UserSigchainInit, TheRootsRefusalPassesOn) {
  UserChainForger forger("alice");
  const ForgedLink root = forger.Forge(forger.Root(MakeForgeDevice(0x61), ForgePerUserKey(1)));
  EXPECT_THAT([&] { InitFrom("bob", root); },
              ThrowsInternalError<ClientException>(20004, 137, HasSubstr("append_root: ")));
}

}  // namespace
}  // namespace jexobase::testing
