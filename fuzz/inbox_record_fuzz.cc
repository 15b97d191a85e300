// A stored signature-chain inbox record as a database file might hold it,
// loaded by the service-side inbox storage, which then observes the links of
// a valid chain of its own user, flushes to registered handlers, dismisses
// and builds the identity changes. Each operation may refuse with an
// exception; none may crash, and the record written back must read again.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/sigchains.pb.h"
#include "core/context.h"
#include "core/logger.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/global_context.h"
#include "runtime/localstorage/kv_store_key_prefixes.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/user.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_sigchain_state.h"
#include "support/call_log.h"
#include "support/forged_user_chain.h"
#include "support/recording_inbox_handler.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/device_key.h"

namespace {

using namespace jexobase;

class SilentLogger : public ILogger {
 public:
  void Log(const std::shared_ptr<Context>&, const std::string&, const LogLevel&) override {}
};

template <typename Operation>
void attempt(Operation operation) {
  try {
    operation();
  } catch (const std::exception&) {
  }
}

// The forged chain and the state after each of its links, made once: the
// links are signed, which is slow.
struct Chain {
  testing::ForgedValidUserChain forged = testing::MakeForgedValidUserChain();
  std::vector<user_sigchain::State> states;
  DeviceKey own_key{forged.second.signing.pair, Curve25519KeyPair::KeyGen()};

  Chain() {
    raradiver::v1::UserID uid;
    uid.set_uid(forged.forger.uid());
    user_sigchain::State state(uid, true);
    for (const testing::ForgedLink& link : forged.links) {
      user_builder::Builder::append_link_internal(state, link.link);
      states.push_back(state);
    }
  }
};

// One user's context on an in-memory database.
struct OwnUser {
  SilentLogger logger;
  GlobalContext gctx;
  explicit OwnUser(const Chain& chain) {
    gctx.SetLog(&logger);
    gctx.setUID(UserID(chain.forged.forger.uid()));
    gctx.setJBDeviceID(JBDeviceID(chain.forged.second.id));
    const DeviceKeyProvider provider(chain.own_key);
    gctx.setDB(&provider, "");
  }
};

// What every input shares, made once: the context, its table, the user at
// the chain's tail and the record's key. Each input replaces the record and
// builds a fresh inbox over it, which it drops again before it ends, so
// that the next input starts from the same state.
struct Env {
  OwnUser own;
  const localstorage::Permanent table;
  const User user;
  const std::string key;

  explicit Env(const Chain& chain)
      : own(chain),
        table(&own.gctx),
        user(&own.gctx, chain.states.back().Clone()),
        key(SigchainInboxKeyPrefix + chain.forged.forger.uid() + "-" + chain.forged.second.id) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Chain chain;
  static Env env(chain);
  GlobalContext& gctx = env.own.gctx;
  const std::shared_ptr<Context> worker = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  const std::shared_ptr<Context> main = Context::NewMainThreadContext(Context::JB_SERVICE);
  worker->SetDeviceKey(chain.own_key);

  const std::vector<uint8_t> record(data, data + size);
  env.table.Set(worker, env.key, record);

  gctx.setSigchainInbox(std::make_unique<LocalSigchainInbox>(&gctx));
  SigchainInbox& inbox = *gctx.GetSigchainInbox();
  testing::CallLog calls;
  testing::RecordingInboxHandler service(&calls, sigchain_inbox::HandlerType::SERVICE);
  testing::RecordingInboxHandler jxmail(&calls, sigchain_inbox::HandlerType::JXMAIL);

  attempt([&] { inbox.RegisterHandler(worker, &service); });
  for (size_t i = 0; i < chain.states.size(); ++i) {
    attempt([&] { inbox.ObserveLink(worker, chain.forged.links[i].link, chain.states[i]); });
  }
  attempt([&] { inbox.FlushNotifications(worker, env.user); });
  attempt([&] { inbox.RegisterHandler(worker, &jxmail); });
  attempt([&] { inbox.ToIdentityChanges(worker, env.user); });
  attempt([&] { inbox.ToDebugString(worker); });

  client::SigchainInbox seen;
  attempt([&] { seen = inbox.GetInbox(worker); });
  std::vector<uint64_t> dismissals = {0, 1, seen.max_seqno_seen().seqno(),
                                      std::numeric_limits<uint64_t>::max()};
  for (const client::SigchainInboxItem& item : seen.identity_change_inbox()) {
    dismissals.push_back(item.seqno().seqno());
  }
  for (const uint64_t seqno : dismissals) attempt([&] { inbox.Dismiss(worker, seqno); });
  const std::optional<client::EscrowInboxState> escrow =
      seen.has_escrow_inbox() ? std::optional(seen.escrow_inbox()) : std::nullopt;
  attempt([&] { inbox.ObserveEscrowAdmin(worker, std::nullopt); });
  attempt([&] { inbox.ObserveEscrowAdmin(worker, escrow); });
  attempt([&] { inbox.FlushNotifications(worker, env.user); });
  attempt([&] { inbox.ToIdentityChanges(worker, env.user); });
  attempt([&] { inbox.DeregisterHandler(main, &jxmail); });
  attempt([&] { inbox.Shutdown(main); });

  // Whatever was written back is a record the next start reads.
  std::vector<uint8_t> stored;
  if (env.table.Get(worker, env.key, &stored) && stored != record) {
    client::SigchainInbox reread;
    if (!reread.ParseFromArray(stored.data(), static_cast<int>(stored.size()))) __builtin_trap();
  }
  gctx.setSigchainInbox(nullptr);
  return 0;
}
