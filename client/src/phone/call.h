#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/labeling_logger.h"
#include "phone/call_end.h"
#include "phone/call_steps.h"
#include "phone/participant.h"
#include "phone/phone.pb.h"
#include "runtime/contextified.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/signing_key_verifying_only.h"

namespace jexobase {

class Context;
class GlobalContext;

namespace phone {

// The end-to-end key agreement of one two-party phone call. Each side sends
// the other its participant key pack (PKP); the call verifies the partner's,
// acknowledges it, and once both packs are present, the partner's is
// verified and the partner has acknowledged the own one, derives the two call
// keys and hands them to the host, once for each key the partner announces.
// Everything the call hands to the host is a
// task emplaced or run on the user's Manager: on a main-thread context it
// reaches the host inside the call that caused it, and the host may end the
// call from there: the runner holds each call shared while one of its
// methods runs, and once the call is ended nothing more of it reaches the
// host. Its state changes only inside its steps (InTurn), one at a time
// whichever host thread asks; the security code reads the partner's pack
// beside them, under the pack's own lock.
class Call : public Contextified, public LabelingLogger {
 public:
  // Key packs that the participants already carry are kept. A fresh
  // ephemeral key pair is made for the call.
  Call(GlobalContext* gctx, Participant me, Participant partner, std::string session_id,
       bool is_caller);
  // Both participants with their packs, the session id, the caller flag and
  // the same ephemeral key; both flags start false. The key-pack poster
  // works on such a copy: it is the same call, and ends with it.
  Call(const Call& other);
  Call& operator=(const Call&) = delete;
  ~Call() override;

  // Runs `step` (a method below but the security code, and what the runner
  // does around it) after every step of this call asked before it, never
  // beside one; it may run later on another thread (CallSteps).
  void InTurn(std::function<void()> step);
  // A partner PKP that reached the runner before the call was started.
  void HandleQueuedPKP(const std::shared_ptr<Context>& ctx, const ::phone::ParticipantKeyPack& pkp);
  void OnRecvUserMessage(const std::shared_ptr<Context>& ctx,
                         const ::phone::SendUserMessagePayload& payload);
  // The outcome of posting the own PKP.
  void OnSendPKPResult(const std::shared_ptr<Context>& ctx,
                       const ErrorOrResult<::phone::ParticipantKeyPack, ErrorDesc>& result);
  // 40 decimal digits, equal on both sides; needs the partner's PKP only.
  std::string GetCallerSecurityCode(const std::shared_ptr<Context>& ctx);
  // The host ended the call: a method still running (the one whose callback
  // ended it), its copies and its tasks on their way hand the host nothing
  // more.
  void End();
  bool Ended() const;
  // What tells this call's tasks that it has ended.
  const std::shared_ptr<CallEnd>& end() const;
  // A failure of the call's handling, as the call's error to the host;
  // nothing once ended. From any thread.
  void ReportError(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) const;

  Participant get_me() const;
  Participant get_partner() const;
  std::string get_session_id() const;
  bool is_caller() const;
  const ICurve25519PublicKeyGetter& get_ephemeral_encryption_key_view() const;

 private:
  bool pkps_ready() const;
  bool ready_for_crypt(const std::shared_ptr<Context>& ctx) const;
  void handlePKPMessage(const std::shared_ptr<Context>& ctx,
                        const ::phone::ParticipantKeyPack& pkp);
  void handleAckPKPMessage(const std::shared_ptr<Context>& ctx,
                           const ::phone::AckParticipantKeyPack& ack);
  void verifyPartnerPKP(const std::shared_ptr<Context>& ctx,
                        const ::phone::ParticipantKeyPack& pkp);
  // The partner's device signing key, once the key server's binding of it to
  // this call's partner and session verifies.
  SigningKeyVerifyingOnly verifyPartnerPKPDevice(
      const std::shared_ptr<Context>& ctx,
      const ::phone::DeviceKeyAnnouncement& announcement) const;
  void verifyPartnerPKPEncryption(const std::shared_ptr<Context>& ctx,
                                  const SigningKeyVerifyingOnly& device_key,
                                  const ::phone::EncryptionKeyAnnouncement& announcement) const;
  void checkAndMaybeGenerateCallKey(const std::shared_ptr<Context>& ctx);
  // Every task the call hands the host goes through here; none once ended,
  // also when the end comes while the task is queued.
  template <typename Task, typename... Args>
  void toHost(const std::shared_ptr<Context>& ctx, Args&&... args) const;

  Participant me_;
  // Steps read it freely, for they never run beside one another; its pack
  // is replaced, and read beside the steps, under partner_mutex_.
  Participant partner_;
  mutable std::mutex partner_mutex_;
  Curve25519KeyPair ephemeral_encryption_key_;
  std::string session_id_;
  bool is_caller_;
  bool has_partner_acked_pkp_ = false;
  bool has_verified_partner_pkp_ = false;
  // The partner's key the call keys handed to the host were made with: a
  // key check that would make the same keys again (a repeated or late
  // acknowledgement, pack or post) hands the host nothing; a partner's new
  // key makes new keys, and those go.
  std::optional<jexobox::encryption::asymmetric::PublicKey> keys_handed_for_;
  std::shared_ptr<CallEnd> end_ = std::make_shared<CallEnd>();
  CallSteps steps_;
};

}  // namespace phone
}  // namespace jexobase
