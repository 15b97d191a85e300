#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/participant_info_user_identity.h"
#include "core/error_desc.h"
#include "core/labeling_logger.h"
#include "identity/cached_idp_attestation_types.h"
#include "identity/i_self_identity_callback.h"
#include "raradiver/v1/types.pb.h"
#include "runtime/contextified.h"
#include "runtime/worker_thread.h"

namespace jexobase {

class IJexoMeetingApp;
class LinesAfterLock;

// Publishes the own participant's identity sharing token for one meeting:
// which identity fields the other participants may see, tagged with the
// meeting's identity sharing key. A request that shares an attestation first
// has the user's identity-provider manager obtain and post one, on a helper
// thread of the meeting worker, and is published only once that succeeded;
// the host learns the outcome when the meeting's identities manager has
// verified the published token. Request numbers settle every race: only the
// newest request is ever published.
//
// The owner stops the meeting worker (joining its helper threads) before it
// destroys the poster.
class IdentityPoster : public Contextified,
                       public LabelingLogger,
                       public identity::ISelfIdentityCallback {
 public:
  struct VisibilitySettings {
    bool share_attestation = false;
    bool show_email = false;
    bool show_name = false;
  };

  // Neither the worker nor the app is owned.
  IdentityPoster(GlobalContext* gctx, WorkerThread& meeting_worker, IJexoMeetingApp* app,
                 MeetingDesc const& meeting_desc, MeetingParticipant const& own_participant);
  ~IdentityPoster() override;

  // Takes the meeting's identity sharing key and the attestation types the
  // key server holds; applies a request that arrived earlier. Once only, with
  // a non-empty key: ClientException 1/75 otherwise.
  void Initialize(std::shared_ptr<Context> const& ctx, raradiver::v1::IdentitySharingKey const& key,
                  CachedIDPAttestationTypes const& types);
  bool IsInitialized() const;
  // A new settings request; returns at once.
  void SetIdentityAttestationSettings(std::shared_ptr<Context> const& ctx, bool share_attestation,
                                      bool show_email, bool show_name);
  // Tells the host whether the own published attestation was confirmed,
  // when the verified visibility is that of the published settings.
  void CurrentUserIdentityChanged(std::shared_ptr<Context> const& ctx,
                                  raradiver::v1::IdentityVisibility const& visibility,
                                  ParticipantInfoUserIdentity const& identity,
                                  std::optional<ErrorDesc> const& error) override;

  // HMAC-SHA-256 keyed with the key's bytes over the WOOF digest of the
  // visibility.
  static std::array<std::uint8_t, 32> SignIdentityVisibility(
      std::string const& key, raradiver::v1::IdentityVisibility const& visibility);

 private:
  // No line of the poster reaches its logger, and no helper thread is
  // cancelled, while mutex_ is held: on the host's thread the lines reach the
  // host at once, and it may call back in. The Locked steps keep their lines
  // in `lines`, written once the lock is released.

  // Returns the attestation thread still running, which the new request
  // supersedes.
  std::optional<WorkerThreadPool::HelperToken> setVisibilitySettingsLocked(
      std::shared_ptr<Context> const& ctx, LinesAfterLock& lines,
      std::function<void(VisibilitySettings&)> const& mutation);
  void pushApplySettingsTask(std::shared_ptr<Context> const& ctx);
  void applySettingsTask(std::shared_ptr<Context> const& ctx);
  void postIdentityAttestationThread(std::shared_ptr<Context> const& ctx, std::int32_t request_num);
  void postIdentityAttestationThreadInner(std::shared_ptr<Context> const& ctx,
                                          std::int32_t request_num);
  void finishApplySettingsTask(std::shared_ptr<Context> const& ctx, std::int32_t request_num,
                               bool success);
  // Logs the step's number against the latest one and tells whether they
  // agree.
  bool isLatestRequestLocked(LinesAfterLock& lines, char const* func, int line,
                             std::int32_t request_num) const;
  void publishSharingTokenLocked(std::shared_ptr<Context> const& ctx, LinesAfterLock& lines);
  void reportPostResult(std::shared_ptr<Context> const& ctx,
                        std::optional<ErrorDesc> const& error) const;

  mutable std::mutex mutex_;
  WorkerThread& meeting_worker_;
  IJexoMeetingApp* const app_;
  MeetingDesc const meeting_desc_;
  MeetingParticipant const own_participant_;
  std::string identity_sharing_key_;
  CachedIDPAttestationTypes cached_types_;
  VisibilitySettings published_;
  std::int32_t request_num_ = 0;
  std::optional<VisibilitySettings> next_;
  std::optional<WorkerThreadPool::HelperToken> post_thread_;
};

}  // namespace jexobase
