#pragma once

// The strings that two parts of the library, or two parties of the protocol,
// must agree on byte for byte: names of secret-store entries, meeting values,
// bulletin-board categories and handlers, and the domain-separation labels
// bound into every signature, key derivation, MAC, hash, VRF input and
// associated-data block. Other participants, other library instances and the
// key server compute the same labels, so a changed character breaks
// interoperability.
//
// The constants are inline variables: one object each, built before any
// variable defined later in a translation unit that includes this header,
// so they are ready for the static initialisation of other modules too.

#include <string>

namespace jexobase {

// Secret-store entry of the phase-1 device key.
inline const std::string kSSKDeviceKeyPhase1 = "JDK1";
// Secret-store entry of the phase-2 device key.
inline const std::string kSSKDeviceKeyPhase2 = "JDK2";
// The hardware id under which phase-2 device keys are stored, so that the
// entry's name stays when the host's hardware id changes.
inline const std::string kFixedPhase2HardwareID = "hwid-p2";
// Secret-store entry of the ephemeral keys.
inline const std::string kSSKEphemeralKeys = "JEDKS";
// Secret-store entry of the index of device keys the service keeps for
// other instances.
inline const std::string kSSKShadowRecords = "JSHDR";
// Secret-store entry of the identity-provider details.
inline const std::string kSSKIdpDetailsKey = "JIDPD";
// Key prefix of the device-secret cache entries.
inline const std::string dkc_key_prefix = "dkc_";
// Key prefixes of further cache entries.
inline const std::string mdks_key_prefix = "mdks_";
inline const std::string ff_key_prefix = "ff_";
// Meeting value: latest meeting-key generation.
inline const std::string kMeetingValueLatestGenerationKey = "mkg";
// Meeting value: leader heartbeat.
inline const std::string kMeetingValueHeartbeatKey = "hb";
// Meeting value: feature flags.
inline const std::string kMeetingValueFeatureFlags = "ff";
// Meeting value: lock of a lite meeting.
inline const std::string kMeetingValueLiteMeetingLock = "litelock";
// A meeting-value key made from a prefix is the prefix directly followed by
// the rest of the key.
// Meeting-value key prefix of the leader participant list.
inline const std::string kMeetingValueLinkKeyPrefix = "lpl_";
// Meeting-value key prefix of participant key packs.
inline const std::string kMeetingValuePKPKeyPrefix = "pkp_";
// Meeting-value key prefix of per-packet keys.
inline const std::string kMeetingValuePerPacketKeyPrefix = "ppk_";
// Meeting-value key prefix of meeting-key challenges.
inline const std::string kMeetingValueMKChallenge = "lpl_mkc_";
// Meeting-value key prefix of webinar encryption-key responses.
inline const std::string kMeetingValueWebinarEncryptionKeyResponsePrefix = "wekr_";
// Meeting value: webinar encryption-key fingerprint.
inline const std::string kMeetingValueWebinarEncryptionKeyFingerprint = "wekfp";
// Name of an in-memory database.
inline const std::string SQLiteMemoryDB = ":memory:";
// Base name of the database file.
inline const std::string SQLiteDefaultFilename = "jexobase";
// Extension of the database file.
inline const std::string SQLiteDefaultFilenameExt = ".enc.db";
// Identifier of the voicemail object's logout-and-deprovision handler.
inline const std::string kVoicemailLogoutAndDeprovisionHandlerID =
    "Voicemail::handleOnLogoutAndDeprovision";
// Identifier of the e-mail object's logout-and-deprovision handler.
inline const std::string kJxmailLogoutAndDeprovisionHandlerID =
    "Jxmail::handleOnLogoutAndDeprovision";
// Identifier of the service's device-key change handler.
inline const std::string kServiceBroadcastDeviceKeyHandlerID = "Service::broadcastDeviceKey";
// Identifier of the service's logout-and-deprovision handler. Its name says
// "Server" where its value says "Service"; both are kept as they are.
inline const std::string kServerLogoutAndDeprovisionHandlerID =
    "Service::broadcastOnLogoutAndDeprovision";
// Bulletin-board category: meeting seed.
inline const std::string kBulletinBoardCategoryMeetingSeed = "mk";
// Bulletin-board category: meeting lock request.
inline const std::string kBulletinBoardCategoryMeetingLockRequest = "ml";
// Bulletin-board category: meeting lock rejection.
inline const std::string kBulletinBoardCategoryMeetingLockRejection = "mlr";
// Bulletin-board category: meeting rejection.
inline const std::string kBulletinBoardCategoryMeetingRejection = "mr";
// Bulletin-board category: participant key pack.
inline const std::string kBulletinBoardCategoryParticipantKeyPack = "pkp";
// Bulletin-board category: identity sharing token.
inline const std::string kBulletinBoardCategoryIdentitySharingToken = "ist";
// Bulletin-board category: webinar encryption-key request.
inline const std::string kBulletinBoardCategoryWebinarEncryptionKeyRequest = "wekr";
// Text of a true boolean.
inline const std::string truestr = "true";
// Text of a false boolean.
inline const std::string falsestr = "false";

// Domain-separation labels.
inline const std::string CtxStrMeetingBindingWOOF = "Jexobase-1-SharedServer-Sig-MeetingBinding";
inline const std::string CtxStrMeetingBindingRequestWOOF =
    "Jexobase-1-SharedServer-Sig-MeetingBindingRequest";
inline const std::string CtxStrServerKeyWOOF = "Sftxnggq-6-EliholNloehe-Jkp-UkyovdGnu";
inline const std::string CtxStrEncryptionKeyAnnouncementSig =
    "Jexobase-1-ClientOnly-Sig-EncryptionKeyAnnouncement";
inline const std::string CtxStrIdentityAnnouncementSig =
    "Jexobase-1-ClientOnly-Sig-IdentityAnnouncement";
inline const std::string CtxStrLPLSigMaterial = "Cdgcqoul-3-XqwlbeDouv-Vhj-MppmleFhzstaneyksUdos";
inline const std::string CtxStrMeetingLockRequestMaterial =
    "Islkrnrp-6-RiwxgbBvun-Anp-FdmmormTkevOvtrfee";
inline const std::string CtxStrMeetingLockRejectionMaterial =
    "Lwhyywti-6-UvzobnZwfw-Xmb-UbxubecFmjwVktpscraa";
inline const std::string CtxStrMeetingRejectionMaterial =
    "Jexobase-1-ClientOnly-Sig-MeetingRejection";
inline const std::string CtxStrDeriveEncryptionKeyMeetingSeed =
    "Prrnrsmz-8-ZugnehVyso-VBV-AvaDgivgxpXxqh";
inline const std::string CtxStrDeriveEncryptionKeyMeetingSeedLite =
    "Prrnrsmz-8-ZugnehVyso-VBV-AvaDgivgxpXxqh-Cfbp";
inline const std::string CtxStrEncryptionKeyMeetingSeed =
    "Hhjiogni-0-ZskcaqBxjg-Zsj-RebvfrxmqwGanPnldddvWnyq";
inline const std::string CtxStrEncryptionKeyMeetingSeedLite =
    "Hhjiogni-0-ZskcaqBxjg-Zsj-RebvfrxmqwGanPnldddvWnyq-Pcxk";
inline const std::string CtxStrDeriveSecretStoreEncryptionKeyFromKWK =
    "Jexobase-1-ClientOnly-KDF-SecretStoreEncryptionKeyFromKWK";
inline const std::string CtxStrSecretStoreEncrypt = "Jexobase-1-ClientOnly-KDF-SecretStore";
inline const std::string CtxStrPostDeviceKeyWOOF = "Jexobase-1-SharedClient-Sig-PostDeviceKey";
inline const std::string CtxStrEncryptionKeySessionKey = "Jexobase-1-ClientOnly-KDF-KeySessionKey";
inline const std::string CtxStrRevokeDeviceKeyWOOF =
    "Jexobase-1-SharedClient-Sig-PostRevokeDeviceKey";
inline const std::string CtxStrSecurityCode = "Jexobase-1-ClientOnly-MAC-SecurityCode";
inline const std::string CtxStrDerivePerPacketKeyBoxEncryptionKey =
    "Jexobase-1-ClientOnly-KDF-PerPacketKeyBox";
inline const std::string CtxStrPerPacketKeyBoxEncryption =
    "Jexobase-1-ClientOnly-Sig-PerPacketKeyBox";
inline const std::string CtxClientKDFSQLite = "Ymgevikc-7-UgjwuiNtui-VGE-JDTppd";
inline const std::string CtxStrMeetingLockLiteKeyedListHash =
    "Jexobase-1-ClientOnly-Hash-MeetingLockLite";
inline const std::string CtxStrMeetingLockLiteSig = "Jexobase-1-ClientOnly-Sig-MeetingLockLite";
inline const std::string CtxStrIdentityAttestationSig =
    "Jexobase-1-ClientOnly-Sig-IdentityAttestation";
inline const std::string CtxSharedServerKDFSigchainAccessToken =
    "Jexobase-2-SharedServer-KDF-SigchainAccessToken";
inline const std::string CtxSharedClientSigDeviceKeyAuthBundle =
    "Uwyjslcq-1-FmpkrqTpklvl-Ilk-OmmsboPxvObzjVkdshn";
inline const std::string CtxStrSigchainUserFingerprint =
    "Jexobase-2-ClientOnly-Hash-UserFingerprint";
inline const std::string CtxStrSigchainGroupFingerprint =
    "Jexobase-2-ClientOnly-Hash-GroupFingerprint";
inline const std::string CtxStrSigUserRoot = "Jexobase-2-SharedClient-Sig-UserRoot";
inline const std::string CtxStrSigDeviceAdd = "Jexobase-2-SharedClient-Sig-DeviceAdd";
inline const std::string CtxStrSigDeviceApprove = "Jexobase-2-SharedClient-Sig-DeviceApprove";
inline const std::string CtxStrSigDeviceRevoke = "Jexobase-2-SharedClient-Sig-DeviceRevoke";
inline const std::string CtxStrSigPerUserKeyRotate = "Jexobase-2-SharedClient-Sig-PUKRotate";
inline const std::string CtxStrSigDeviceRotateExisting =
    "Jexobase-2-SharedClient-Sig-DeviceRotateExisting";
inline const std::string CtxStrSigDeviceRotateNew = "Jexobase-2-SharedClient-Sig-DeviceRotateNew";
inline const std::string CtxStrSigDeviceRename = "Jexobase-2-SharedClient-Sig-DeviceRenameExisting";
inline const std::string CtxStrSigDeviceAddAndApproveExisting =
    "Jexobase-2-SharedClient-Sig-DeviceAddAndApproveExisting";
inline const std::string CtxStrSigDeviceAddAndApproveNew =
    "Jexobase-2-SharedClient-Sig-DeviceAddAndApproveNew";
inline const std::string CtxStrSigSetLockdown = "Jexobase-2-SharedClient-Sig-SetLockdown";
inline const std::string CtxStrSigContactSyncCheckpoint =
    "Jexobase-2-SharedClient-Sig-ContactSyncCheckpoint";
inline const std::string CtxClientKDFPerUserX25519 = "Jexobase-2-ClientOnly-KDF-PerUserX25519";
inline const std::string CtxClientKDFPerUserRandomizationSeed =
    "Jexobase-2-ClientOnly-KDF-PerUserRandomizationSeed";
inline const std::string CtxClientKDFPerUserRandomizationCommitment =
    "Jexobase-2-ClientOnly-KDF-PerUserRandomizationCommitment";
inline const std::string CtxClientKDFPerUserSymmetricKey =
    "Jexobase-2-ClientOnly-KDF-PerUserSymmetricKey";
inline const std::string CtxClientADPUKPropagation = "Jexobase-2-ClientOnly-AD-PUKPropagation";
inline const std::string CtxClientADEscrowDevice = "Jexobase-2-ClientOnly-AD-EscrowDevice";
inline const std::string CtxClientSigDeviceApproveByEA =
    "Jexobase-2-SharedClient-Sig-DeviceApproveEscrowAdmin";
inline const std::string CtxClientSigDeviceRevokeByEA =
    "Jexobase-2-SharedClient-Sig-DeviceRevokeEscrowAdmin";
inline const std::string CtxClientSigDeviceRotateByEA =
    "Jexobase-2-SharedClient-Sig-DeviceRotateEscrowAdmin";
inline const std::string CtxClientKDFPerUserEmailSeed =
    "Jexobase-2-ClientOnly-KDF-PerUserApplication0_Seed";
inline const std::string CtxClientKDFPerUserVoicemailSeed =
    "Jexobase-2-ClientOnly-KDF-PerUserApplication1_Seed";
inline const std::string CtxClientKDFPerUserApplication2_Seed =
    "Jexobase-2-ClientOnly-KDF-PerUserApplication2_Seed";
inline const std::string CtxClientKDFPerUserApplication3_Seed =
    "Jexobase-2-ClientOnly-KDF-PerUserApplication3_Seed";
inline const std::string CtxClientKDFPerUserEmailX25519 =
    "Jexobase-2-ClientOnly-KDF-PerUserApplication0_X25519";
inline const std::string CtxClientKDFPerUserVoicemailX25519 =
    "Jexobase-2-ClientOnly-KDF-PerUserApplication1_X25519";
inline const std::string CtxClientKDFPerUserApplication2_X25519 =
    "Jexobase-2-ClientOnly-KDF-PerUserApplication2_X25519";
inline const std::string CtxClientKDFPerUserApplication3_X25519 =
    "Jexobase-2-ClientOnly-KDF-PerUserApplication3_X25519";
inline const std::string CtxStrSigGroupRoot = "Jexobase-3-SharedClient-Sig-GroupRoot";
inline const std::string CtxStrSigGroupApproveMembers =
    "Jexobase-3-SharedClient-Sig-GroupApproveMembers";
inline const std::string CtxStrSigGroupRoster = "Jexobase-3-SharedClient-Sig-GroupRoster";
inline const std::string CtxStrSigGroupSettings = "Jexobase-3-SharedClient-Sig-GroupSettings";
inline const std::string CtxStrSigGroupEmailChange = "Jexobase-3-SharedClient-Sig-GroupEmailChange";
inline const std::string CtxStrSigGroupSelfJoin = "Jexobase-3-SharedClient-Sig-GroupSelfJoin";
inline const std::string CtxStrSigGroupKeysRoot = "Jexobase-3-SharedClient-Sig-GroupKeysRoot";
inline const std::string CtxStrSigGroupKeysUpdate = "Jexobase-3-SharedClient-Sig-GroupKeysUpdate";
inline const std::string CtxClientKDFPerGroupX25519 = "Jexobase-3-ClientOnly-KDF-PerGroupX25519";
inline const std::string CtxClientKDFPerGroupRandomizationSeed =
    "Jexobase-3-ClientOnly-KDF-PerGroupRandomizationSeed";
inline const std::string CtxClientKDFPerGroupRandomizationCommitment =
    "Jexobase-3-ClientOnly-KDF-PerGroupRandomizationCommitment";
inline const std::string CtxClientKDFPerGroupSymmetricKey =
    "Jexobase-3-ClientOnly-KDF-PerGroupSymmetricKey";
inline const std::string CtxClientADPGKPropagationViaPUK =
    "Jexobase-3-ClientOnly-AD-PGKPropagationViaPUK";
inline const std::string CtxClientADPGKPropagationViaPGK =
    "Jexobase-3-ClientOnly-AD-PGKPropagationViaPGK";
inline const std::string CtxClientKDFPerGroupEmailSeed =
    "Jexobase-3-ClientOnly-KDF-PerGroupApplication0_Seed";
inline const std::string CtxClientKDFPerGroupVoicemailSeed =
    "Jexobase-3-ClientOnly-KDF-PerGroupApplication1_Seed";
inline const std::string CtxClientKDFPerGroupApplication2_Seed =
    "Jexobase-3-ClientOnly-KDF-PerGroupApplication2_Seed";
inline const std::string CtxClientKDFPerGroupApplication3_Seed =
    "Jexobase-3-ClientOnly-KDF-PerGroupApplication3_Seed";
inline const std::string CtxClientKDFPerGroupEmailX25519 =
    "Jexobase-3-ClientOnly-KDF-PerGroupApplication0_X25519";
inline const std::string CtxClientKDFPerGroupVoicemailX25519 =
    "Jexobase-3-ClientOnly-KDF-PerGroupApplication1_X25519";
inline const std::string CtxClientKDFPerGroupApplication2_X25519 =
    "Jexobase-3-ClientOnly-KDF-PerGroupApplication2_X25519";
inline const std::string CtxClientKDFPerGroupApplication3_X25519 =
    "Jexobase-3-ClientOnly-KDF-PerGroupApplication3_X25519";
inline const std::string CtxPhoneCallBindingRequestWOOF =
    "Jexobase-1-SharedServer-Sig-PhoneCallBindingRequest";
inline const std::string CtxStrPhoneEncryptionKeySessionKey =
    "Jexobase-2-ClientOnly-KDF-PhoneKeySessionKey";
inline const std::string CtxStrPhoneSecurityCodeWOOF =
    "Jexobase-2-ClientOnly-KDF-PhoneSecurityCode";
inline const std::string CtxPhoneCallBindingWOOF = "Jexobase-1-SharedServer-Sig-PhoneCallBinding";
inline const std::string CtxClientKDFPerUserEmailSeedLegacy =
    "Jexobase-2-ClientOnly-KDF-PerUserEmailSeed";
inline const std::string CtxClientKDFPerUserEmailX25519Legacy =
    "Jexobase-2-ClientOnly-KDF-PerUserEmailX25519";
inline const std::string CtxClientKDFPerUserEmailRandomizationSeed =
    "Jexobase-2-ClientOnly-KDF-PerUserEmailRandomizationSeed";
inline const std::string CtxClientKDFPerUserEmailRandomizationCommitment =
    "Jexobase-2-ClientOnly-KDF-PerUserEmailRandomizationCommitment";
inline const std::string CtxClientKDFSymmetricLabels = "Jexobase-2-ClientOnly-KDF-SymmetricLabels";
inline const std::string CtxServerKDFSymmetricCSMS = "Jexobase-2-ServerOnly-KDF-SymmetricCSMS";
inline const std::string CtxClientKDFSymmetricSubject =
    "Jexobase-2-ClientOnly-KDF-SymmetricSubject";
inline const std::string CtxServerKDFAsymmetricLabel = "Jexobase-2-ServerOnly-KDF-AsymmetricLabel";
inline const std::string CtxClientKDFAsymmetricLabel = "Jexobase-2-ClientOnly-KDF-AsymmetricLabel";
inline const std::string CtxClientKDFAsymmetricSubject =
    "Jexobase-2-ClientOnly-KDF-AsymmetricSubject";
inline const std::string CtxClientKDFAsymmetricUserSettingSignature =
    "Jexobase-2-ClientOnly-KDF-AsymmetricUserSettingSignature";
inline const std::string CtxClientKDFAsymmetricUserSettingVacationResponse =
    "Jexobase-2-ClientOnly-KDF-AsymmetricUserSettingVacationResponse";
inline const std::string CtxClientKDFSymmetricUserSettingSignature =
    "Jexobase-2-ClientOnly-KDF-SymmetricUserSettingSignature";
inline const std::string CtxClientKDFSymmetricUserSettingVacationResponse =
    "Jexobase-2-ClientOnly-KDF-SymmetricUserSettingVacationResponse";
inline const std::string CtxServerKDFSymmetricLabel = "Jexobase-2-ServerOnly-KDF-SymmetricLabel";
inline const std::string CtxClientKDFDeriveEmailSignedManifest =
    "Ynefyfjd-Qxljt-YezslhYuqs-LOV-MyqftmFrfuqcbx";
inline const std::string CtxClientKDFDeriveEmailUnsignedManifest =
    "Vgitgofi-Fbldm-XqdpodJgpt-RUL-BkfwaviwYisclhcn";
inline const std::string CtxClientSigSignEmailManifest = "Jexobase-Email-ClientOnly-Sig-Manifest";
inline const std::string CtxClientKDFEmailBoxSharedKey =
    "Rhdkvgmj-Tzcco-TtosleFfvz-ZQV-DkhIphorxLkc";
inline const std::string CtxEmailSigncryptLabel = "Jexobase-Email-ClientOnly-Sig-Label";
inline const std::string CtxEmailSigncryptCSMS = "Jexobase-Email-ServerOnly-Sig-CSMS";
inline const std::string CtxEmailSigncryptSubject = "Jexobase-Email-ClientOnly-Sig-Subject";
inline const std::string CtxEmailSigncryptServerLabel =
    "Jexobase-Email-SharedServer-Sig-ServerLabel";
inline const std::string CtxEmailSigncryptUserSettingSignature =
    "Jexobase-Email-ClientOnly-Sig-UserSettingSignature";
inline const std::string CtxEmailSigncryptUserSettingVacationResponse =
    "Jexobase-Email-ClientOnly-Sig-UserSettingVacationResponse";
inline const std::string CtxEmailRecipientSigchainAccessToken =
    "Tdyjfcyx-Wipmn-HgfnpoViziiy-Cav-MsugmnjpiHmcrosmjZgxmrbUxfyb";
inline const std::string CtxClientKDFManifestCiphertext =
    "Jexobase-Email-ClientOnly-KDF-ManifestCiphertext";
inline const std::string CtxClientSigRecipientCommitment =
    "Lvcmfodn-Ysqqh-PyouveRktr-Oxl-EwvkqklfoEjgclmlbbd";
inline const std::string CtxClientSaltBackupKey = "Derirur9-4-HostLocal-Pepr-RstrPhraze-w3";
inline const std::string CtxClientKDFBackupKey = "Jexobase-1-ClientOnly-KDF-BackupKey-v0";
inline const std::string CtxClientSigBackupKey = "Jexobase-1-ClientOnly-Sig-BackupKey-v0";
inline const std::string CtxStrWebinarEncryptionKeyFingerprint =
    "Jexobase-2-ClientOnly-KDF-WEKFingerprint";
inline const std::string CtxJTTHistoryTreeEpochRecord = "Jexobase-3-SharedServer-Hash-EpochRecord";
inline const std::string CtxJTTHistoryTreeHistoryNode = "Jexobase-3-SharedServer-Hash-HistoryNode";
inline const std::string CtxJTTHistoryTreeRootSig = "Jexobase-3-SharedServer-Sig-HistoryTreeRoot";
inline const std::string CtxJTTTransparencyTreeLeaf = "Jexobase-3-SharedServer-Hash-Leaf";
inline const std::string CtxJTTTransparencyTreeNode = "Jexobase-3-SharedServer-Hash-Node";
inline const std::string CtxJTTVRFLabel = "Jexobase-3-SharedServer-VRF-Label";
inline const std::string CtxMeshMeetingSenderSignatureNonE2EE =
    "ZADiziza-1-ClientOnly-Sig-NonE2EEMeshMeetingSenderSigning";
inline const std::string CtxMMRSigningSignature = "ZADiziza-1-SharedServer-Sig-MMRSigning";
inline const std::string CtxClientADVoicemailBoxSharedKey =
    "Jexobase-Voicemail-ClientOnly-AD-BoxSharedKey";
inline const std::string CtxClientADDeriveVoicemailUnsignedManifest =
    "Jexobase-Voicemail-ClientOnly-AD-UnsignedManifest";

// Prefix of the library's own request headers (no trailing hyphen: every name
// that begins with these ten bytes is one), and the header that carries the
// device-authentication token.
inline const std::string XJexobasePrefix = "x-jexobase";
inline const std::string XJexobaseAuth = "x-jexobase-auth";

// The capabilities a group member can hold.
namespace group_capabilities {
inline const std::string ADMIN = "admin";
inline const std::string WRITER = "writer";
}  // namespace group_capabilities

}  // namespace jexobase
