/*
 * Gives the host calls to encrypt and decrypt three kinds of mail metadata: labels, user settings
 * and subjects. All six take the same path: hold the lifecycle guard, ask serves(), then queue a
 * lambda that calls encryptMetadataInWorker or decryptMetadataInWorker and whose outcome goes to
 * the task type named in runAsync. The kinds differ in the signcrypt configuration, and both
 * directions of one kind have to use the same one. Only DecryptLabel also accepts items encrypted
 * by the server.
 */
#include <memory>
#include <string>

#include "core/client_exception.h"
#include "core/entry_call.h"
#include "core/enum_names.h"
#include "email/jxmail.h"
#include "email/jxmail_run_async.h"
#include "email/jxmail_tasks.h"
#include "email/signcrypt_config.h"
#include "keymaterial/email/email_names.h"

namespace jexobase::jxmail {
namespace {

// Each setting type has its own configuration, so that one setting never
// opens as another. An unknown type is refused rather than run with no
// labels at all.
AsymmetricSigncryptConfig const& userSettingConfig(UserSettingType type) {
  // The throw stands after the switch and not under a default label: compilers can still warn of
  // an enumerator without a case, while a stray number cast to the type ends in the exception.
  switch (type) {
    case UserSettingType::SIGNATURE:
      return UserSettingSignatureSigncryptConfig;
    case UserSettingType::VACATION_RESPONSE:
      return UserSettingVacationResponseSigncryptConfig;
  }
  throw ClientException(1, "userSettingConfig: no configuration for " + to_string(type),
                        EXT_CODE_NONE);
}

}  // namespace

void Jxmail::EncryptLabel(std::string const& call_id, std::string const& owner_address,
                          std::string const& plaintext) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, call_id)) return;
  // The owner address travels as plain text and is parsed in the worker, inside its runWithCatch,
  // so a failure to parse it becomes the task's error and is not thrown at the caller.
  runAsync<std::string, OnLabelEncryptedTask>(
      call_id, "EncryptLabel",
      [this, call_id, owner_address, plaintext](std::shared_ptr<Context> const& ctx) {
        // The third argument is only text for the trace and has no effect on the encryption.
        return encryptMetadataInWorker(ctx, call_id, "operator()", owner_address, plaintext,
                                       LabelSigncryptConfig);
      });
}

void Jxmail::DecryptLabel(std::string const& call_id, std::string const& owner_address,
                          std::string const& ciphertext) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, call_id)) return;
  runAsync<MetadataDecryptionResponse, OnLabelDecryptedTask>(
      call_id, "DecryptLabel",
      [this, call_id, owner_address, ciphertext](std::shared_ptr<Context> const& ctx) {
        // The two configurations are alternatives: an item whose signer address is the server's is
        // opened with ServerLabelSigncryptConfig, any other with LabelSigncryptConfig.
        return decryptMetadataInWorker(ctx, call_id, "Jxmail::DecryptLabel", owner_address,
                                       ciphertext, LabelSigncryptConfig,
                                       &ServerLabelSigncryptConfig);
      });
}

void Jxmail::EncryptUserSetting(std::string const& call_id, std::string const& owner_address,
                                UserSettingType const& type, std::string const& plaintext) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, call_id)) return;
  // The type is given to runAsync for the answer and also captured by value, since the caller's
  // reference may not last until the lambda runs.
  runAsync<std::string, OnUserSettingEncryptedTask>(
      call_id, type, "EncryptUserSetting",
      [this, call_id, owner_address, type, plaintext](std::shared_ptr<Context> const& ctx) {
        // The configuration is chosen before the worker is entered, so the exception for an
        // unknown type is raised outside the worker's own runWithCatch and passes to whatever runs
        // the lambda.
        return encryptMetadataInWorker(ctx, call_id, "Jxmail::EncryptUserSetting", owner_address,
                                       plaintext, userSettingConfig(type));
      });
}

void Jxmail::DecryptUserSetting(std::string const& call_id, std::string const& owner_address,
                                UserSettingType const& type, std::string const& ciphertext) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, call_id)) return;
  runAsync<MetadataDecryptionResponse, OnUserSettingDecryptedTask>(
      call_id, type, "DecryptUserSetting",
      [this, call_id, owner_address, type, ciphertext](std::shared_ptr<Context> const& ctx) {
        // The null pointer means there is no server configuration for settings, and the worker
        // then refuses a server-encrypted one.
        return decryptMetadataInWorker(ctx, call_id, "Jxmail::DecryptUserSetting", owner_address,
                                       ciphertext, userSettingConfig(type), nullptr);
      });
}

void Jxmail::EncryptSubject(std::string const& call_id, std::string const& owner_address,
                            std::string const& plaintext) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, call_id)) return;
  runAsync<std::string, OnSubjectEncryptedTask>(
      call_id, "EncryptSubject",
      [this, call_id, owner_address, plaintext](std::shared_ptr<Context> const& ctx) {
        return encryptMetadataInWorker(ctx, call_id, "Jxmail::EncryptSubject", owner_address,
                                       plaintext, SubjectSigncryptConfig);
      });
}

void Jxmail::DecryptSubject(std::string const& call_id, std::string const& owner_address,
                            std::string const& ciphertext) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, call_id)) return;
  // The return type is written out because the lambda returns either a bare error or a response;
  // the other lambdas simply pass on the worker's result.
  runAsync<MetadataDecryptionResponse, OnSubjectDecryptedTask>(
      call_id, "DecryptSubject",
      [this, call_id, owner_address, ciphertext](
          std::shared_ptr<Context> const& ctx) -> ErrorOrResult<MetadataDecryptionResponse> {
        auto const decrypted =
            decryptMetadataInWorker(ctx, call_id, "Jxmail::DecryptSubject", owner_address,
                                    ciphertext, SubjectSigncryptConfig, nullptr);
        // The error has to be passed on first, as there is a response to read only when
        // is_result() holds.
        if (!decrypted.is_result()) return decrypted.get_error();
        // A subject has no delegation group to report on: the plaintext and
        // its verified signer.
        MetadataDecryptionResponse subject = decrypted.get_result();
        // Cleared whatever the worker found: if it set true, the host still gets false, while
        // plaintext, signer address and key validity go through unchanged.
        subject.delegation_group_keyed_incorrectly = false;
        return subject;
      });
}

}  // namespace jexobase::jxmail
