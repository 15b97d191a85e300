#pragma once

// The tasks that carry the e-mail object's answers and notices to its host
// object, IJxmailApp. Each runs on the host's main thread, writes one log
// line for the call and hands the host's call id back unchanged with the
// result. None survives the queue flush at shutdown.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/email_identity_response.h"
#include "api/fingerprint_change.h"
#include "api/i_jxmail_app.h"
#include "api/metadata_decryption_response.h"
#include "api/need_device_approval_response.h"
#include "api/on_open_decrypter_session_v2_error.h"
#include "api/user_keys_at_seqno.h"
#include "api/user_setting_type.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "email/decrypter_session_table.h"
#include "email/unanswered_session.h"
#include "runtime/host_app_required.h"
#include "runtime/log_task_with_res.h"
#include "runtime/task.h"

namespace jexobase::jxmail {

// The log forms of the results. A manifest shows only its length and
// SHA-256: its bytes hold the seeds every piece key follows from.
std::string log_base64_url(std::string const& bytes);
std::string manifest_log_form(std::string const& manifest);
std::string identity_log_form(EmailIdentityResponse const& response);
std::string identity_batch_log_form(std::vector<EmailIdentityResponse> const& responses);
std::string user_keys_log_form(UserKeysAtSeqno const& keys);
std::string fingerprint_changes_log_form(std::vector<FingerprintChange> const& changes);
std::string device_approval_log_form(NeedDeviceApprovalResponse const& response);

// An answer of a call id and a result: logged as
// "<type> call_id: <id>; is_result: ..." and then delivered.
template <typename T, typename E, std::string (*LogForm)(T const&)>
class JxmailAnswerTask : public Task {
 public:
  JxmailAnswerTask(std::string call_id, ErrorOrResult<T, E> result)
      : call_id_(std::move(call_id)), result_(std::move(result)) {}

  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) final {
    log_task_with_res(ctx_, logHead(), input, result_, LogForm);
    deliver(*hostAppRequired(input.JxmailApp(), GetType(), "e-mail app").get());
    return {};
  }

 protected:
  virtual std::string logHead() const { return GetType() + " call_id: " + call_id_; }
  virtual void deliver(IJxmailApp& app) const = 0;

  std::string call_id_;
  ErrorOrResult<T, E> result_;
};

// An answer that goes to one IJxmailApp callback of the call id and the
// result.
template <typename T, typename E,
          void (IJxmailApp::*Callback)(std::string const&, ErrorOrResult<T, E> const&),
          std::string (*LogForm)(T const&)>
class JxmailCallbackTask : public JxmailAnswerTask<T, E, LogForm> {
 public:
  using JxmailAnswerTask<T, E, LogForm>::JxmailAnswerTask;

 protected:
  void deliver(IJxmailApp& app) const override { (app.*Callback)(this->call_id_, this->result_); }
};

// An answer about one user setting: the callback also takes its type.
template <typename T,
          void (IJxmailApp::*Callback)(std::string const&, UserSettingType const&,
                                       ErrorOrResult<T> const&),
          std::string (*LogForm)(T const&)>
class JxmailSettingCallbackTask : public JxmailAnswerTask<T, ErrorDesc, LogForm> {
 public:
  JxmailSettingCallbackTask(std::string call_id, UserSettingType type,
                            ErrorOrResult<T, ErrorDesc> result)
      : JxmailAnswerTask<T, ErrorDesc, LogForm>(std::move(call_id), std::move(result)),
        type_(type) {}

 protected:
  void deliver(IJxmailApp& app) const override {
    (app.*Callback)(this->call_id_, type_, this->result_);
  }

 private:
  UserSettingType type_;
};

// A notice that belongs to a call and reaches the host before its answer:
// logged as "<type>: call_id: <id>; <notice>".
template <typename V, void (IJxmailApp::*Callback)(std::string const&, V const&),
          std::string (*LogForm)(V const&)>
class JxmailNoticeTask : public Task {
 public:
  JxmailNoticeTask(std::string call_id, V notice)
      : call_id_(std::move(call_id)), notice_(std::move(notice)) {}

  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) final {
    log_task(GetType(), input, "call_id: " + call_id_ + "; " + LogForm(notice_));
    ((*hostAppRequired(input.JxmailApp(), GetType(), "e-mail app").get()).*Callback)(call_id_,
                                                                                     notice_);
    return {};
  }

 private:
  std::string call_id_;
  V notice_;
};

class OnManifestCreatedTask
    : public JxmailCallbackTask<std::string, ErrorDesc, &IJxmailApp::OnManifestCreated,
                                manifest_log_form> {
 public:
  using JxmailCallbackTask::JxmailCallbackTask;
  std::string GetType() const override { return "OnManifestCreatedTask"; }
};

class FingerprintsChangedTask
    : public JxmailNoticeTask<std::vector<FingerprintChange>, &IJxmailApp::FingerprintChanged,
                              fingerprint_changes_log_form> {
 public:
  using JxmailNoticeTask::JxmailNoticeTask;
  std::string GetType() const override { return "FingerprintsChangedTask"; }
};

class NeedDeviceApprovalTask
    : public JxmailNoticeTask<NeedDeviceApprovalResponse, &IJxmailApp::NeedDeviceApproval,
                              device_approval_log_form> {
 public:
  using JxmailNoticeTask::JxmailNoticeTask;
  std::string GetType() const override { return "NeedDeviceApprovalTask"; }
};

// The answer of an opening. Until it reaches the host it holds the claim
// on the session it names, so that a session whose answer never arrives
// closes with the answer.
template <typename E,
          void (IJxmailApp::*Callback)(std::string const&, ErrorOrResult<std::uint64_t, E> const&)>
class JxmailSessionAnswerTask
    : public JxmailAnswerTask<std::uint64_t, E, donot_log_result<std::uint64_t>> {
 public:
  // Without `sessions` the answer claims nothing.
  JxmailSessionAnswerTask(std::string call_id, ErrorOrResult<std::uint64_t, E> result,
                          std::weak_ptr<DecrypterSessionTable> sessions = {})
      : JxmailAnswerTask<std::uint64_t, E, donot_log_result<std::uint64_t>>(std::move(call_id),
                                                                            std::move(result)) {
    if (this->result_.is_result() && !sessions.expired()) {
      claim_ = std::make_unique<UnansweredSession>(std::move(sessions), this->result_.get_result());
    }
  }

 protected:
  void deliver(IJxmailApp& app) const override {
    if (claim_) claim_->Told();
    (app.*Callback)(this->call_id_, this->result_);
  }

 private:
  std::unique_ptr<UnansweredSession> claim_;
};

class OnOpenDecrypterSessionTask
    : public JxmailSessionAnswerTask<ErrorDesc, &IJxmailApp::OnOpenDecrypterSession> {
 public:
  using JxmailSessionAnswerTask::JxmailSessionAnswerTask;
  std::string GetType() const override { return "OnOpenDecrypterSessionTask"; }
};

class OnOpenDecrypterSessionV2Task
    : public JxmailSessionAnswerTask<OnOpenDecrypterSessionV2Error,
                                     &IJxmailApp::OnOpenDecrypterSessionV2> {
 public:
  using JxmailSessionAnswerTask::JxmailSessionAnswerTask;
  std::string GetType() const override { return "OnOpenDecrypterSessionV2Task"; }
};

class OnHasIdentityByEmailTask
    : public JxmailCallbackTask<EmailIdentityResponse, ErrorDesc, &IJxmailApp::OnHasIdentityByEmail,
                                identity_log_form> {
 public:
  using JxmailCallbackTask::JxmailCallbackTask;
  std::string GetType() const override { return "OnHasIdentityByEmailTask"; }
};

class OnHasIdentityByEmailBatchTask
    : public JxmailCallbackTask<std::vector<EmailIdentityResponse>, ErrorDesc,
                                &IJxmailApp::OnHasIdentityByEmailBatch, identity_batch_log_form> {
 public:
  using JxmailCallbackTask::JxmailCallbackTask;
  std::string GetType() const override { return "OnHasIdentityByEmailBatchTask"; }
};

class OnLabelEncryptedTask
    : public JxmailCallbackTask<std::string, ErrorDesc, &IJxmailApp::OnLabelEncrypted,
                                log_base64_url> {
 public:
  using JxmailCallbackTask::JxmailCallbackTask;
  std::string GetType() const override { return "OnLabelEncryptedTask"; }
};

class OnSubjectEncryptedTask
    : public JxmailCallbackTask<std::string, ErrorDesc, &IJxmailApp::OnSubjectEncrypted,
                                log_base64_url> {
 public:
  using JxmailCallbackTask::JxmailCallbackTask;
  std::string GetType() const override { return "OnSubjectEncryptedTask"; }
};

class OnUserSettingEncryptedTask
    : public JxmailSettingCallbackTask<std::string, &IJxmailApp::OnUserSettingEncrypted,
                                       log_base64_url> {
 public:
  using JxmailSettingCallbackTask::JxmailSettingCallbackTask;
  std::string GetType() const override { return "OnUserSettingEncryptedTask"; }
};

class OnLabelDecryptedTask
    : public JxmailCallbackTask<MetadataDecryptionResponse, ErrorDesc,
                                &IJxmailApp::OnLabelDecrypted,
                                donot_log_result<MetadataDecryptionResponse>> {
 public:
  using JxmailCallbackTask::JxmailCallbackTask;
  std::string GetType() const override { return "OnLabelDecryptedTask"; }
};

class OnSubjectDecryptedTask
    : public JxmailCallbackTask<MetadataDecryptionResponse, ErrorDesc,
                                &IJxmailApp::OnSubjectDecrypted,
                                donot_log_result<MetadataDecryptionResponse>> {
 public:
  using JxmailCallbackTask::JxmailCallbackTask;
  std::string GetType() const override { return "OnSubjectDecryptedTask"; }
};

class OnUserSettingDecryptedTask
    : public JxmailSettingCallbackTask<MetadataDecryptionResponse,
                                       &IJxmailApp::OnUserSettingDecrypted,
                                       donot_log_result<MetadataDecryptionResponse>> {
 public:
  using JxmailSettingCallbackTask::JxmailSettingCallbackTask;
  std::string GetType() const override { return "OnUserSettingDecryptedTask"; }
};

class OnFingerprintVerifiedTask
    : public JxmailCallbackTask<std::nullptr_t, ErrorDesc, &IJxmailApp::OnFingerprintVerified,
                                donot_log_result<std::nullptr_t>> {
 public:
  using JxmailCallbackTask::JxmailCallbackTask;
  std::string GetType() const override { return "OnFingerprintVerifiedTask"; }
};

// Answers UserKeys, or tells of the user's rotated keys: the address takes
// the place of the call id ("NotifyUserKeysTask email: <address>; ...").
class NotifyUserKeysTask
    : public JxmailCallbackTask<UserKeysAtSeqno, ErrorDesc, &IJxmailApp::NotifyUserKeys,
                                user_keys_log_form> {
 public:
  using JxmailCallbackTask::JxmailCallbackTask;
  std::string GetType() const override { return "NotifyUserKeysTask"; }

 protected:
  std::string logHead() const override { return GetType() + " email: " + call_id_; }
};

}  // namespace jexobase::jxmail
