#pragma once

#include <memory>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "client/identity_announcement.pb.h"
#include "core/labeling_logger.h"
#include "meeting/pkp.h"
#include "meeting/pkp_verify_mode.h"
#include "runtime/contextified.h"

namespace jexobase {

class Context;
class GlobalContext;

// Checks a participant key pack of one meeting before anything of it is
// trusted: its hash, the participant it claims, the key server's binding of
// its device key to that participant's seat in this meeting, the
// announcements signed with that device key, and its annex. A failure is
// thrown; once the key server's keys are known it is also queued as
// telemetry.
class ParticipantKeyPackVerifier : public Contextified, public LabelingLogger {
 public:
  ParticipantKeyPackVerifier(GlobalContext* gctx, const MeetingDesc& meeting);

  // The record of `key_pack`, verified against `expected_hash` and, when
  // given, `check_mp`. Throws the failing check's exception unchanged.
  PKP verifyParticipantKeyPack(const std::shared_ptr<Context>& ctx,
                               const client::ParticipantKeyPackP2& key_pack,
                               const PKP::Hash& expected_hash, const MeetingParticipant* check_mp,
                               PKPVerifyMode mode) const;

 private:
  PKP verifyParticipantKeyPackInner(const std::shared_ptr<Context>& ctx,
                                    const client::ParticipantKeyPackP2& key_pack,
                                    const PKP::Hash& expected_hash,
                                    const MeetingParticipant* check_mp, PKPVerifyMode mode) const;
  SigningKeyVerifyingOnly verifyAndGetDeviceKey(const std::shared_ptr<Context>& ctx,
                                                const MeetingParticipant& mp,
                                                const client::DeviceKeyAnnouncement& announcement,
                                                PKPVerifyMode mode) const;
  void verifyEncryptionKeySignature(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& mp,
      const SigningKeyVerifyingOnly& device_key,
      const jexobox::encryption::asymmetric::PublicKey& encryption_key,
      const client::EncryptionKeyAnnouncement& announcement) const;
  void verifyIdentitySignature(const std::shared_ptr<Context>& ctx,
                               const client::ParticipantKeyPackP2& key_pack,
                               const SigningKeyVerifyingOnly& device_key) const;
  // Called while the verification's exception is being handled.
  void reportFailure(const std::shared_ptr<Context>& ctx,
                     const client::ParticipantKeyPackP2& key_pack) const;

  const MeetingDesc meeting_;
};

}  // namespace jexobase
