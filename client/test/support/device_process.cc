#include "support/device_process.h"

#include <algorithm>
#include <memory>

#include "core/context.h"
#include "runtime/db/user_db.h"
#include "runtime/manager.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/user_sigchain_state.h"
#include "support/fake_chain_storage.h"
#include "support/post_user_root.h"
#include "support/proto_user_id.h"

namespace jexobase::testing {

std::vector<uint32_t> SeededGenerations(const User& user) {
  std::vector<uint32_t> generations;
  for (const PUK& puk : user.GetAccessiblePUKs()) {
    generations.push_back(puk.Generation().generation());
  }
  std::sort(generations.begin(), generations.end());
  return generations;
}

DeviceIdentity MakeDeviceIdentity(const std::string& uid, char id_byte, const std::string& dir) {
  return DeviceIdentity{uid, JBDeviceID(std::string(16, id_byte)), DeviceKey::KeyGen(), dir};
}

DeviceProcess::DeviceProcess(FakeKeyServer& server, const DeviceIdentity& identity)
    : user_(identity.uid), env_(user_, server, identity.key), ctx_(env_.WorkerCtx()), pump_([this] {
        user_.manager.ExecuteQueue(Context::NewMainThreadContext(Context::JB_SERVICE), false);
      }) {
  user_.OpenDatabaseFile(identity.dir, identity.key);
  database_file_ = db::UserDBFilepath(user_.gctx.UserDBLocationIn(identity.dir));
  user_.gctx.setJBDeviceID(identity.id);
  user_.gctx.setSigchainInbox(std::make_unique<LocalSigchainInbox>(&user_.gctx));
  auto loader = std::make_unique<TestableUserLoader>(&user_.gctx);
  loader_ = loader.get();
  user_.gctx.setUserLoader(std::move(loader));
  user_.gctx.RegisterOnLogoutAndDeprovisionHandler("device process", [this] { ++logouts_; });
}

std::shared_ptr<const User> DeviceProcess::LoadOwn() {
  return LoadOwn(LoadUserArg(user_.gctx.GetUID()).SetForceLatest());
}

std::shared_ptr<const User> DeviceProcess::LoadOwn(const LoadUserArg& arg) {
  return loader_->LoadUser(ctx_, arg);
}

std::vector<uint64_t> DeviceProcess::InboxItemSeqnos() {
  const client::SigchainInbox stored = inbox().GetInbox(ctx_);
  std::vector<uint64_t> seqnos;
  for (const client::SigchainInboxItem& item : stored.identity_change_inbox()) {
    seqnos.push_back(item.seqno().seqno());
  }
  return seqnos;
}

User DeviceProcess::Unrooted() {
  return User(&user_.gctx, std::make_unique<user_sigchain::State>(Uid(user_.gctx.GetUID()), true));
}

void DeviceProcess::PostRoot(FakeChainStorage& store, const std::string& name) {
  PostUserRoot(store, user_.gctx, ctx_, name);
}

}  // namespace jexobase::testing
