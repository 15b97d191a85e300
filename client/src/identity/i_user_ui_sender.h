#pragma once

#include <memory>
#include <string>

namespace jexobase {

class Context;
class MeetingParticipant;
class ParticipantInfoUserIdentity;

namespace identity {

// Receives the identity the meeting identities manager found for a keyed
// participant. Called from the manager's worker and job threads, several at
// a time; must not throw.
class IUserUISender {
 public:
  virtual ~IUserUISender() = default;
  // `reason` is empty unless the verification failed; then it is the
  // failure's printed error.
  virtual void SendUserIdentity(const std::shared_ptr<Context>& ctx,
                                const MeetingParticipant& participant,
                                const ParticipantInfoUserIdentity& identity,
                                const std::string& reason) = 0;
};

}  // namespace identity
}  // namespace jexobase
