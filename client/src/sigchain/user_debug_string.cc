// A user as one block of log text.

#include <string>

#include "core/enum_names.h"
#include "core/hex.h"
#include "core/time_format.h"
#include "runtime/global_context.h"
#include "sigchain/parse_stored_types.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "zududur/cpp/device_type_names.h"

namespace jexobase {
namespace {

// The lower-case hex of at most the first `count` bytes.
std::string hexPrefix(const std::string& bytes, size_t count) {
  // `substr` stops at the end, so a shorter value is shown whole; 5 bytes give 10 hex digits.
  return hexEncodeUnchecked(bytes.substr(0, count));
}

}  // namespace

std::string User::ToDebugString(const std::shared_ptr<Context>& ctx) const {
  std::string out = "Sigchain with seqno " + std::to_string(GetSeqno()) + ", tail [" +
                    hexPrefix(TailLinkHash().hash(), 5) + "]\n";
  out += "uid: " + GetUserID() + " email: [" + Email() + "] adn: [" + Adn() + "]\n";
  out += std::to_string(state_->GetDevices().size()) + " device(s):";
  for (const auto& [seqno, entry] : state_->GetDevices()) {
    // The line break leads each device, so a user with none still gets a clean "0 device(s):"
    // line.
    out += "\n";
    if (!entry.active()) out += "INACTIVE ";
    // The approval class is asked of the state, not read from the entry, because an entry may not
    // yet record a lowering made by a later approval.
    out += "Device[" + hexPrefix(entry.device_id().device_id(), 12) + "], name: [" +
           entry.name().name() + "], type: [" +
           to_string(parse_device_type(entry.device_type().enum_value())) + "], added: [" +
           fmtTime(entry.added_at().timestamp().time()) + "], rotated: [" +
           fmtTime(entry.rotated_at().timestamp().time()) + "], approval_class: [" +
           std::to_string(state_->approval_class(entry)) + "], stable? " +
           to_string(state_->is_stable(entry));
  }
  // Appended apart: GCC 12 at -O3 warns (-Wrestrict) on "\n" + a temporary.
  out += "\n";
  out += std::to_string(state_->GetNumPUKs()) + " PUK(s):";
  for (const PUKPublicHalf& puk : state_->GetPUKs()) {
    // Encoded whole and cut afterwards: 10 digits stand for the first 5 bytes, the same length as
    // the tail hash above.
    const std::string key = hexEncodeUnchecked(puk.EncryptionKey());
    out += "\nPUK seqno: [" + std::to_string(puk.GetSeqno()) + "], pub enc: [" + key.substr(0, 10) +
           "]";
  }
  out += "\nHas backup key: " + to_string(HasBackupKey());
  out += "\nLockdown mode enabled: " + to_string(state_->IsLockdownEnabled());
  // The inbox belongs to the user this client runs as, so it is printed for that user alone; it
  // may not exist yet, which is printed instead of dereferencing null.
  if (Self()) {
    SigchainInbox* const inbox = GCtx()->FindSigchainInbox();
    out += inbox != nullptr ? inbox->ToDebugString(ctx) : "\nSelf, but no inbox";
  }
  return out;
}

}  // namespace jexobase
