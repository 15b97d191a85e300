#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/i_meeting.h"
#include "core/context.h"
#include "core/error_desc.h"
#include "core/labeling_logger.h"
#include "core/lifecycle_link.h"
#include "runtime/contextified.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

class DeviceKeyProvider;
class IMeetingList;
class Meeting;

// The object the host holds for one end-to-end-encrypted meeting: the
// boundary between the host and the Meeting. Every call runs on the caller's
// thread under a fresh main-thread Context of its own, strips the version
// byte of what comes in, calls the one Meeting operation that does the work
// and turns every failure into a result value, a log line or a host error
// callback, so that no exception of the meeting machinery reaches the host.
// It keeps no meeting state, so it needs no lock.
//
// Queued work that must end the library user's part in a meeting, such as
// LeaveMeetingTask, holds a shared reference to it so that the adapter
// outlives the task.
class MeetingAdapter : public IMeeting,
                       public Contextified,
                       public LabelingLogger,
                       public std::enable_shared_from_this<MeetingAdapter> {
 public:
  // The provider (not owned, may be null) supplies the device key every
  // call's Context carries, and is cleared after Leave for ephemeral and
  // anonymous users. `owner` links to the facade that made the meeting and
  // owns the provider and the user's context (null when nothing owns them):
  // each call holds the facade while it runs, and once the facade is
  // destroyed every call refuses (an error, or an empty answer) without
  // touching what it freed. `list` (not owned, may be null) is the owner's
  // list of meetings, told when the meeting is joined and when it is left
  // for good.
  MeetingAdapter(DeviceKeyProvider* device_key_provider, std::shared_ptr<Meeting> meeting,
                 std::shared_ptr<LifecycleLink> owner = nullptr, IMeetingList* list = nullptr);
  ~MeetingAdapter() override;
  MeetingAdapter(MeetingAdapter const&) = delete;
  MeetingAdapter& operator=(MeetingAdapter const&) = delete;

  int OnBulletinBoardPost(BulletinBoardItem const& item) override;
  void OnBulletinBoardItemsReady(std::string const& category) override;
  void OnMeetingValueChanged(std::string const& key,
                             std::vector<std::uint8_t> const& value) override;
  void OnMeetingValueDeleted(std::string const& key) override;

  void Join(MeetingParticipant const& self) override;
  void Leave() override;
  void SyncLockServerState(bool locked) override;
  void SetLock(bool locked) override;
  void OnParticipantJoin(MeetingParticipant const& participant) override;
  void OnParticipantLeave(MeetingParticipant const& participant,
                          ParticipantLeftReason const& reason) override;
  void OnParticipantProfileUpdate(MeetingParticipant const& participant) override;
  void SetOption(MeetingOptionType const& option, bool value) override;
  void SetLeader(MeetingParticipant const& leader) override;
  ParticipantInfo GetParticipantInfo() override;

  ErrorOrResult<std::string> GetMeetingLeaderSecurityCode() override;
  std::shared_ptr<aesgcm::IE2EEMeetingCrypto> GetE2EEMeetingCrypto() override;
  void InitiateMCMCryptoSession(std::uint64_t const& crypto_session_id) override;
  void EndMCMCryptoSession(std::uint64_t const& crypto_session_id) override;
  ErrorOrResult<std::nullptr_t> ExtractMeetingKeyFromMCMMessage(
      MeetingKey& key, std::uint32_t& generation, std::uint64_t& delay,
      std::string const& message) override;
  ErrorOrResult<std::uint32_t> EncryptForConfMgr(std::string& out, std::string const& a,
                                                 std::string const& b, std::uint32_t c,
                                                 MeetingParticipant const& participant) override;
  bool DecryptForConfMgr(std::string& out, std::string const& a, std::string const& b,
                         std::uint32_t c, std::uint32_t const& generation,
                         MeetingParticipant const& participant) override;
  ErrorOrResult<MeetingKey> GetMeetingKey(std::uint32_t const& generation) override;
  ErrorOrResult<std::uint32_t> GetLatestMeetingKeyGeneration() override;
  ErrorOrResult<MeetingKey> GetPairwiseMeetingKey(MeetingParticipant const& partner) override;

  ErrorOrResult<std::nullptr_t> ShareIDPAttestation(bool show_profile_name, bool show_email,
                                                    std::string const& idp_access_token,
                                                    std::string const& idp_id_token) override;
  ErrorOrResult<std::nullptr_t> UnshareIDPAttestation() override;

  MeetingUserID GetUserID() override;
  MeetingDesc GetMeetingDesc() override;

  // The facade finds and leaves its meetings through this; leaving that way
  // bypasses Leave's device-key rule.
  std::shared_ptr<Meeting> GetMeeting() const;
  // The provider's device key; ClientException 2002 when the adapter has no
  // provider or the provider no key.
  DeviceKey GetDeviceKey() const;
  // The host's last release of its handle, on any thread (one of the
  // library's included): see Meeting::HostReleased; nothing once the facade
  // is destroyed. A meeting not left for good is then retired at the host's
  // next call on a thread of its own (its next Heartbeat, or a Join).
  void HostReleased();
  // Carries out the calls asked on one of the library's threads that only a
  // host thread may (its Leave, its lock), on a host thread (the owner's,
  // whose call holds it), in the order asked; nothing when none waits.
  void CarryOutLeftCalls();

 private:
  // One call's hold on the facade; not alive once the facade is destroyed.
  // It also holds the adapter itself: a host that lets go of its last
  // reference from a line the call hands it frees it once the call returns.
  struct OwnerHold {
    std::shared_ptr<MeetingAdapter> self;
    bool alive;
    std::unique_ptr<Lifecycle::Use> use;
    bool Alive() const { return alive; }
  };
  // Also carries out the calls left for a host thread, on one.
  OwnerHold holdOwner();
  // Runs `steps` (a public call's, after its hold on the owner) now on a
  // host thread; on one of the library's threads, leaves them for the host's
  // next call of the meeting on a thread of its own (or the owner's next
  // Heartbeat), for they hand the host what only its own thread may take,
  // or stop threads of the meeting that may be this very one.
  void onAHostThread(std::function<void()> steps);
  // Leaves `steps` for the host's next call on a thread of its own; the
  // caller holds the owner.
  void leaveForAHostThread(std::function<void()> steps);
  // Leave's steps.
  void leaveNow();
  // The steps that end a meeting its host let go of.
  void retireNow();
  // Tells the list when the meeting can never be joined again.
  void dropWhenLeftForGood();
  static ErrorDesc ownerGoneError();
  std::shared_ptr<Context> mainThreadCtx() const;
  MeetingDesc meeting_desc() const;
  void log(std::shared_ptr<Context> const& ctx, std::string const& func, int line,
           std::string const& msg, LogLevel level) const;

  // Hands the error to the host's OnJexobaseError at its next Heartbeat and
  // logs it; never throws.
  void reportErr(std::shared_ptr<Context> const& ctx, ErrorDesc const& error) const;
  // Runs body; a failure goes to reportErr under the operation's name and
  // gives false, as the meeting's take-down does, logged at Info only.
  bool runWithReportErr(std::shared_ptr<Context> const& ctx, std::string const& operation,
                        std::function<void()> const& body) const;
  // Runs body; a failure is logged at level 4 (a take-down at Info) under
  // the operation's name and its ErrorDesc returned, the host is not told.
  std::optional<ErrorDesc> runGuarded(std::shared_ptr<Context> const& ctx,
                                      std::string const& operation,
                                      std::function<void()> const& body) const;
  // After Leave: ephemeral and anonymous users (not on a guest retry) keep no
  // cached device key.
  void dropCachedDeviceKey(std::shared_ptr<Context> const& ctx);
  ErrorOrResult<std::nullptr_t> handleIDPAttestationSharing(bool share, bool show_profile_name,
                                                            bool show_email,
                                                            std::string const& idp_access_token,
                                                            std::string const& idp_id_token);

  std::shared_ptr<Meeting> const meeting_;
  DeviceKeyProvider* const device_key_provider_;
  std::shared_ptr<LifecycleLink> const owner_;
  IMeetingList* const list_;
  // The calls asked on the library's threads, not carried out yet.
  std::mutex left_calls_mutex_;
  std::vector<std::function<void()>> left_calls_;
};

}  // namespace jexobase
