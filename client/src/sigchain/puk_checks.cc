// The checks of a new per-user-key public half and its entry into the
// state's list of generations.

#include <optional>
#include <string>

#include "core/check_size.h"
#include "core/client_exception.h"
#include "core/hex.h"
#include "sigchain/per_user_key_annex.h"
#include "sigchain/user_chain_error_codes.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase::user_sigchain {
namespace {

constexpr auto kAnnexHashMismatch = static_cast<InternalErrorExtendedCode>(148);
constexpr std::size_t kKeySize = 34;
constexpr std::size_t kCommitmentSize = 32;
constexpr int kMinApplicationKeys = 4;

[[noreturn]] void refuse(const std::string& text) {
  throw ClientException(20004, "check_puk: " + text, kChainRuleBroken);
}

// Refuses `value` when an earlier generation used it, naming the first
// that did; `what` names the value.
void checkUnused(const UserChainIndex& index,
                 const google::protobuf::RepeatedPtrField<client::PerUserKeyEntry>& puks,
                 const std::string& value, const std::string& what) {
  const std::optional<int> used = index.PukUsing(value);
  if (!used) return;
  refuse("reused " + what + ": " + hexEncodeUnchecked(value) + " (old seqno " +
         std::to_string(puks.Get(*used).seqno().seqno()) + ")");
}

}  // namespace

void State::check_puk(const raradiver::v1::PerUserKey& puk) const {
  if (!annex1IsVerified(puk)) {
    throw ClientException(20004, "check_puk: hash mismatch on PUK annex", kAnnexHashMismatch);
  }
  check_size(puk.encryption().key_bytes(), kKeySize, "puk.encryption");
  check_size(puk.email_encryption().key_bytes(), kKeySize, "puk.email_encryption");
  check_size(puk.email_randomization_commitment().commitment_bytes(), kCommitmentSize,
             "puk.email_randomization_commitment");
  if (puk.has_annex_1()) {
    const raradiver::v1::PerUserKeyAnnex1& annex = puk.annex_1();
    check_size(annex.randomization_commitment().commitment_bytes(), kCommitmentSize,
               "user randomization commitment");
    if (annex.application_key_size() < kMinApplicationKeys) {
      refuse(
          "expected at least " + std::to_string(kMinApplicationKeys) +
          " application encryption keys, found: " + std::to_string(annex.application_key_size()));
    }
    for (int i = 0; i < annex.application_key_size(); ++i) {
      check_size(annex.application_key(i).key_bytes(), kKeySize,
                 "user application_key[" + std::to_string(i) + "] KID");
    }
  }

  const auto& earlier = state_.puks();
  checkUnused(*index_, earlier, puk.encryption().key_bytes(), "puk.encryption");
  checkUnused(*index_, earlier, puk.email_encryption().key_bytes(), "puk.email_encryption");
  checkUnused(*index_, earlier, puk.email_randomization_commitment().commitment_bytes(),
              "puk.email_randomization_commitment");
  if (puk.has_annex_1()) {
    const raradiver::v1::PerUserKeyAnnex1& annex = puk.annex_1();
    checkUnused(*index_, earlier, annex.randomization_commitment().commitment_bytes(),
                "puk.randomization_commitment");
    for (int i = 0; i < annex.application_key_size(); ++i) {
      checkUnused(*index_, earlier, annex.application_key(i).key_bytes(),
                  "puk.application_key[" + std::to_string(i) + "] puk");
    }
  }
}

void State::update_puks(const raradiver::v1::UserInnerLinkBase& base,
                        const raradiver::v1::PerUserKey& puk, const raradiver::v1::Seqno& seqno,
                        ShouldAllowRevoked allow) {
  if (puk.encryption().key_bytes().empty()) {
    throw ClientException(1, "update_puks: programming error, empty puk", kChainRuleBroken);
  }
  const DeviceLookup signer = find_device_by_signing_kid(base.kid(), allow);
  if (approval_class(signer.second) < approval_class(latest_device())) {
    throw ClientException(20004, "update_puks: cannot rotate PUK when sigchain is unstable",
                          kChainRuleBroken);
  }

  client::PerUserKeyEntry& entry = *state_.add_puks();
  *entry.mutable_seqno() = seqno;
  *entry.mutable_encryption() = puk.encryption();
  *entry.mutable_email_encryption() = puk.email_encryption();
  *entry.mutable_email_randomization_commitment() = puk.email_randomization_commitment();
  if (puk.has_annex_1()) {
    *entry.mutable_randomization_commitment() = puk.annex_1().randomization_commitment();
    *entry.mutable_application_encryption() = puk.annex_1().application_key();
  }
  entry.mutable_latest_seqno_with_access()->set_seqno(max_active_device_seqno());
  writableIndex().PukAppended(state_.puks_size() - 1, entry);
  state_.set_puk_rotation_needed(false);
}

void State::record_puk_rotation(bool deferred) {
  state_.set_puk_rotation_needed(deferred || state_.puk_rotation_needed());
}

}  // namespace jexobase::user_sigchain
