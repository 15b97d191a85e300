// The slot order of the virtual operations is the binary contract with a
// host compiled separately against the same headers. These tests read each
// operation's slot from its member-function pointer (Itanium C++ ABI, as on
// Linux and Android) and compare it with the contract's order: destructors
// take two slots, so an interface's first operation after the destructor
// sits in slot 2.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "api/i_app_common.h"
#include "api/i_app_ipc.h"
#include "api/i_bulletin_board.h"
#include "api/i_bulletin_board_listener.h"
#include "api/i_decrypter_session_provider.h"
#include "api/i_e2ee_meeting_crypto.h"
#include "api/i_jb_common_handler.h"
#include "api/i_jexo_app.h"
#include "api/i_jexo_app_service.h"
#include "api/i_jexo_meeting_app.h"
#include "api/i_jexo_phone.h"
#include "api/i_jexo_phone_app.h"
#include "api/i_jexo_phone_crypto.h"
#include "api/i_jexobase.h"
#include "api/i_jx_lx_crypto_proxy.h"
#include "api/i_jxmail.h"
#include "api/i_jxmail_app.h"
#include "api/i_meeting.h"
#include "api/i_memory_store.h"
#include "api/i_secret_store.h"
#include "api/i_service.h"
#include "api/i_voicemail.h"
#include "api/i_voicemail_app.h"
#include "api/i_web_service.h"
#include "api/i_web_service_sink.h"
#include "facade/jexobase.h"

namespace jexobase {
namespace {

// Where SlotOf found an operation: the index counts pointer-sized entries from the vtable's
// address point, and the adjustment is the bytes added to `this` before the call. The default
// index of -1 can never match an expected slot, as the lists start at 2 or later, so an operation
// that stops being virtual fails its row instead of passing unnoticed.
struct Slot {
  long index = -1;  // -1: not a virtual function
  std::ptrdiff_t this_adjustment = 0;
};

// The Itanium ABI represents a pointer to a virtual member function as the
// byte offset of its slot plus one, and the this-adjustment; the Arm variant
// moves the "virtual" bit into the adjustment.
template <typename F>
Slot SlotOf(F f) {
  // On an ABI that represents these pointers in another size, the build stops here instead of the
  // code below decoding the wrong words.
  static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t), "Itanium member function pointer");
  std::ptrdiff_t words[2];
  // Copying the bytes is the defined way to look inside a member-function pointer, which cannot be
  // cast to an integer.
  std::memcpy(words, &f, sizeof f);
#if defined(__arm__) || defined(__aarch64__)
  // On Arm the first word is the plain byte offset, and the second is twice the adjustment plus
  // the virtual bit. With 8-byte pointers slot 6 arrives as {48, 1}: the low bit of 1 is set, 48 /
  // 8 gives index 6, and 1 >> 1 gives adjustment 0.
  if ((words[1] & 1) == 0) return {};
  return {static_cast<long>(words[0] / static_cast<std::ptrdiff_t>(sizeof(void*))), words[1] >> 1};
#else
  // Here the virtual bit is in the first word. Slot 2 with 8-byte pointers arrives as 17: the low
  // bit is set, and (17 - 1) / 8 gives 2. A non-virtual function has its address there, with the
  // low bit clear, and yields the default Slot.
  if ((words[0] & 1) == 0) return {};
  return {static_cast<long>((words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*))), words[1]};
#endif
}

// One row of a contract list. The name is the text of the expression given to OP, a string
// literal, so the pointer stays valid for the whole run.
struct Op {
  const char* name;
  Slot slot;
};
// Stringizing keeps the whole expression, so a cast that picks an overload shows up in the failure
// trace and tells the overloads apart. The macro takes a single argument: the commas inside a
// cast's parameter list are harmless because they stand in parentheses.
#define OP(pointer) \
  Op { #pointer, SlotOf(pointer) }

// The operations in contract order occupy consecutive slots from `first`.
void ExpectConsecutive(long first, std::vector<Op> const& ops) {
  // An operation inserted, removed or moved shifts those after it, so one change can fail many
  // rows; the first failing name shows where the order broke. The list covers just what it names,
  // so an operation appended to an interface is checked once it is appended here too.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i].name);
    // With `first` at 8, the third entry (i = 2) must sit in slot 10.
    EXPECT_EQ(ops[i].slot.index, first + static_cast<long>(i));
    // A nonzero adjustment would mean that the index counts in the vtable of a base placed further
    // into the object, where the same number names a different operation.
    EXPECT_EQ(ops[i].slot.this_adjustment, 0);
  }
}

// Gives the distance in bytes from the start of an object to one of its bases. It needs a live
// object because the place of a virtual base is looked up through the object's vtable at run time;
// that is why the tests construct the interfaces themselves. Both types must be named at the call,
// since Base cannot be deduced.
template <typename Derived, typename Base>
std::ptrdiff_t BaseOffset(Derived& object) {
  return reinterpret_cast<char*>(static_cast<Base*>(&object)) - reinterpret_cast<char*>(&object);
}

TEST(VtableLayoutTest, CommonCallbackInterfaces) {
  ExpectConsecutive(2, {OP(&IWebService::WebServiceRequest)});
  ExpectConsecutive(2, {OP(&IWebServiceSink::WebServiceResponse)});
  // The operation inherited from IWebService keeps slot 2 and IAppCommon's own follow in 3 to 7.
  // The app interfaces that have IAppCommon as their primary base therefore start their own
  // operations at 8, and one more operation here would move all of those.
  ExpectConsecutive(
      2, {OP(&IAppCommon::WebServiceRequest), OP(&IAppCommon::GetConfigStr),
          OP(&IAppCommon::OnJexobaseError), OP(&IAppCommon::OnJexobaseLog),
          OP(&IAppCommon::OnInitUserPersistentAuthEx), OP(&IAppCommon::OnInitUserPersistentAuth)});
  ExpectConsecutive(2, {OP(&ISecretStore::Set), OP(&ISecretStore::Get), OP(&ISecretStore::Delete)});
  ExpectConsecutive(2, {OP(&IMemoryStore::SetMemoryKV), OP(&IMemoryStore::GetMemoryKV),
                        OP(&IMemoryStore::DeleteMemoryKV)});
  ExpectConsecutive(2, {OP(&IAppIPC::SendIPCMessage), OP(&IAppIPC::IPCSupported)});
  ExpectConsecutive(
      2, {OP(&IJxLxCryptoProxy::GetProxiesForUrl), OP(&IJxLxCryptoProxy::GetProxyAuthInfo),
          OP(&IJxLxCryptoProxy::OnProxyAuthFailed)});
  // IWebService is the primary base of IAppCommon: it shares its vtable.
  IAppCommon common;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((BaseOffset<IAppCommon, IWebService>(common)), 0);
}

// The common handler's operations fill slots 2 to 7, which is why the lists of the interfaces
// built on it begin at 8.
std::vector<Op> CommonHandlerOps() {
  return {OP(&IJbCommonHandler::WebServiceResponse),
          OP(&IJbCommonHandler::Uninit),
          OP(&IJbCommonHandler::InitUserPersistentAuth),
          OP(&IJbCommonHandler::InitUserPersistentAuthComplete),
          OP(&IJbCommonHandler::IncomingIPCMessage),
          OP(&IJbCommonHandler::Heartbeat)};
}

TEST(VtableLayoutTest, MeetingLibrary) {
  ExpectConsecutive(2, CommonHandlerOps());
  ExpectConsecutive(8, {OP(&IJexobase::Init), OP(&IJexobase::IsInited),
                        OP(&IJexobase::GetHasDeviceKeyInSecretStore), OP(&IJexobase::CreateMeeting),
                        OP(&IJexobase::OnUserCompletedInputAuthInfo), OP(&IJexobase::Logout)});
  ExpectConsecutive(2, {OP(&IBulletinBoardListener::OnBulletinBoardPost),
                        OP(&IBulletinBoardListener::OnBulletinBoardItemsReady),
                        OP(&IBulletinBoardListener::OnMeetingValueChanged),
                        OP(&IBulletinBoardListener::OnMeetingValueDeleted)});
  // The listener's four operations occupy slots 2 to 5, so the meeting's own run from 6 (Join) to
  // 29 (GetMeetingDesc). A fifth listener operation would push each of these along by one.
  ExpectConsecutive(6, {OP(&IMeeting::Join),
                        OP(&IMeeting::Leave),
                        OP(&IMeeting::SyncLockServerState),
                        OP(&IMeeting::SetLock),
                        OP(&IMeeting::OnParticipantJoin),
                        OP(&IMeeting::OnParticipantLeave),
                        OP(&IMeeting::OnParticipantProfileUpdate),
                        OP(&IMeeting::SetOption),
                        OP(&IMeeting::SetLeader),
                        OP(&IMeeting::GetParticipantInfo),
                        OP(&IMeeting::GetMeetingLeaderSecurityCode),
                        OP(&IMeeting::GetE2EEMeetingCrypto),
                        OP(&IMeeting::InitiateMCMCryptoSession),
                        OP(&IMeeting::EndMCMCryptoSession),
                        OP(&IMeeting::ExtractMeetingKeyFromMCMMessage),
                        OP(&IMeeting::EncryptForConfMgr),
                        OP(&IMeeting::DecryptForConfMgr),
                        OP(&IMeeting::GetMeetingKey),
                        OP(&IMeeting::GetLatestMeetingKeyGeneration),
                        OP(&IMeeting::GetPairwiseMeetingKey),
                        OP(&IMeeting::ShareIDPAttestation),
                        OP(&IMeeting::UnshareIDPAttestation),
                        OP(&IMeeting::GetUserID),
                        OP(&IMeeting::GetMeetingDesc)});
}

TEST(VtableLayoutTest, MeetingFacade) {
  using GetMeetingByID =
      std::shared_ptr<Meeting> (Jexobase::*)(const UserID&, const std::string&, MeetingType);
  // The six common operations and the six of IJexobase fill slots 2 to 13, which leaves 14 for
  // GetMeeting. The cast fixes its exact signature, so a changed parameter type stops the build
  // instead of shifting the check to another function.
  ExpectConsecutive(
      2, {OP(&Jexobase::WebServiceResponse), OP(&Jexobase::Uninit),
          OP(&Jexobase::InitUserPersistentAuth), OP(&Jexobase::InitUserPersistentAuthComplete),
          OP(&Jexobase::IncomingIPCMessage), OP(&Jexobase::Heartbeat), OP(&Jexobase::Init),
          OP(&Jexobase::IsInited), OP(&Jexobase::GetHasDeviceKeyInSecretStore),
          OP(&Jexobase::CreateMeeting), OP(&Jexobase::OnUserCompletedInputAuthInfo),
          OP(&Jexobase::Logout), OP(static_cast<GetMeetingByID>(&Jexobase::GetMeeting))});
  // The facade's own last slot is also the finder's single one.
  ExpectConsecutive(2, {OP(&IMeetingFinder::GetMeeting)});
  // The facade is built only to measure its layout and is never initialized. At offset 0, a
  // pointer to the facade and one to its IJexobase part hold the same address.
  Jexobase facade;
  EXPECT_EQ((BaseOffset<Jexobase, IJexobase>(facade)), 0);
}

TEST(VtableLayoutTest, MeetingMediaCrypto) {
  using aesgcm::IE2EEMeetingCrypto;
  // The nine operations take slots 2 to 10, with the two size estimates at the end.
  ExpectConsecutive(
      2,
      {OP(&IE2EEMeetingCrypto::MessageFromIMeeting),
       OP(&IE2EEMeetingCrypto::ExtractMeetingKeyFromMCMMessage), OP(&IE2EEMeetingCrypto::Encrypt),
       OP(&IE2EEMeetingCrypto::Decrypt), OP(&IE2EEMeetingCrypto::GetEncryptGeneration),
       OP(&IE2EEMeetingCrypto::GetLatestGeneration), OP(&IE2EEMeetingCrypto::GetGeneration),
       OP(&IE2EEMeetingCrypto::CiphertextSizeEstimate),
       OP(&IE2EEMeetingCrypto::PlaintextSizeEstimate)});
}

TEST(VtableLayoutTest, MeetingHostApps) {
  // IJexoApp: its first virtual base's slots, then its three overrides.
  ExpectConsecutive(2, {OP(&IJexoApp::GetProxiesForUrl), OP(&IJexoApp::GetProxyAuthInfo),
                        OP(&IJexoApp::OnProxyAuthFailed)});
  // These three override operations of bases that do not share the primary vtable, so under the
  // ABI each gets a further entry in IJexoApp's own table besides the one in its base's.
  // SendIPCMessage, for example, is in slot 2 of IAppIPC and in slot 6 here.
  ExpectConsecutive(5, {OP(&IJexoApp::OnInitUserPersistentAuthEx), OP(&IJexoApp::SendIPCMessage),
                        OP(&IJexoApp::IPCSupported)});
  IJexoApp app;
  EXPECT_EQ((BaseOffset<IJexoApp, IJxLxCryptoProxy>(app)), 0);
  // These two bases lie further into the object, each with its own vtable pointer. A pointer to
  // the app must be converted by the language to reach them; reinterpreting the address would call
  // through the wrong table.
  EXPECT_NE((BaseOffset<IJexoApp, IAppCommon>(app)), 0);
  EXPECT_NE((BaseOffset<IJexoApp, IAppIPC>(app)), 0);

  // IBulletinBoard declares PostToBoard before its destructor.
  EXPECT_EQ(SlotOf(&IBulletinBoard::PostToBoard).index, 0);
  // PostToBoard takes slot 0 and the destructor slots 1 and 2, so the next operation lands in 3.
  // The list ends with GetFromBoard in 7, which is why the meeting app's own operations start at
  // 8.
  ExpectConsecutive(3, {OP(&IBulletinBoard::PostPKP), OP(&IBulletinBoard::PostIST),
                        OP(&IBulletinBoard::BroadcastToBoard), OP(&IBulletinBoard::PostToUser),
                        OP(&IBulletinBoard::GetFromBoard)});
  using SetValue2 = void (IJexoMeetingApp::*)(std::string const&, std::vector<std::uint8_t> const&);
  using SetValue3 = void (IJexoMeetingApp::*)(std::string const&, std::vector<std::uint8_t> const&,
                                              std::vector<std::uint8_t> const&);
  // The two SetMeetingValue overloads share a name but not a slot: the two-argument one is in 16
  // and the one that also takes a previous value in 17. Swapping their declarations would still
  // compile, while a host built against the old order would have the wrong one called.
  ExpectConsecutive(
      8,
      {OP(&IJexoMeetingApp::OnKeyRotation), OP(&IJexoMeetingApp::OnMeetingKeyReady),
       OP(&IJexoMeetingApp::OnLeaderSecurityCodeChanged),
       OP(&IJexoMeetingApp::OnParticipantInfoChanged), OP(&IJexoMeetingApp::OnMeetingLockChanged),
       OP(&IJexoMeetingApp::OnMeetingAborted), OP(&IJexoMeetingApp::OnParticipantRejected),
       OP(&IJexoMeetingApp::OnIdentityAttestationPostResultForMeeting),
       OP(static_cast<SetValue2>(&IJexoMeetingApp::SetMeetingValue)),
       OP(static_cast<SetValue3>(&IJexoMeetingApp::SetMeetingValue)),
       OP(&IJexoMeetingApp::GetMeetingValue), OP(&IJexoMeetingApp::GetMeetingValues),
       OP(&IJexoMeetingApp::DeleteMeetingValue), OP(&IJexoMeetingApp::DeleteMeetingValues),
       OP(&IJexoMeetingApp::GetParticipantRoles),
       OP(&IJexoMeetingApp::SendMCMCryptoSessionMessage)});
}

TEST(VtableLayoutTest, IdentityService) {
  using S = IService;
  using Str = std::string const&;
  using Ids = std::vector<JBDeviceID> const&;
  using U64 = std::uint64_t const&;
  // The override of the common IncomingIPCMessage keeps the base's slot.
  EXPECT_EQ(SlotOf(static_cast<void (S::*)(Str)>(&S::IncomingIPCMessage)).index, 6);
  // The overloads are cast to their full signatures, as a bare name would be ambiguous, and stand
  // in declaration order. The IncomingIPCMessage that takes a number as well overrides nothing in
  // the common handler, so it has a slot of its own, 35, apart from the one-string form in 6. The
  // list ends with AcknowledgeRestartedChain in 47.
  ExpectConsecutive(
      8, {OP(&S::Init),
          OP(&S::CreateJxmail),
          OP(&S::CreateJxmailShared),
          OP(&S::CreateVoicemail),
          OP(&S::CreateVoicemailShared),
          OP(&S::UpdateAccessToken),
          OP(&S::OnJPNSConnect),
          OP(&S::OnJPNSDisconnect),
          OP(&S::OnJPNSPushData),
          OP(&S::DeviceIsProvisioned),
          OP(&S::GetIdentityAndDevices),
          OP(&S::EnsureDeviceIsProvisioned),
          OP(&S::ProvisionFirstDevice),
          OP(static_cast<void (S::*)(Str, U64, Ids, bool)>(&S::ReviewIdentityAndDevices)),
          OP(static_cast<void (S::*)(Str, ReviewedIdentity const&)>(&S::ReviewIdentityAndDevices)),
          OP(&S::GetDevicesToReviewForBackupKey),
          OP(&S::GetProvisioningIdentityChanges),
          OP(static_cast<void (S::*)(Str, DeviceInfo const&, U64, Ids, bool)>(
              &S::ProvisioningReviewIdentityChanges)),
          OP(static_cast<void (S::*)(Str, DeviceInfo const&, ReviewedIdentity const&)>(
              &S::ProvisioningReviewIdentityChanges)),
          OP(&S::GetIdentityChanges),
          OP(static_cast<void (S::*)(Str, U64, Ids, bool)>(&S::ReviewIdentityChanges)),
          OP(static_cast<void (S::*)(Str, ReviewedIdentity const&)>(&S::ReviewIdentityChanges)),
          OP(static_cast<void (S::*)(Str, Ids)>(&S::RevokeDevice)),
          OP(static_cast<void (S::*)(Str, Ids, U64, bool)>(&S::RevokeDevice)),
          OP(&S::RenameDevice),
          OP(&S::RotatePUK),
          OP(&S::RotateDeviceKey),
          OP(static_cast<void (S::*)(U64, Str)>(&S::IncomingIPCMessage)),
          OP(&S::GetJBDeviceID),
          OP(&S::GenerateBackupKey),
          OP(&S::SetLockdownMode),
          OP(static_cast<void (S::*)(Str, Str, U64, Ids, bool)>(&S::ApproveFromBackupKey)),
          OP(static_cast<void (S::*)(Str, Str, U64)>(&S::ApproveFromBackupKey)),
          OP(&S::GroupCreate),
          OP(&S::GroupListMembersAndInfo),
          OP(&S::GroupChangeMembers),
          OP(&S::GroupApproveMembers),
          OP(&S::GroupChangeSettings),
          OP(&S::GroupSelfJoin),
          OP(&S::AcknowledgeRestartedChain)});

  using A = IJexoAppService;
  // These callbacks continue after IAppCommon's slots 2 to 7. SendIPCMessage has an entry in the
  // middle of this table, slot 26, unlike IAppIPC's operation of that name in slot 2, so its
  // position here must be kept as well.
  ExpectConsecutive(8, {OP(&A::OnLogoutAndDeprovision),
                        OP(&A::OnDeviceIsProvisioned),
                        OP(&A::OnGetIdentityAndDevices),
                        OP(&A::OnEnsureDeviceIsProvisioned),
                        OP(&A::OnProvisionFirstDevice),
                        OP(&A::OnReviewIdentityAndDevices),
                        OP(&A::OnGetDevicesToReviewForBackupKey),
                        OP(&A::OnIdentityOrDeviceChanged),
                        OP(&A::OnGetProvisioningIdentityChanges),
                        OP(&A::OnProvisioningReviewIdentityChanges),
                        OP(&A::OnGetIdentityChanges),
                        OP(&A::OnReviewIdentityChanges),
                        OP(&A::OnRevokeDevice),
                        OP(&A::OnRotateDeviceKey),
                        OP(&A::OnRenameDevice),
                        OP(&A::OnRotatePUK),
                        OP(&A::OnApprovalModal),
                        OP(&A::OnAccessLossWarning),
                        OP(&A::SendIPCMessage),
                        OP(&A::OnGenerateBackupKey),
                        OP(&A::OnGenerateBackupKeyEx),
                        OP(&A::OnApproveFromBackupKey),
                        OP(&A::NotifyNeedBackupKey),
                        OP(&A::NotifyDeviceApproved),
                        OP(&A::OnSetLockdownMode),
                        OP(&A::RequestEscrowConsent),
                        OP(&A::OnGroupCreate),
                        OP(&A::OnGroupListMembersAndInfo),
                        OP(&A::OnGroupChangeMembers),
                        OP(&A::OnGroupApproveMembers),
                        OP(&A::OnGroupChangeSettings),
                        OP(&A::OnGroupSelfJoin)});
  IJexoAppService app;
  EXPECT_EQ((BaseOffset<IJexoAppService, IAppCommon>(app)), 0);
}

TEST(VtableLayoutTest, EMail) {
  using P = jxmail::IDecrypterSessionProvider;
  // The provider's table is separate from the mail interface's: its operations count from 2 again,
  // up to CloseDecrypterSession in 7.
  ExpectConsecutive(2, {OP(&P::Size), OP(&P::VerificationStatus), OP(&P::GetManifestEntries),
                        OP(&P::DecryptAndVerifyByIndex), OP(&P::DecryptAndVerifyByHash),
                        OP(&P::CloseDecrypterSession)});
  using M = jxmail::IJxmail;
  using Str = std::string const&;
  using Strs = std::vector<std::string> const&;
  using Pieces = std::vector<jxmail::ManifestEntry> const&;
  using Opts = jxmail::KeyResolutionOptions const&;
  // The CreateManifest overloads, in slots 11 and 12, differ by one extra list of strings. Both
  // casts are needed to name them, and their order is part of the contract.
  ExpectConsecutive(
      8, {OP(&M::Init), OP(&M::EncryptPiece), OP(&M::DecryptPiece),
          OP(static_cast<void (M::*)(Str, Str, Strs, Pieces, Str, Opts)>(&M::CreateManifest)),
          OP(static_cast<void (M::*)(Str, Str, Strs, Strs, Pieces, Str, Opts)>(&M::CreateManifest)),
          OP(&M::OpenDecrypterSession), OP(&M::OpenDecrypterSessionV2), OP(&M::HasIdentityByEmail),
          OP(&M::HasIdentityByEmailBatch), OP(&M::EncryptLabel), OP(&M::DecryptLabel),
          OP(&M::EncryptUserSetting), OP(&M::DecryptUserSetting), OP(&M::EncryptSubject),
          OP(&M::DecryptSubject), OP(&M::UserKeys), OP(&M::CheckMinManifestVersion),
          OP(&M::VerifyFingerprint), OP(&M::ParseManifest)});
  jxmail::IJxmail mail;
  EXPECT_EQ((BaseOffset<jxmail::IJxmail, IJbCommonHandler>(mail)), 0);
  // The provider part follows the common handler directly, 8 bytes in with 8-byte pointers, so the
  // handler part holds nothing but its vtable pointer. A data member added to the handler would
  // move the provider part and break hosts that compiled in the old offset.
  EXPECT_EQ((BaseOffset<jxmail::IJxmail, jxmail::IDecrypterSessionProvider>(mail)),
            static_cast<std::ptrdiff_t>(sizeof(void*)));

  using A = jxmail::IJxmailApp;
  // The mail callbacks run from 8 to 23, again after the six slots of IAppCommon.
  ExpectConsecutive(
      8,
      {OP(&A::OnManifestCreated), OP(&A::OnOpenDecrypterSession), OP(&A::OnOpenDecrypterSessionV2),
       OP(&A::OnHasIdentityByEmail), OP(&A::OnHasIdentityByEmailBatch), OP(&A::OnLabelEncrypted),
       OP(&A::OnLabelDecrypted), OP(&A::OnUserSettingEncrypted), OP(&A::OnUserSettingDecrypted),
       OP(&A::OnSubjectEncrypted), OP(&A::OnSubjectDecrypted), OP(&A::FingerprintChanged),
       OP(&A::NeedDeviceApproval), OP(&A::OnFingerprintVerified), OP(&A::NotifyUserKeys),
       OP(&A::NotifyDeviceApproved)});
  jxmail::IJxmailApp app;
  EXPECT_EQ((BaseOffset<jxmail::IJxmailApp, IAppCommon>(app)), 0);
  // The IPC operations are reached through this second base's own table, in slots 2 and 3, and not
  // through the list above.
  EXPECT_NE((BaseOffset<jxmail::IJxmailApp, IAppIPC>(app)), 0);
}

TEST(VtableLayoutTest, Voicemail) {
  using V = voicemail::IVoicemail;
  // InitUserPersistentAuth with options and the InitUserPersistentAuthComplete that returns bool
  // occupy slots 9 and 10 here, while the common handler's operations of the same names are in 4
  // and 5. The casts state which signatures are meant.
  ExpectConsecutive(
      8, {OP(&V::Init),
          OP(static_cast<void (V::*)(InitUserPersistentAuthOptions const&)>(
              &V::InitUserPersistentAuth)),
          OP(static_cast<bool (V::*)()>(&V::InitUserPersistentAuthComplete)),
          OP(&V::OpenDecryptionSession), OP(&V::ReadPlaintext), OP(&V::CancelReadPlaintext),
          OP(&V::OnReadCiphertext), OP(&V::GetPlaintextLength), OP(&V::GetCiphertextRange),
          OP(&V::CloseDecryptionSession), OP(&V::CanDecrypt)});
  using A = voicemail::IVoicemailApp;
  ExpectConsecutive(
      8, {OP(&A::OnOpenDecryptionSession), OP(&A::OnReadPlaintext), OP(&A::ReadCiphertext),
          OP(&A::CancelReadCiphertext), OP(&A::OnGetPlaintextLength), OP(&A::OnGetCiphertextRange),
          OP(&A::OnCanDecrypt), OP(&A::NotifyDeviceApproved)});
  voicemail::IVoicemailApp app;
  EXPECT_EQ((BaseOffset<voicemail::IVoicemailApp, IAppCommon>(app)), 0);
  // The proxy part is a secondary base here, whereas in IJexoApp it sits at offset 0. The place of
  // a shared base thus depends on the interface it is seen from.
  EXPECT_NE((BaseOffset<voicemail::IVoicemailApp, IJxLxCryptoProxy>(app)), 0);
}

TEST(VtableLayoutTest, Phone) {
  // StartCall and the others follow the common handler's slots, taking 8 to 12.
  ExpectConsecutive(8,
                    {OP(&IJexoPhone::Init), OP(&IJexoPhone::StartCall), OP(&IJexoPhone::EndCall),
                     OP(&IJexoPhone::GetCallerSecurityCode), OP(&IJexoPhone::OnRecvUserMessage)});
  IJexoPhone phone;
  EXPECT_EQ((BaseOffset<IJexoPhone, IJbCommonHandler>(phone)), 0);
  ExpectConsecutive(8,
                    {OP(&IJexoPhoneApp::SendUserMessage), OP(&IJexoPhoneApp::OnCallKeyEstablished),
                     OP(&IJexoPhoneApp::OnCallKeyError)});
  IJexoPhoneApp app;
  EXPECT_EQ((BaseOffset<IJexoPhoneApp, IAppCommon>(app)), 0);
  // The call crypto does not build on the common handler, so its operations start at 2, straight
  // after the destructor, and end at 6.
  ExpectConsecutive(2,
                    {OP(&IJexoPhoneCrypto::Init), OP(&IJexoPhoneCrypto::Encrypt),
                     OP(&IJexoPhoneCrypto::Decrypt), OP(&IJexoPhoneCrypto::CiphertextSizeEstimate),
                     OP(&IJexoPhoneCrypto::PlaintextSizeEstimate)});
}

// A host object that implements several app interfaces carries one
// IAppCommon (and one IWebService): one override serves every product.
class OneHostForAll : public IJexoApp,
                      public IJexoAppService,
                      public jxmail::IJxmailApp,
                      public voicemail::IVoicemailApp,
                      public IJexoPhoneApp {
 public:
  std::string GetConfigStr(JexoAppConfigStrTyp const&) override { return "/cache"; }
  void WebServiceRequest(std::string const& request) override { requests.push_back(request); }
  void SendIPCMessage(std::string const& message) override { ipc.push_back(message); }
  bool IPCSupported() override { return true; }
  // Appends without clearing, so a caller that passes a filled list keeps its entries; the test
  // below passes an empty one and expects exactly one.
  bool GetProxiesForUrl(std::string const&, std::vector<JxLxProxyServer>& proxies) override {
    proxies.push_back({JxLxProxyType::HTTP, "proxy", 3128});
    return true;
  }
  // What arrived, in order of arrival. Nothing locks these lists, so the host is for use from one
  // thread.
  std::vector<std::string> requests, ipc;
};

TEST(VtableLayoutTest, AHostImplementingSeveralAppsSharesOneCommonPart) {
  OneHostForAll host;
  // Each pointer first becomes one of the five app interfaces and then converts to IAppCommon. The
  // second step compiles only while that interface has a single, unambiguous IAppCommon.
  std::vector<IAppCommon*> commons = {
      static_cast<IJexoApp*>(&host), static_cast<IJexoAppService*>(&host),
      static_cast<jxmail::IJxmailApp*>(&host), static_cast<voicemail::IVoicemailApp*>(&host),
      static_cast<IJexoPhoneApp*>(&host)};
  for (IAppCommon* common : commons) {
    // Separate copies of the common part would have different addresses, so equality proves that
    // the part is shared and not merely that the overrides behave alike.
    EXPECT_EQ(common, commons[0]);
    EXPECT_EQ(common->GetConfigStr(JexoAppConfigStrTyp::CACHE_DIR), "/cache");
    // Goes one base further up, so that the call enters through IWebService's table and still has
    // to end in the host's override.
    static_cast<IWebService*>(common)->WebServiceRequest("r");
  }
  // One request arrives by way of each interface, five in all, in the same list. A call that ended
  // in a default implementation would leave it shorter.
  EXPECT_EQ(host.requests.size(), commons.size());

  IAppIPC* meeting_ipc = static_cast<IJexoApp*>(&host);
  IAppIPC* mail_ipc = static_cast<jxmail::IJxmailApp*>(&host);
  // The meeting and mail apps each bring in the IPC part, and the host must still have just one,
  // so a message sent through either is recorded in the same place.
  EXPECT_EQ(meeting_ipc, mail_ipc);
  EXPECT_TRUE(mail_ipc->IPCSupported());
  mail_ipc->SendIPCMessage("m");
  EXPECT_EQ(host.ipc, std::vector<std::string>{"m"});

  std::vector<JxLxProxyServer> proxies;
  IJxLxCryptoProxy* proxy = static_cast<IJexoPhoneApp*>(&host);
  // The offsets measured on a standalone interface need not hold inside this host, since the most
  // derived class places the virtual bases. Comparing the converted pointers checks the sharing
  // without relying on any offset.
  EXPECT_EQ(proxy, static_cast<IJxLxCryptoProxy*>(static_cast<IJexoApp*>(&host)));
  EXPECT_TRUE(proxy->GetProxiesForUrl("https://x", proxies));
  EXPECT_EQ(proxies.size(), 1u);
}

}  // namespace
}  // namespace jexobase
