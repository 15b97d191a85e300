#pragma once

// What a caller allows when a participant's contact history is worked out:
// whether the chain may be consulted, whether the key server may be asked,
// and the meeting's identity-sharing token.

#include "api/participant_info_user.h"
#include "client/meeting.pb.h"
#include "sigchain/load_user_arg.h"

namespace jexobase::contacts {

// Each setter changes the argument it is called on and returns a copy of
// the whole changed argument, so a second setter chained onto the first
// changes the copy.
class LoadContactHistoryArg {
 public:
  // Consults the chain, fetching the latest one from the key server.
  explicit LoadContactHistoryArg(const ParticipantInfoUser& participant);

  // true: any cached chain is good enough and the key server is never asked
  // (two days' freshness, stale accepted); false: every load fetches.
  LoadContactHistoryArg SetNoNetwork(bool no_network);
  // true: answer from the contact store only.
  LoadContactHistoryArg SetNoSigchain(bool no_sigchain);
  // The chain is fetched with the meeting's token.
  LoadContactHistoryArg SetMeetingIST(const client::IdentitySharingToken& token);

  bool NoSigchain() const { return no_sigchain_; }
  LoadUserArg GetLoadUserArg() const { return load_user_arg_; }

 private:
  bool no_sigchain_ = false;
  LoadUserArg load_user_arg_;
};

}  // namespace jexobase::contacts
