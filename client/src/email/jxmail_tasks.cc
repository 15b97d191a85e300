/*
 * Builds the short texts that the answer and notice tasks write to the log. Where content should
 * stay out of the log, a size, count, hash or id stands in for it.
 */
#include "email/jxmail_tasks.h"

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "keymaterial/email/email_names.h"
#include "util/crypto_utils.h"

namespace jexobase::jxmail {

// Encrypted results are raw bytes, so they are encoded to be printable.
std::string log_base64_url(std::string const& bytes) { return base64::encode_url(bytes); }

// A manifest of 5 bytes gives "len=5 sha256=" and the hash in hex.
std::string manifest_log_form(std::string const& manifest) {
  return "len=" + std::to_string(manifest.size()) +
         " sha256=" + hexEncodeUnchecked(crypto_utils::SHA256Str(manifest));
}

// Fingerprints appear only as their number.
std::string identity_log_form(EmailIdentityResponse const& response) {
  return response.email + ": " + to_string(response.status) +
         "; sigchain_fingerprints.size()=" + std::to_string(response.sigchain_fingerprints.size());
}

// One form per response, in the order given.
std::string identity_batch_log_form(std::vector<EmailIdentityResponse> const& responses) {
  std::vector<std::string> forms;
  forms.reserve(responses.size());
  for (auto const& response : responses) forms.push_back(identity_log_form(response));
  return to_string(forms);
}

std::string user_keys_log_form(UserKeysAtSeqno const& keys) {
  return "entity_id: " + keys.entity_id + "; seqno: " + std::to_string(keys.seqno);
}

// Unlike the identity form, this one shows both fingerprints in full.
std::string fingerprint_changes_log_form(std::vector<FingerprintChange> const& changes) {
  std::vector<std::string> forms;
  forms.reserve(changes.size());
  for (auto const& change : changes) {
    forms.push_back(change.email + ": " + change.old_fingerprint + " -> " + change.new_fingerprint);
  }
  return "changes: " + to_string(forms);
}

// Of each approver only the device id is logged.
std::string device_approval_log_form(NeedDeviceApprovalResponse const& response) {
  std::vector<std::string> ids;
  ids.reserve(response.approvers.size());
  for (auto const& device : response.approvers) ids.push_back(device.device_id.ToHexString());
  return "approvers: " + to_string(ids);
}

}  // namespace jexobase::jxmail
