// The default bodies of the public and host-callback interfaces: the host is
// compiled against them, so their texts and values are part of the contract.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/i_app_common.h"
#include "api/i_app_ipc.h"
#include "api/i_bulletin_board.h"
#include "api/i_bulletin_board_listener.h"
#include "api/i_decrypter_session_provider.h"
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
#include "api_test_support.h"
#include "core/client_exception.h"
#include "core/host_call_again.h"
#include "core/host_gate.h"
#include "core/jexobase_throw_error.h"

namespace jexobase {
namespace {

using api_test::Args;
using api_test::ThrownText;

// One object of every interface, all with their default bodies.
struct Defaults {
  IWebService web;
  IWebServiceSink sink;
  IAppCommon common;
  ISecretStore secrets;
  IMemoryStore memory;
  IAppIPC ipc;
  IJxLxCryptoProxy proxy;
  IJbCommonHandler handler;
  IJexobase jexobase;
  IBulletinBoardListener listener;
  IMeeting meeting;
  IJexoApp app;
  IBulletinBoard board;
  IJexoMeetingApp meeting_app;
  IService service;
  IJexoAppService app_service;
  jxmail::IDecrypterSessionProvider sessions;
  jxmail::IJxmail jxmail;
  jxmail::IJxmailApp jxmail_app;
  voicemail::IVoicemail vm;
  voicemail::IVoicemailApp vm_app;
  IJexoPhone phone;
  IJexoPhoneApp phone_app;
  IJexoPhoneCrypto phone_crypto;
};

struct ThrowCase {
  const char* operation;
  std::function<void(Defaults&, Args&)> call;
  const char* text;
};

// Every throwing default with its text: the operation's name joined to "not
// implemented" with or without a blank, or a text that names the interface.
const std::vector<ThrowCase>& ThrowCases() {
  static const std::vector<ThrowCase> cases = {
      // Common layer.
      {"IWebService::WebServiceRequest", [](Defaults& d, Args& a) { d.web.WebServiceRequest(a.text); },
       "WebServiceRequestnot implemented"},
      {"IWebServiceSink::WebServiceResponse",
       [](Defaults& d, Args& a) { d.sink.WebServiceResponse(a.text); },
       "WebServiceResponsenot implemented"},
      {"IAppCommon::GetConfigStr",
       [](Defaults& d, Args&) { d.common.GetConfigStr(JexoAppConfigStrTyp::CACHE_DIR); },
       "GetConfigStrnot implemented"},
      {"IAppCommon::WebServiceRequest",
       [](Defaults& d, Args& a) { d.common.WebServiceRequest(a.text); },
       "WebServiceRequestnot implemented"},
      {"ISecretStore::Set", [](Defaults& d, Args& a) { d.secrets.Set(a.text, a.bytes); },
       "Setnot implemented"},
      {"ISecretStore::Get", [](Defaults& d, Args& a) { d.secrets.Get(a.text, a.bytes_out); },
       "Getnot implemented"},
      {"ISecretStore::Delete", [](Defaults& d, Args& a) { d.secrets.Delete(a.text); },
       "Deletenot implemented"},
      {"IMemoryStore::SetMemoryKV", [](Defaults& d, Args& a) { d.memory.SetMemoryKV(a.text, a.bytes); },
       "SetMemoryKV not implemented"},
      {"IMemoryStore::GetMemoryKV",
       [](Defaults& d, Args& a) { d.memory.GetMemoryKV(a.text, a.bytes_out); },
       "GetMemoryKV not implemented"},
      {"IMemoryStore::DeleteMemoryKV", [](Defaults& d, Args& a) { d.memory.DeleteMemoryKV(a.text); },
       "DeleteMemoryKV not implemented"},
      {"IAppIPC::SendIPCMessage", [](Defaults& d, Args& a) { d.ipc.SendIPCMessage(a.text); },
       "SendIPCMessagenot implemented"},
      {"IAppIPC::IPCSupported", [](Defaults& d, Args&) { d.ipc.IPCSupported(); },
       "IPCSupportednot implemented"},
      {"IJxLxCryptoProxy::GetProxiesForUrl",
       [](Defaults& d, Args& a) { d.proxy.GetProxiesForUrl(a.text, a.proxies); },
       "GetProxiesForUrlnot implemented"},
      {"IJxLxCryptoProxy::GetProxyAuthInfo",
       [](Defaults& d, Args& a) {
         std::string user, password;
         d.proxy.GetProxyAuthInfo(JxLxProxyType::HTTP, a.text, 8080, user, password);
       },
       "GetProxyAuthInfonot implemented"},
      {"IJxLxCryptoProxy::OnProxyAuthFailed",
       [](Defaults& d, Args& a) { d.proxy.OnProxyAuthFailed(a.proxy); },
       "OnProxyAuthFailednot implemented"},
      {"IJbCommonHandler::Uninit", [](Defaults& d, Args&) { d.handler.Uninit(); },
       "Uninitnot implemented"},
      {"IJbCommonHandler::InitUserPersistentAuth",
       [](Defaults& d, Args& a) {
         d.handler.InitUserPersistentAuth(a.user, a.text, a.text, a.text, a.options);
       },
       "InitUserPersistentAuthnot implemented"},
      {"IJbCommonHandler::InitUserPersistentAuthComplete",
       [](Defaults& d, Args& a) { d.handler.InitUserPersistentAuthComplete(a.user); },
       "InitUserPersistentAuthCompletenot implemented"},
      {"IJbCommonHandler::IncomingIPCMessage",
       [](Defaults& d, Args& a) { d.handler.IncomingIPCMessage(a.text); },
       "IncomingIPCMessagenot implemented"},
      {"IJbCommonHandler::Heartbeat", [](Defaults& d, Args&) { d.handler.Heartbeat(); },
       "Heartbeatnot implemented"},
      // Meeting library.
      {"IJexobase::Init", [](Defaults& d, Args&) { d.jexobase.Init(nullptr, nullptr, nullptr); },
       "IJexobase::Init not implemented"},
      {"IJexobase::IsInited", [](Defaults& d, Args&) { d.jexobase.IsInited(); },
       "IJexobase::IsInited not implemented"},
      {"IJexobase::GetHasDeviceKeyInSecretStore",
       [](Defaults& d, Args& a) { d.jexobase.GetHasDeviceKeyInSecretStore(a.user, a.text); },
       "IJexobase::GetHasDeviceKeyInSecretStore not implemented"},
      {"IJexobase::CreateMeeting",
       [](Defaults& d, Args& a) { d.jexobase.CreateMeeting(a.user, a.text, a.meeting, nullptr); },
       "IJexobase::CreateMeeting not implemented"},
      {"IJexobase::Logout", [](Defaults& d, Args& a) { d.jexobase.Logout(a.user, a.text); },
       "IJexobase::Logout is not implemented"},
      {"IJexobase::Heartbeat", [](Defaults& d, Args&) { d.jexobase.Heartbeat(); },
       "Heartbeatnot implemented"},
      {"IBulletinBoardListener::OnBulletinBoardPost",
       [](Defaults& d, Args& a) { d.listener.OnBulletinBoardPost(a.item); },
       "IBulletinBoard::OnBulletinBoardPost not implemented"},
      {"IMeeting::Join", [](Defaults& d, Args& a) { d.meeting.Join(a.participant); },
       "IMeeting::Join not implemented"},
      {"IMeeting::Leave", [](Defaults& d, Args&) { d.meeting.Leave(); },
       "IMeeting::Leave not implemented"},
      {"IMeeting::SyncLockServerState", [](Defaults& d, Args&) { d.meeting.SyncLockServerState(true); },
       "IMeeting::SyncLockServerState not implemented"},
      {"IMeeting::SetLock", [](Defaults& d, Args&) { d.meeting.SetLock(true); },
       "IMeeting::SetLock not implemented"},
      {"IMeeting::SetOption",
       [](Defaults& d, Args&) { d.meeting.SetOption(MeetingOptionType_RATCHET, true); },
       "IMeeting::SetMeetingOption not implemented"},
      {"IMeeting::SetLeader", [](Defaults& d, Args& a) { d.meeting.SetLeader(a.participant); },
       "IMeeting::SetLeader not implemented"},
      {"IMeeting::GetParticipantInfo", [](Defaults& d, Args&) { d.meeting.GetParticipantInfo(); },
       "IMeeting::GetParticipantInfo not implemented"},
      {"IMeeting::GetMeetingLeaderSecurityCode",
       [](Defaults& d, Args&) { d.meeting.GetMeetingLeaderSecurityCode(); },
       "IMeeting::GetMeetingLeaderSecurityCode not implemented"},
      {"IMeeting::GetE2EEMeetingCrypto", [](Defaults& d, Args&) { d.meeting.GetE2EEMeetingCrypto(); },
       "IMeeting::GetE2EEMeetingCrypto is not implemented"},
      {"IMeeting::InitiateMCMCryptoSession",
       [](Defaults& d, Args& a) { d.meeting.InitiateMCMCryptoSession(a.u64); },
       "IMeeting::InitiateMCMCryptoSession is not implemented"},
      {"IMeeting::EndMCMCryptoSession",
       [](Defaults& d, Args& a) { d.meeting.EndMCMCryptoSession(a.u64); },
       "IMeeting::EndMCMCryptoSession is not implemented"},
      {"IMeeting::ExtractMeetingKeyFromMCMMessage",
       [](Defaults& d, Args& a) {
         d.meeting.ExtractMeetingKeyFromMCMMessage(a.key, a.u32, a.u64, a.text);
       },
       "IMeeting::ExtractMeetingKeyFromMCMMessage is not implemented"},
      {"IMeeting::EncryptForConfMgr",
       [](Defaults& d, Args& a) {
         d.meeting.EncryptForConfMgr(a.out, a.text, a.text, a.u32, a.participant);
       },
       "IMeeting::EncryptForConfMgr is not implemented"},
      {"IMeeting::DecryptForConfMgr",
       [](Defaults& d, Args& a) {
         d.meeting.DecryptForConfMgr(a.out, a.text, a.text, a.u32, a.u32, a.participant);
       },
       "IMeeting::DecryptForConfMgr is not implemented"},
      {"IMeeting::GetMeetingKey", [](Defaults& d, Args& a) { d.meeting.GetMeetingKey(a.u32); },
       "IMeeting::GetMeetingKey is not implemented"},
      {"IMeeting::GetLatestMeetingKeyGeneration",
       [](Defaults& d, Args&) { d.meeting.GetLatestMeetingKeyGeneration(); },
       "IMeeting::GetLatestMeetingKeyGeneration is not implemented"},
      {"IMeeting::GetPairwiseMeetingKey",
       [](Defaults& d, Args& a) { d.meeting.GetPairwiseMeetingKey(a.participant); },
       "IMeeting::GetPairwiseMeetingKey is not implemented"},
      {"IMeeting::ShareIDPAttestation",
       [](Defaults& d, Args& a) { d.meeting.ShareIDPAttestation(true, false, a.text, a.text); },
       "IMeeting::ShareIDPAttestation not implemented"},
      {"IMeeting::UnshareIDPAttestation", [](Defaults& d, Args&) { d.meeting.UnshareIDPAttestation(); },
       "IMeeting::UnshareIDPAttestation not implemented"},
      {"IMeeting::GetUserID", [](Defaults& d, Args&) { d.meeting.GetUserID(); },
       "IMeeting::GetUserID not implemented"},
      {"IMeeting::GetMeetingDesc", [](Defaults& d, Args&) { d.meeting.GetMeetingDesc(); },
       "IMeeting::GetMeetingDesc not implemented"},
      {"IMeeting::OnBulletinBoardPost",
       [](Defaults& d, Args& a) { d.meeting.OnBulletinBoardPost(a.item); },
       "IBulletinBoard::OnBulletinBoardPost not implemented"},
      {"IJexoApp::GetConfigStr",
       [](Defaults& d, Args&) { d.app.GetConfigStr(JexoAppConfigStrTyp::CACHE_DIR); },
       "GetConfigStrnot implemented"},
      {"IJexoApp::GetProxiesForUrl",
       [](Defaults& d, Args& a) { d.app.GetProxiesForUrl(a.text, a.proxies); },
       "GetProxiesForUrlnot implemented"},
      {"IBulletinBoard::PostToBoard", [](Defaults& d, Args& a) { d.board.PostToBoard(a.item); },
       "IBulletinBoard::PostToBoard not implemented"},
      {"IBulletinBoard::PostToUser",
       [](Defaults& d, Args& a) { d.board.PostToUser(a.item, a.participant); },
       "PostToUser not implemented"},
      {"IBulletinBoard::GetFromBoard", [](Defaults& d, Args& a) { d.board.GetFromBoard(a.filter); },
       "IBulletinBoard::GetFromBoard not implemented"},
      {"IJexoMeetingApp::SetMeetingValue",
       [](Defaults& d, Args& a) { d.meeting_app.SetMeetingValue(a.text, a.bytes); },
       "IJexoApp::SetMeetingValue not implemented"},
      {"IJexoMeetingApp::GetMeetingValue",
       [](Defaults& d, Args& a) { d.meeting_app.GetMeetingValue(a.text); },
       "IJexoApp::GetMeetingValue not implemented"},
      {"IJexoMeetingApp::GetParticipantRoles",
       [](Defaults& d, Args& a) { d.meeting_app.GetParticipantRoles(a.participant); },
       "IJexoApp::GetParticipantRoles not implemented"},
      // Identity service.
      {"IService::Init", [](Defaults& d, Args&) { d.service.Init(nullptr, nullptr); },
       "IService::Init not implemented"},
      {"IService::CreateJxmail", [](Defaults& d, Args&) { d.service.CreateJxmail(); },
       "IService::CreateJxmail not implemented"},
      {"IService::CreateJxmailShared", [](Defaults& d, Args&) { d.service.CreateJxmailShared(); },
       "IService::CreateJxmailShared not implemented"},
      {"IService::CreateVoicemail", [](Defaults& d, Args&) { d.service.CreateVoicemail(); },
       "IService::CreateVoicemail not implemented"},
      {"IService::CreateVoicemailShared",
       [](Defaults& d, Args&) { d.service.CreateVoicemailShared(); },
       "IService::CreateVoicemailShared not implemented"},
      {"IService::UpdateAccessToken",
       [](Defaults& d, Args& a) { d.service.UpdateAccessToken(a.text); },
       "IService::UpdateAccessToken not implemented"},
      {"IService::DeviceIsProvisioned",
       [](Defaults& d, Args& a) { d.service.DeviceIsProvisioned(a.text); },
       "IService::DeviceIsProvisioned not implemented"},
      {"IService::GetIdentityAndDevices",
       [](Defaults& d, Args& a) { d.service.GetIdentityAndDevices(a.text); },
       "IService::GetIdentityAndDevices not implemented"},
      {"IService::EnsureDeviceIsProvisioned",
       [](Defaults& d, Args& a) { d.service.EnsureDeviceIsProvisioned(a.text); },
       "IService::EnsureDeviceIsProvisioned not implemented"},
      {"IService::ProvisionFirstDevice",
       [](Defaults& d, Args& a) { d.service.ProvisionFirstDevice(a.text); },
       "IService::ProvisionFirstDevice not implemented"},
      {"IService::ReviewIdentityAndDevices(reviewed)",
       [](Defaults& d, Args& a) { d.service.ReviewIdentityAndDevices(a.text, a.reviewed); },
       "IService::ReviewIdentityAndDevices not implemented"},
      {"IService::ReviewIdentityAndDevices(seqno)",
       [](Defaults& d, Args& a) {
         d.service.ReviewIdentityAndDevices(a.text, a.u64, a.device_ids, true);
       },
       "IService::ReviewIdentityAndDevices not implemented"},
      {"IService::GetDevicesToReviewForBackupKey",
       [](Defaults& d, Args& a) { d.service.GetDevicesToReviewForBackupKey(a.text, a.text); },
       "GetDevicesToReviewForBackupKey not implemented"},
      {"IService::GetProvisioningIdentityChanges",
       [](Defaults& d, Args& a) { d.service.GetProvisioningIdentityChanges(a.text); },
       "GetProvisioningIdentityChanges not implemented"},
      {"IService::ProvisioningReviewIdentityChanges(reviewed)",
       [](Defaults& d, Args& a) {
         d.service.ProvisioningReviewIdentityChanges(a.text, a.device, a.reviewed);
       },
       "ProvisioningReviewIdentityChanges not implemented"},
      {"IService::ProvisioningReviewIdentityChanges(seqno)",
       [](Defaults& d, Args& a) {
         d.service.ProvisioningReviewIdentityChanges(a.text, a.device, a.u64, a.device_ids, false);
       },
       "ProvisioningReviewIdentityChanges not implemented"},
      {"IService::GetIdentityChanges", [](Defaults& d, Args& a) { d.service.GetIdentityChanges(a.text); },
       "IService::GetIdentityChanges not implemented"},
      {"IService::ReviewIdentityChanges(reviewed)",
       [](Defaults& d, Args& a) { d.service.ReviewIdentityChanges(a.text, a.reviewed); },
       "IService::ReviewIdentityChanges not implemented"},
      {"IService::ReviewIdentityChanges(seqno)",
       [](Defaults& d, Args& a) { d.service.ReviewIdentityChanges(a.text, a.u64, a.device_ids, true); },
       "IService::ReviewIdentityChanges not implemented"},
      {"IService::RevokeDevice(ids)",
       [](Defaults& d, Args& a) { d.service.RevokeDevice(a.text, a.device_ids); },
       "IService::RevokeDevice not implemented"},
      {"IService::RevokeDevice(ids, seqno)",
       [](Defaults& d, Args& a) { d.service.RevokeDevice(a.text, a.device_ids, a.u64, true); },
       "IService::RevokeDevice not implemented"},
      {"IService::RenameDevice", [](Defaults& d, Args& a) { d.service.RenameDevice(a.text, a.text); },
       "IService::RenameDevice not implemented"},
      {"IService::RotatePUK", [](Defaults& d, Args& a) { d.service.RotatePUK(a.text); },
       "IService::RotatePUK not implemented"},
      {"IService::RotateDeviceKey", [](Defaults& d, Args& a) { d.service.RotateDeviceKey(a.text); },
       "IService::RotateDeviceKey not implemented"},
      {"IService::GetJBDeviceID", [](Defaults& d, Args&) { d.service.GetJBDeviceID(); },
       "IService::GetJBDeviceID not implemented"},
      {"IService::GenerateBackupKey", [](Defaults& d, Args& a) { d.service.GenerateBackupKey(a.text); },
       "IService::GenerateBackupKey not implemented"},
      {"IService::SetLockdownMode",
       [](Defaults& d, Args& a) { d.service.SetLockdownMode(a.text, true); },
       "IService::SetLockdownMode not implemented"},
      {"IService::ApproveFromBackupKey(ids)",
       [](Defaults& d, Args& a) {
         d.service.ApproveFromBackupKey(a.text, a.text, a.u64, a.device_ids, true);
       },
       "IService::ApproveFromBackupKey not implemented"},
      {"IService::ApproveFromBackupKey(seqno)",
       [](Defaults& d, Args& a) { d.service.ApproveFromBackupKey(a.text, a.text, a.u64); },
       "IService::ApproveFromBackupKey not implemented"},
      {"IService::GroupCreate", [](Defaults& d, Args& a) { d.service.GroupCreate(a.text, a.group); },
       "IService::GroupCreate not implemented"},
      {"IService::GroupListMembersAndInfo",
       [](Defaults& d, Args& a) { d.service.GroupListMembersAndInfo(a.text, a.group); },
       "IService::GroupListMembersAndInfo not implemented"},
      {"IService::GroupChangeMembers",
       [](Defaults& d, Args& a) { d.service.GroupChangeMembers(a.text, a.group, {}, {}); },
       "IService::GroupChangeMembers not implemented"},
      {"IService::GroupApproveMembers",
       [](Defaults& d, Args& a) { d.service.GroupApproveMembers(a.text, a.group, {}); },
       "IService::GroupApproveMembers not implemented"},
      {"IService::GroupChangeSettings",
       [](Defaults& d, Args& a) { d.service.GroupChangeSettings(a.text, a.group, {}); },
       "IService::GroupChangeSettings not implemented"},
      {"IService::GroupSelfJoin", [](Defaults& d, Args& a) { d.service.GroupSelfJoin(a.text, a.group); },
       "IService::GroupSelfJoin not implemented"},
      {"IService::AcknowledgeRestartedChain",
       [](Defaults& d, Args& a) { d.service.AcknowledgeRestartedChain(a.user, "EMAIL", "", ""); },
       "IService::AcknowledgeRestartedChain not implemented"},
      {"IJexoAppService::SendIPCMessage",
       [](Defaults& d, Args& a) { d.app_service.SendIPCMessage(a.u64, a.text); },
       "IJexoAppService::SendIPCMessage not implemented"},
      // E-mail.
      {"IDecrypterSessionProvider::Size", [](Defaults& d, Args& a) { d.sessions.Size(a.u64); },
       "IDecrypterSessionProvider::Size not implemented"},
      {"IDecrypterSessionProvider::VerificationStatus",
       [](Defaults& d, Args& a) { d.sessions.VerificationStatus(a.u64); },
       "IDecrypterSessionProvider::VerificationStatus not implemented"},
      {"IDecrypterSessionProvider::GetManifestEntries",
       [](Defaults& d, Args& a) { d.sessions.GetManifestEntries(a.u64); },
       "IDecrypterSessionProvider::GetManifestEntries not implemented"},
      {"IDecrypterSessionProvider::DecryptAndVerifyByIndex",
       [](Defaults& d, Args& a) { d.sessions.DecryptAndVerifyByIndex(a.u64, 0, a.text); },
       "IDecrypterSessionProvider::DecryptAndVerifyByIndex not implemented"},
      {"IDecrypterSessionProvider::DecryptAndVerifyByHash",
       [](Defaults& d, Args& a) { d.sessions.DecryptAndVerifyByHash(a.u64, a.hash, a.text); },
       "IDecrypterSessionProvider::DecryptAndVerifyByHash not implemented"},
      {"IDecrypterSessionProvider::CloseDecrypterSession",
       [](Defaults& d, Args& a) { d.sessions.CloseDecrypterSession(a.u64); },
       "IDecrypterSessionProvider::CloseDecrypterSession not implemented"},
      {"IJxmail::Size", [](Defaults& d, Args& a) { d.jxmail.Size(a.u64); },
       "IDecrypterSessionProvider::Size not implemented"},
      {"IJxmail::Uninit", [](Defaults& d, Args&) { d.jxmail.Uninit(); }, "Uninitnot implemented"},
      {"IJxmail::Init", [](Defaults& d, Args&) { d.jxmail.Init(nullptr, nullptr); },
       "Init not implemented"},
      {"IJxmail::EncryptPiece", [](Defaults& d, Args& a) { d.jxmail.EncryptPiece(a.text); },
       "EncryptPiece not implemented"},
      {"IJxmail::DecryptPiece", [](Defaults& d, Args& a) { d.jxmail.DecryptPiece(a.entry, a.text); },
       "IJxmail::DecryptPiece not implemented"},
      {"IJxmail::CreateManifest(hidden)",
       [](Defaults& d, Args& a) {
         d.jxmail.CreateManifest(a.text, a.text, a.strings, a.strings, {a.entry}, a.text,
                                 a.key_options);
       },
       "CreateManifest not implemented"},
      {"IJxmail::OpenDecrypterSession",
       [](Defaults& d, Args& a) {
         d.jxmail.OpenDecrypterSession(a.text, a.text, a.text, a.text, a.text, a.decrypt_options);
       },
       "OpenDecrypterSession not implemented"},
      {"IJxmail::OpenDecrypterSessionV2",
       [](Defaults& d, Args& a) {
         d.jxmail.OpenDecrypterSessionV2(a.text, a.text, a.text, a.text, a.text, a.decrypt_options);
       },
       "OpenDecrypterSessionV2 not implemented"},
      {"IJxmail::HasIdentityByEmail",
       [](Defaults& d, Args& a) { d.jxmail.HasIdentityByEmail(a.text, a.text); },
       "HasIdentityByEmail not implemented"},
      {"IJxmail::HasIdentityByEmailBatch",
       [](Defaults& d, Args& a) { d.jxmail.HasIdentityByEmailBatch(a.text, a.strings); },
       "HasIdentityByEmailBatch not implemented"},
      {"IJxmail::EncryptLabel", [](Defaults& d, Args& a) { d.jxmail.EncryptLabel(a.text, a.text, a.text); },
       "EncryptLabel not implemented"},
      {"IJxmail::DecryptLabel", [](Defaults& d, Args& a) { d.jxmail.DecryptLabel(a.text, a.text, a.text); },
       "DecryptLabel not implemented"},
      {"IJxmail::EncryptUserSetting",
       [](Defaults& d, Args& a) {
         d.jxmail.EncryptUserSetting(a.text, a.text, jxmail::UserSettingType::SIGNATURE, a.text);
       },
       "EncryptUserSetting not implemented"},
      {"IJxmail::DecryptUserSetting",
       [](Defaults& d, Args& a) {
         d.jxmail.DecryptUserSetting(a.text, a.text, jxmail::UserSettingType::SIGNATURE, a.text);
       },
       "DecryptUserSetting not implemented"},
      {"IJxmail::EncryptSubject",
       [](Defaults& d, Args& a) { d.jxmail.EncryptSubject(a.text, a.text, a.text); },
       "EncryptSubject not implemented"},
      {"IJxmail::DecryptSubject",
       [](Defaults& d, Args& a) { d.jxmail.DecryptSubject(a.text, a.text, a.text); },
       "DecryptSubject not implemented"},
      {"IJxmail::UserKeys", [](Defaults& d, Args& a) { d.jxmail.UserKeys(a.text); },
       "UserKeys not implemented"},
      {"IJxmail::CheckMinManifestVersion",
       [](Defaults& d, Args&) { d.jxmail.CheckMinManifestVersion(); },
       "CheckMinManifestVersion not implemented"},
      {"IJxmail::VerifyFingerprint",
       [](Defaults& d, Args& a) { d.jxmail.VerifyFingerprint(a.text, a.text, a.text); },
       "VerifyFingerprint not implemented"},
      {"IJxmail::ParseManifest", [](Defaults& d, Args& a) { d.jxmail.ParseManifest(a.text); },
       "ParseManifest not implemented"},
      {"IJxmailApp::FingerprintChanged",
       [](Defaults& d, Args& a) { d.jxmail_app.FingerprintChanged(a.text, {}); },
       "IJxmailApp::FingerprintChanged not implemented"},
      {"IJxmailApp::NeedDeviceApproval",
       [](Defaults& d, Args& a) { d.jxmail_app.NeedDeviceApproval(a.text, {}); },
       "IJxmailApp::NeedDeviceApproval not implemented"},
      {"IJxmailApp::SendIPCMessage",
       [](Defaults& d, Args& a) { d.jxmail_app.SendIPCMessage(a.text); },
       "SendIPCMessagenot implemented"},
      // Voicemail.
      {"IVoicemail::Init", [](Defaults& d, Args&) { d.vm.Init(nullptr); }, "Init not implemented"},
      {"IVoicemail::InitUserPersistentAuth(options)",
       [](Defaults& d, Args& a) { d.vm.InitUserPersistentAuth(a.options); },
       "InitUserPersistentAuth not implemented"},
      {"IVoicemail::InitUserPersistentAuth(user, ...)",
       [](Defaults& d, Args& a) {
         d.vm.InitUserPersistentAuth(a.user, a.text, a.text, a.text, a.options);
       },
       "InitUserPersistentAuthnot implemented"},
      {"IVoicemail::InitUserPersistentAuthComplete()",
       [](Defaults& d, Args&) { d.vm.InitUserPersistentAuthComplete(); },
       "InitUserPersistentAuthComplete not implemented"},
      {"IVoicemail::InitUserPersistentAuthComplete(user)",
       [](Defaults& d, Args& a) { d.vm.InitUserPersistentAuthComplete(a.user); },
       "InitUserPersistentAuthCompletenot implemented"},
      {"IVoicemail::OpenDecryptionSession",
       [](Defaults& d, Args& a) { d.vm.OpenDecryptionSession(a.text, a.text); },
       "OpenDecryptionSession not implemented"},
      {"IVoicemail::ReadPlaintext", [](Defaults& d, Args& a) { d.vm.ReadPlaintext(a.text, a.text, 0, 1); },
       "ReadPlaintext not implemented"},
      {"IVoicemail::CancelReadPlaintext",
       [](Defaults& d, Args& a) { d.vm.CancelReadPlaintext(a.text, a.text); },
       "CancelReadPlaintext not implemented"},
      {"IVoicemail::OnReadCiphertext",
       [](Defaults& d, Args& a) { d.vm.OnReadCiphertext(a.text, a.text, true, a.text); },
       "OnReadCiphertext not implemented"},
      {"IVoicemail::GetPlaintextLength",
       [](Defaults& d, Args& a) { d.vm.GetPlaintextLength(a.text, a.text); },
       "GetPlaintextLength not implemented"},
      {"IVoicemail::GetCiphertextRange",
       [](Defaults& d, Args& a) { d.vm.GetCiphertextRange(a.text, a.text, 0, 1); },
       "GetCiphertextRange not implemented"},
      {"IVoicemail::CloseDecryptionSession",
       [](Defaults& d, Args& a) { d.vm.CloseDecryptionSession(a.text); },
       "CloseDecryptionSession not implemented"},
      {"IVoicemail::CanDecrypt", [](Defaults& d, Args& a) { d.vm.CanDecrypt(a.text, a.can_decrypt); },
       "CanDecrypt not implemented"},
      {"IVoicemailApp::GetProxiesForUrl",
       [](Defaults& d, Args& a) { d.vm_app.GetProxiesForUrl(a.text, a.proxies); },
       "GetProxiesForUrlnot implemented"},
      // Phone.
      {"IJexoPhone::Init", [](Defaults& d, Args&) { d.phone.Init(nullptr, nullptr); },
       "IJexoPhone::Init not implemented"},
      {"IJexoPhone::StartCall",
       [](Defaults& d, Args& a) { d.phone.StartCall(a.user, a.text, a.text, true); },
       "IJexoPhone::StartCall not implemented"},
      {"IJexoPhone::EndCall", [](Defaults& d, Args& a) { d.phone.EndCall(a.text); },
       "IJexoPhone::EndCall not implemented"},
      {"IJexoPhone::GetCallerSecurityCode",
       [](Defaults& d, Args& a) { d.phone.GetCallerSecurityCode(a.text); },
       "IJexoPhone::GetCallerSecurityCode not implemented"},
      {"IJexoPhone::Heartbeat", [](Defaults& d, Args&) { d.phone.Heartbeat(); },
       "Heartbeatnot implemented"},
      {"IJexoPhoneApp::SendUserMessage",
       [](Defaults& d, Args& a) { d.phone_app.SendUserMessage(a.text, a.bytes); },
       "IJexoPhoneApp::SendUserMessage not implemented"},
      {"IJexoPhoneCrypto::Init", [](Defaults& d, Args& a) { d.phone_crypto.Init(a.text, a.text, a.text); },
       "IJexoPhoneCrypto::Init not implemented"},
      {"IJexoPhoneCrypto::Encrypt",
       [](Defaults& d, Args& a) { d.phone_crypto.Encrypt(a.buffer, &a.u64, a.buffer, 1); },
       "IJexoPhoneCrypto::Encrypt not implemented"},
      {"IJexoPhoneCrypto::Decrypt",
       [](Defaults& d, Args& a) { d.phone_crypto.Decrypt(a.buffer, &a.u64, a.buffer, 1); },
       "IJexoPhoneCrypto::Decrypt not implemented"},
      {"IJexoPhoneCrypto::CiphertextSizeEstimate",
       [](Defaults& d, Args& a) { d.phone_crypto.CiphertextSizeEstimate(&a.u64, 1); },
       "IJexoPhoneCrypto::CiphertextSizeEstimate not implemented"},
      {"IJexoPhoneCrypto::PlaintextSizeEstimate",
       [](Defaults& d, Args& a) { d.phone_crypto.PlaintextSizeEstimate(&a.u64, a.buffer, 1); },
       "IJexoPhoneCrypto::PlaintextSizeEstimate not implemented"},
  };
  return cases;
}

TEST(InterfaceDefaultsTest, ThrowingDefaultsRaiseTheirFixedTexts) {
  for (auto const& c : ThrowCases()) {
    SCOPED_TRACE(c.operation);
    Defaults defaults;
    Args args;
    EXPECT_EQ(ThrownText([&] { c.call(defaults, args); }), c.text);
  }
}

TEST(InterfaceDefaultsTest, FailingReadsLeaveTheirOutputAlone) {
  Defaults d;
  std::vector<std::uint8_t> value{4, 2};
  EXPECT_EQ(ThrownText([&] { d.secrets.Get("k", &value); }), "Getnot implemented");
  EXPECT_EQ(ThrownText([&] { d.memory.GetMemoryKV("k", &value); }), "GetMemoryKV not implemented");
  EXPECT_EQ(value, (std::vector<std::uint8_t>{4, 2}));
}

// Defaults of kind "nothing": they return at once. Each object overrides
// nothing, so a default that forwarded or threw would show here.
TEST(InterfaceDefaultsTest, SilentDefaultsReturnWithoutEffect) {
  Defaults d;
  Args a;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"OnJexobaseError", [&] { d.common.OnJexobaseError(ErrorDesc(1, "boom")); }},
      {"OnJexobaseLog", [&] { d.common.OnJexobaseLog("line", LogLevel_Error); }},
      {"OnInitUserPersistentAuthEx",
       [&] { d.common.OnInitUserPersistentAuthEx(a.user, a.text, a.text, a.text, true, a.text); }},
      {"OnInitUserPersistentAuth",
       [&] { d.common.OnInitUserPersistentAuth(a.user, a.text, a.text, a.text, false); }},
      {"IJexobase::OnUserCompletedInputAuthInfo",
       [&] { d.jexobase.OnUserCompletedInputAuthInfo(a.proxy, true); }},
      {"OnBulletinBoardItemsReady", [&] { d.listener.OnBulletinBoardItemsReady("pkp"); }},
      {"OnMeetingValueChanged", [&] { d.meeting.OnMeetingValueChanged("k", a.bytes); }},
      {"OnMeetingValueDeleted", [&] { d.meeting.OnMeetingValueDeleted("k"); }},
      {"OnParticipantJoin", [&] { d.meeting.OnParticipantJoin(a.participant); }},
      {"OnParticipantLeave",
       [&] { d.meeting.OnParticipantLeave(a.participant, ParticipantLeftReason_Removed); }},
      {"OnParticipantProfileUpdate", [&] { d.meeting.OnParticipantProfileUpdate(a.participant); }},
      {"IJexoApp::SendIPCMessage", [&] { d.app.SendIPCMessage(a.text); }},
      {"IJexoApp::OnJexobaseLog", [&] { d.app.OnJexobaseLog("line", LogLevel_Info); }},
      {"OnKeyRotation", [&] { d.meeting_app.OnKeyRotation(a.u32, a.u64); }},
      {"OnMeetingKeyReady", [&] { d.meeting_app.OnMeetingKeyReady(); }},
      {"OnLeaderSecurityCodeChanged", [&] { d.meeting_app.OnLeaderSecurityCodeChanged(); }},
      {"OnParticipantInfoChanged", [&] { d.meeting_app.OnParticipantInfoChanged({}); }},
      {"OnMeetingLockChanged", [&] { d.meeting_app.OnMeetingLockChanged(true); }},
      {"OnMeetingAborted", [&] { d.meeting_app.OnMeetingAborted("why"); }},
      {"OnParticipantRejected", [&] { d.meeting_app.OnParticipantRejected(a.participant); }},
      {"OnIdentityAttestationPostResultForMeeting",
       [&] {
         d.meeting_app.OnIdentityAttestationPostResultForMeeting(
             ErrorOrResult<IdentityAttestationPostResult>(IdentityAttestationPostResult{}));
       }},
      {"DeleteMeetingValue", [&] { d.meeting_app.DeleteMeetingValue("k"); }},
      {"DeleteMeetingValues", [&] { d.meeting_app.DeleteMeetingValues(a.strings); }},
      {"SendMCMCryptoSessionMessage",
       [&] { d.meeting_app.SendMCMCryptoSessionMessage(a.u64, "m"); }},
      {"IService::IncomingIPCMessage(bytes)", [&] { d.service.IncomingIPCMessage(a.text); }},
      {"IService::IncomingIPCMessage(peer, bytes)",
       [&] { d.service.IncomingIPCMessage(a.u64, a.text); }},
      {"OnJPNSConnect", [&] { d.service.OnJPNSConnect(); }},
      {"OnJPNSDisconnect", [&] { d.service.OnJPNSDisconnect(); }},
      {"OnJPNSPushData", [&] { d.service.OnJPNSPushData("{}"); }},
      {"OnLogoutAndDeprovision", [&] { d.app_service.OnLogoutAndDeprovision(a.user); }},
      {"OnRevokeDevice",
       [&] { d.app_service.OnRevokeDevice("r", ErrorOrResult<std::nullptr_t>(nullptr)); }},
      {"OnGetIdentityAndDevices",
       [&] { d.app_service.OnGetIdentityAndDevices("r", ErrorDesc(20001, "x")); }},
      {"OnIdentityOrDeviceChanged", [&] { d.app_service.OnIdentityOrDeviceChanged({}); }},
      {"OnAccessLossWarning", [&] { d.app_service.OnAccessLossWarning("r", {}); }},
      {"NotifyNeedBackupKey", [&] { d.app_service.NotifyNeedBackupKey(); }},
      {"NotifyDeviceApproved(service)", [&] { d.app_service.NotifyDeviceApproved({true}); }},
      {"RequestEscrowConsent", [&] { d.app_service.RequestEscrowConsent({}); }},
      {"OnGroupSelfJoin", [&] { d.app_service.OnGroupSelfJoin("r", ErrorDesc(1, "x")); }},
      {"OnManifestCreated",
       [&] { d.jxmail_app.OnManifestCreated("c", ErrorOrResult<std::string>(std::string("m"))); }},
      {"OnOpenDecrypterSessionV2",
       [&] {
         d.jxmail_app.OnOpenDecrypterSessionV2(
             "c", ErrorOrResult<std::uint64_t, jxmail::OnOpenDecrypterSessionV2Error>(
                      jxmail::OnOpenDecrypterSessionV2Error(ErrorDesc(50001, "approve"), {})));
       }},
      {"OnUserSettingDecrypted",
       [&] {
         d.jxmail_app.OnUserSettingDecrypted("c", jxmail::UserSettingType::VACATION_RESPONSE,
                                             ErrorDesc(1, "x"));
       }},
      {"NotifyUserKeys", [&] { d.jxmail_app.NotifyUserKeys("c", ErrorDesc(1, "x")); }},
      {"NotifyDeviceApproved(e-mail)", [&] { d.jxmail_app.NotifyDeviceApproved(); }},
      {"OnFingerprintVerified",
       [&] { d.jxmail_app.OnFingerprintVerified("c", ErrorOrResult<std::nullptr_t>(nullptr)); }},
      {"OnOpenDecryptionSession",
       [&] { d.vm_app.OnOpenDecryptionSession("s", ErrorOrResult<std::nullptr_t>(nullptr)); }},
      {"ReadCiphertext", [&] { d.vm_app.ReadCiphertext("s", "c", 0, 10); }},
      {"CancelReadCiphertext", [&] { d.vm_app.CancelReadCiphertext("s", "c"); }},
      {"OnGetPlaintextLength",
       [&] { d.vm_app.OnGetPlaintextLength("s", "c", ErrorOrResult<std::uint64_t>(10)); }},
      {"OnCanDecrypt", [&] { d.vm_app.OnCanDecrypt("c", ErrorDesc(1, "x")); }},
      {"NotifyDeviceApproved(voicemail)", [&] { d.vm_app.NotifyDeviceApproved({false}); }},
      {"OnRecvUserMessage", [&] { d.phone.OnRecvUserMessage("call", a.bytes); }},
      {"OnCallKeyEstablished", [&] { d.phone_app.OnCallKeyEstablished("call", "k1", "k2"); }},
      {"OnCallKeyError", [&] { d.phone_app.OnCallKeyError("call", ErrorDesc(1, "x")); }},
  };
  for (auto const& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ThrownText(call), "<no exception>");
  }
}

TEST(InterfaceDefaultsTest, FixedValues) {
  Defaults d;
  // The meeting host app's IPC: unsupported, and messages are dropped.
  EXPECT_FALSE(d.app.IPCSupported());
  IAppIPC& ipc = d.app;
  EXPECT_FALSE(ipc.IPCSupported());
  EXPECT_EQ(ThrownText([&] { ipc.SendIPCMessage("x"); }), "<no exception>");
  // No keys, no reads.
  EXPECT_TRUE(d.meeting_app.GetMeetingValues({}).empty());
}

// The default GetMeetingValues serves one host call with a read of each
// key, and each read passes the gate of that call on its own: once the
// object is cut off from its host in one read, no key after it is asked.
TEST(InterfaceDefaultsTest, TheDefaultMeetingValuesReadAsksNoKeyOnceItsCallsGateClosed) {
  struct ReadKeys : IJexoMeetingApp {
    std::vector<std::uint8_t> GetMeetingValue(std::string const& key) override {
      asked.push_back(key);
      if (in_read) std::exchange(in_read, nullptr)();
      return {1};
    }
    std::vector<std::string> asked;
    std::function<void()> in_read;
  } app;
  const std::vector<std::string> keys{"a", "b", "c"};
  const auto read = [&] { return app.GetMeetingValues(keys); };
  // Called by the host itself, outside every host call, and as a host call.
  EXPECT_EQ(read().size(), 3U);
  const auto gate = std::make_shared<HostGate>();
  EXPECT_EQ(CallHost(*gate, read).size(), 3U);
  app.asked.clear();
  app.in_read = [&] { gate->Close(); };
  EXPECT_THROW(CallHost(*gate, read), ClientException);
  EXPECT_EQ(app.asked, std::vector<std::string>{"a"});
}

TEST(InterfaceDefaultsTest, ThrowErrorWithAnEmptyMessage) {
  EXPECT_EQ(ThrownText([] { jexobase_throw_error(""); }), "");
}

}  // namespace
}  // namespace jexobase
