#include <cstdint>
#include <memory>
#include <string>

#include "api/user_keys_at_seqno.h"
#include "client/sigchains.pb.h"
#include "core/context.h"
#include "core/proto_serialize.h"
#include "core/trace_logger.h"
#include "email/jxmail.h"
#include "email/jxmail_tasks.h"
#include "keymaterial/email/email_x25519_public_key.h"
#include "runtime/common_tasks.h"
#include "runtime/manager.h"

namespace jexobase::jxmail {
namespace {

UserKeysAtSeqno keysFromInbox(client::UserKeysAtSeqno const& message) {
  UserKeysAtSeqno keys;
  keys.entity_id = EncodeForExternal(message.entity_id());
  keys.seqno = message.seqno().seqno();
  for (auto const& key : message.public_keys()) {
    keys.public_keys.push_back(EmailX25519PublicKey(key).serialize());
  }
  return keys;
}

// The inbox's context may come from any application; the notice goes to
// the e-mail host.
std::shared_ptr<Context> emailCtx(std::shared_ptr<Context> const& ctx) {
  std::shared_ptr<Context> clone = ctx->Clone();
  clone->SetSrcApp(Context::JB_JXMAIL);
  return clone;
}

std::string seqnoText(std::uint64_t seqno) { return "seqno=" + std::to_string(seqno); }

}  // namespace

// Both notices run on the inbox's thread while it holds its lock: they only
// read the readiness flags and hand a task to the Manager, which runs it at
// once when that thread is the host's main thread.
void Jxmail::OnSigchainInboxNewPUK(std::shared_ptr<Context> const& ctx,
                                   client::UserKeysAtSeqno const& keys) {
  if (!isInitedAndAuthed()) return;
  TraceLogger const trace(ctx, seqnoText(keys.seqno().seqno()), this, __func__, __LINE__);
  GetManager()->EmplaceOrRunTask<NotifyUserKeysTask>(emailCtx(ctx), keys.email(),
                                                     keysFromInbox(keys));
}

void Jxmail::OnSigchainInboxDeviceApproved(std::shared_ptr<Context> const& ctx, std::uint64_t seqno,
                                           bool /*by_backup_key*/) {
  if (!isInitedAndAuthed()) return;
  TraceLogger const trace(ctx, seqnoText(seqno), this, __func__, __LINE__);
  GetManager()->EmplaceOrRunTask<NotifyDeviceApprovedTask>(emailCtx(ctx));
}

}  // namespace jexobase::jxmail
