/*
 * Maps what a caller permits onto the LoadUserArg kept inside, which describes the chain load.
 */
#include "contacts/load_contact_history_arg.h"

namespace jexobase::contacts {

LoadContactHistoryArg::LoadContactHistoryArg(const ParticipantInfoUser& participant)
    : load_user_arg_(participant) {
  SetNoNetwork(false);
}

LoadContactHistoryArg LoadContactHistoryArg::SetNoNetwork(bool no_network) {
  load_user_arg_.SetNoNetwork(no_network);
  // Staleness follows the same flag, so turning the network back on also withdraws the permission
  // for stale chains.
  load_user_arg_.SetStaleOK(no_network);
  if (no_network) {
    load_user_arg_.SetFreshness(LoadUserArg::kDefaultFreshnessMs);
  } else {
    load_user_arg_.SetForceLatest();
  }
  return *this;
}

LoadContactHistoryArg LoadContactHistoryArg::SetNoSigchain(bool no_sigchain) {
  no_sigchain_ = no_sigchain;
  return *this;
}

LoadContactHistoryArg LoadContactHistoryArg::SetMeetingIST(
    const client::IdentitySharingToken& token) {
  load_user_arg_.SetMeetingIST(token);
  return *this;
}

}  // namespace jexobase::contacts
