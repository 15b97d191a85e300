#pragma once

#include <memory>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "client/identity_announcement.pb.h"
#include "core/labeling_logger.h"
#include "identity/cached_idp_attestation_types.h"
#include "meeting/sign_key_for_meeting_response.h"
#include "raradiver/v1/types.pb.h"
#include "runtime/async_value.h"
#include "runtime/contextified.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {

class Context;
class ErrorDesc;
class GlobalContext;
class IJexoMeetingApp;
class IMeetingValueSetter;
class MeetingKeyChallenger;
class ParticipantKeyPacks;
class WorkerThread;

// Publishes the own participant's key pack for one meeting: the device key,
// certified for this seat by the key server; the X25519 key to which the
// leader boxes meeting seeds; and, when the device can make one, an identity
// announcement. The pack is written as a meeting value named after its
// hash, and only once the host has echoed it is the hash posted to the
// board, so that no participant looks up a value that is not there yet.
class ParticipantKeyPackPoster : public Contextified, public LabelingLogger {
 public:
  struct PostResult {
    client::ParticipantKeyPackP2 key_pack;
    raradiver::v1::IdentitySharingKey identity_sharing_key;
    CachedIDPAttestationTypes cached_idp_attestation_types;
  };

  static constexpr int kMaxAttempts = 8;

  // The app, setter and challenger are not owned and outlive the poster.
  ParticipantKeyPackPoster(GlobalContext* gctx, IJexoMeetingApp* app,
                           IMeetingValueSetter& mv_setter, MeetingKeyChallenger& challenger,
                           const MeetingDesc& desc, const MeetingParticipant& me,
                           const jexobox::encryption::asymmetric::PublicKey& pkp_key);

  // Returns at once; the attempts run on `worker`, which must outlive them.
  // Failures are also reported to the host, which is then told that the
  // meeting cannot go on. `pkps`, when given, fetches the written pack back
  // and verifies it before the value resolves. The value is `result` when
  // given (made beforehand, so that others may wait on it before the post is
  // queued), else a new one.
  std::shared_ptr<AsyncValue<PostResult>> Post(
      const std::shared_ptr<Context>& ctx, WorkerThread& worker, ParticipantKeyPacks* pkps,
      bool is_leader, std::shared_ptr<AsyncValue<PostResult>> result = nullptr);

  // One attempt; throws what failed.
  PostResult post(const std::shared_ptr<Context>& ctx, bool is_leader);
  SignKeyForMeetingResponse makeDeviceKeyAnnouncement(const std::shared_ptr<Context>& ctx,
                                                      client::DeviceKeyAnnouncement& announcement,
                                                      bool is_leader);
  void makeEncryptionKeyAnnouncement(const std::shared_ptr<Context>& ctx,
                                     client::EncryptionKeyAnnouncement& announcement);
  void fillAnnex1(const std::shared_ptr<Context>& ctx, client::ParticipantKeyPackP2& key_pack);
  bool tryFillAnnex1WithoutSigchains(const std::shared_ptr<Context>& ctx,
                                     client::ParticipantKeyPackAnnex1& annex);

 private:
  // `ctx` is the worker's; `caller` is the context Post was given.
  void attemptLoop(const std::shared_ptr<Context>& ctx, const Context& caller,
                   AsyncValue<PostResult>& result, ParticipantKeyPacks* pkps, bool is_leader);
  void attempt(const std::shared_ptr<Context>& ctx, const Context& caller,
               AsyncValue<PostResult>& result, ParticipantKeyPacks* pkps, bool is_leader);
  // Tells the host the error and that the meeting cannot continue.
  // Ends the post with the take-down being handled, its waiters told of it
  // and the host of nothing; inside a handler only.
  void endWithTheMeeting(const std::shared_ptr<Context>& ctx, AsyncValue<PostResult>& result);
  void reportFailure(const std::shared_ptr<Context>& ctx, const ErrorDesc& error);

  IJexoMeetingApp* const app_;
  IMeetingValueSetter& mv_setter_;
  MeetingKeyChallenger& challenger_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;
  const jexobox::encryption::asymmetric::PublicKey pkp_key_;
};

}  // namespace jexobase
