#pragma once

// What the append operations of the user chain share: their first checks,
// their refusals, the guard that keeps a refused link from leaving part of
// its writes behind, and the making of a new device's entry.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/client_exception.h"
#include "core/link_type.h"
#include "raradiver/v1/outer_link.pb.h"
#include "raradiver/v1/types.pb.h"
#include "raradiver/v1/user_links.pb.h"
#include "sigchain/link_signatures.h"
#include "sigchain/link_write_journal.h"
#include "sigchain/outer_link_check.h"
#include "sigchain/outer_link_fill.h"
#include "sigchain/user_chain_error_codes.h"
#include "sigchain/user_link_sig_context.h"
#include "sigchain/user_sigchain_state.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::user_sigchain {

// A link that breaks a rule of the user chain: ClientException 20004/137
// whose message is the operation's name, ": " and the text.
[[noreturn]] inline void refuse_link(const std::string& operation, const std::string& text) {
  throw ClientException(20004, operation + ": " + text, kChainRuleBroken);
}

// Hashes the inner link, fills and checks the outer link, verifies the
// `required` signatures (none at all when `required` is null: the unsigned
// links) and checks the inner link's base. Returns the filled outer link.
template <typename Inner>
raradiver::v1::OuterLink check_link_prologue(const State& state,
                                             const raradiver::v1::OuterLink& outer,
                                             const Inner& inner, LinkType type,
                                             const raradiver::v1::LinkSignatures& sigs,
                                             const std::map<long, raradiver::v1::KID>* required) {
  const std::array<uint8_t, 32> inner_hash = WoofDigest(inner);
  const bool signed_link = required != nullptr && sigs.sigs_size() > 0;
  const raradiver::v1::OuterLink filled =
      sigchain_utils::fill_omitted_fields(state, outer, inner_hash, signed_link);
  sigchain_utils::check_outer_link(filled, inner_hash, type, state.GetChainType(),
                                   state.TailLinkHash(), state.GetSeqno() + 1,
                                   state.GetRootLinkType());
  if (required != nullptr) {
    sigchain_utils::check_all_sigs(filled, type, sigs, get_context_string, *required,
                                   kSignatureFailure);
  }
  state.check_inner_link_base_unsigned(inner.base(), type);
  return filled;
}

// Runs `writes`, which are given the link's journal; when they throw, the
// journal puts the state and its index back as they were before the error
// passes on.
template <typename Writes>
void write_all_or_nothing(client::UserChainState& message, UserChainIndex& index, Writes&& writes) {
  LinkWriteJournal journal(message, index);
  try {
    std::forward<Writes>(writes)(journal);
  } catch (...) {
    journal.Undo();
    throw;
  }
}

// The entry of a device that `seqno` adds with `key_bag`: active, key
// version 1, added at `time`. Its name comes from the preimage; without one
// the chain's missing-device-name flag is set. The name's version is
// recorded in the journal's state.
client::UserSigchainDeviceEntry new_device_entry(LinkWriteJournal& writes,
                                                 const raradiver::v1::Seqno& seqno,
                                                 const raradiver::v1::DeviceID& device_id,
                                                 const raradiver::v1::KeyBag& key_bag,
                                                 const raradiver::v1::DeviceType& device_type,
                                                 const raradiver::v1::DeviceNamePreimage* name,
                                                 const raradiver::v1::UTCTime& time);

}  // namespace jexobase::user_sigchain
