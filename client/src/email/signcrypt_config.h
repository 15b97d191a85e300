#pragma once

// What each kind of signcrypted metadata signs, derives and accepts. Items
// stored under these labels open only with exactly this assignment: the
// labels named after key derivation sign and those named after signing
// derive, as they always have.

#include <string>

#include "core/protocol_constants.h"
#include "keymaterial/email/signer_requirement.h"

namespace jexobase::jxmail {

// The one-key layer's labels and the signer keys it accepts.
struct SigncryptConfig {
  std::string signing_label;
  // Passed to EmailSeed::derive_symmetric_key.
  std::string kdf_label;
  SignerRequirement signer_requirement;
};

// The per-recipient layer adds the label of the key derived from each
// recipient's X25519 exchange.
struct AsymmetricSigncryptConfig : SigncryptConfig {
  std::string x25519_label;
  // The item speaks for its owner, so only one of the owner's key holders
  // or the signed-in user may sign it; otherwise any verified signer may.
  bool owner_signed = false;
};

// Revoked devices are accepted throughout, so that items signed by a device
// since revoked stay readable; the reader is told the key's validity.
const AsymmetricSigncryptConfig LabelSigncryptConfig{
    {CtxClientKDFSymmetricLabels, CtxEmailSigncryptLabel, SignerRequirement::ANY},
    CtxClientKDFAsymmetricLabel,
    true};
// The subject of another user's mail is signed by its sender.
const AsymmetricSigncryptConfig SubjectSigncryptConfig{
    {CtxClientKDFSymmetricSubject, CtxEmailSigncryptSubject, SignerRequirement::ANY},
    CtxClientKDFAsymmetricSubject};
const AsymmetricSigncryptConfig ServerLabelSigncryptConfig{
    {CtxServerKDFSymmetricLabel, CtxEmailSigncryptServerLabel, SignerRequirement::ANY},
    CtxServerKDFAsymmetricLabel};
// The signing label and the X25519 label are one constant here.
const AsymmetricSigncryptConfig UserSettingSignatureSigncryptConfig{
    {CtxClientKDFAsymmetricUserSettingSignature, CtxEmailSigncryptUserSettingSignature,
     SignerRequirement::ANY},
    CtxClientKDFAsymmetricUserSettingSignature,
    true};
const AsymmetricSigncryptConfig UserSettingVacationResponseSigncryptConfig{
    {CtxClientKDFAsymmetricUserSettingVacationResponse,
     CtxEmailSigncryptUserSettingVacationResponse, SignerRequirement::ANY},
    CtxClientKDFAsymmetricUserSettingVacationResponse,
    true};
const SigncryptConfig CSMSSigncryptConfig{CtxServerKDFSymmetricCSMS, CtxEmailSigncryptCSMS,
                                          SignerRequirement::ANY};

}  // namespace jexobase::jxmail
