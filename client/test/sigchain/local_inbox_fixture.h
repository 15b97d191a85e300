#pragma once

// Alice's service-side inbox on this device (the second of her chain), in a
// run of the library that a fixture can end and start again on the same
// database file, fed the links of her chain through the verifier: shared by
// the inbox tests and the writer of the inbox-record fuzz seeds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/db_test_support.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/user.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_sigchain_state.h"
#include "support/call_log.h"
#include "support/forged_user_chain.h"
#include "support/logged_messages.h"
#include "support/proto_user_id.h"
#include "support/recording_inbox_handler.h"
#include "support/stored_inbox_record.h"
#include "support/test_user_context.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

inline constexpr const char* kUid = "alice";

inline DeviceKey KeyOf(const ForgeDevice& device) {
  return DeviceKey(device.signing.pair, Curve25519KeyPair::KeyGen());
}

// One run of the library for alice on this device (the second device of
// the chain): a per-user context on the test's database file, with a local
// inbox installed.
struct Process {
  Process(const std::string& dir, const DeviceKey& db_key, const ForgeDevice& self) : user(kUid) {
    user.OpenDatabaseFile(dir, db_key);
    user.gctx.setJBDeviceID(JBDeviceID(self.id));
    user.ctx->SetDeviceKey(KeyOf(self));
    user.gctx.setSigchainInbox(std::make_unique<LocalSigchainInbox>(&user.gctx));
  }
  SigchainInbox& inbox() { return *user.gctx.GetSigchainInbox(); }

  TestUserContext user;
  CallLog calls;
  RecordingInboxHandler service{&calls, sigchain_inbox::HandlerType::SERVICE};
  RecordingInboxHandler jxmail{&calls, sigchain_inbox::HandlerType::JXMAIL};
};

class LocalInboxFixture {
 protected:
  LocalInboxFixture() { Restart(); }

  // Ends the running process without any further save and starts another
  // on the same file.
  void Restart() {
    process_.reset();
    process_ = std::make_unique<Process>(dir_.str(), db_key_, second_);
  }

  const std::shared_ptr<Context>& ctx() { return process_->user.ctx; }
  SigchainInbox& inbox() { return process_->inbox(); }
  CallLog& calls() { return process_->calls; }

  // Verifies the link through the builder, which shows it to the inbox.
  void Feed(user_sigchain::State& state, const ForgedLink& link) {
    user_builder::Builder::VerifyAndAppendLink(ctx(), &process_->user.gctx, state, link.link,
                                               std::nullopt);
  }
  template <typename Inner>
  ForgedLink Append(const UserLinkDraft<Inner>& draft) {
    const ForgedLink link = forger_.Forge(draft);
    Feed(state_, link);
    forger_.forge().Accept(link);
    links_.push_back(link);
    return link;
  }
  // Root by the first device; this device adds itself with a new key; the
  // first device approves it.
  void RootSelfAddApprove() {
    Append(forger_.Root(first_, ForgePerUserKey(1)));
    Append(forger_.DeviceAdd(second_, ForgePerUserKey(2), "phone"));
    Append(forger_.Approve(first_));
  }

  std::unique_ptr<User> MakeUser() const {
    return std::make_unique<User>(&process_->user.gctx, state_.Clone());
  }
  client::UserKeysAtSeqno KeysOf(const user_sigchain::State& state) const {
    return User(&process_->user.gctx, state.Clone()).ToUserKeysAtSeqno();
  }

  // The bytes of the keys the last OnSigchainInboxNewPUK was told.
  std::string LastKeysTold() {
    return calls()
        .Last("Handler::OnSigchainInboxNewPUK")
        ->As<client::UserKeysAtSeqno>()
        .SerializeAsString();
  }

  std::string RowKey() const { return "si_" + std::string(kUid) + "-" + second_.id; }
  std::optional<std::string> Row() { return ReadInboxRecord(&process_->user.gctx, ctx()); }
  void WriteRow(const std::string& bytes) { WriteInboxRecord(&process_->user.gctx, ctx(), bytes); }
  void DeleteRow() { localstorage::Permanent(&process_->user.gctx).Delete(ctx(), RowKey()); }
  std::vector<std::string> Logged(const std::string& function) const {
    return LoggedMessages(process_->user.logger, "LSIS", function);
  }

  TempDir dir_;
  DeviceKey db_key_ = DeviceKey::KeyGen();
  UserChainForger forger_{kUid};
  user_sigchain::State state_{Uid(kUid), true};
  std::vector<ForgedLink> links_;
  ForgeDevice first_ = MakeForgeDevice(0x11);
  ForgeDevice second_ = MakeForgeDevice(0x12);
  ForgeDevice third_ = MakeForgeDevice(0x13);
  std::unique_ptr<Process> process_;
};

}  // namespace jexobase::testing
