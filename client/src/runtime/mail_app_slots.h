#pragma once

#include <optional>

#include "core/context.h"
#include "core/host_gate.h"
#include "runtime/app_slot.h"

namespace jexobase {

namespace jxmail {
class IJxmailApp;
}  // namespace jxmail
namespace voicemail {
class IVoicemailApp;
}  // namespace voicemail

// The e-mail and voicemail app slots of a queue, shared with what else
// carries their holders' host calls (the web layer), which may outlive the
// queue.
struct MailAppSlots {
  explicit MailAppSlots(jxmail::IJxmailApp* jxmail_app = nullptr) : jxmail(jxmail_app) {}

  // For a host call made for an object of `src_app` other than into its app
  // (a web request): the pass of its holder's gate, for as long as the call
  // runs, so that the object's Uninit and destroy wait for it; none for an
  // application that holds no slot, or a slot set for good. Once that gate
  // is closed, or no object holds the slot, the object has let go of the
  // host: ThrowHostCutOff throws.
  std::optional<HostGate::Pass> EnterHolderOf(Context::SourceApplication src_app) const;

  AppSlot<jxmail::IJxmailApp> jxmail;
  AppSlot<voicemail::IVoicemailApp> voicemail;
};

}  // namespace jexobase
