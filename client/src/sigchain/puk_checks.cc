// The checks of a new per-user-key public half and its entry into the
// state's list of generations.

#include <string>
#include <unordered_map>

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

// Every key and commitment of the earlier generations, with the seqno of the
// first generation that used it.
class ReuseIndex {
 public:
  explicit ReuseIndex(const google::protobuf::RepeatedPtrField<client::PerUserKeyEntry>& puks) {
    for (const client::PerUserKeyEntry& entry : puks) {
      const uint64_t seqno = entry.seqno().seqno();
      add(entry.encryption().key_bytes(), seqno);
      add(entry.email_encryption().key_bytes(), seqno);
      add(entry.email_randomization_commitment().commitment_bytes(), seqno);
      if (entry.has_randomization_commitment()) {
        add(entry.randomization_commitment().commitment_bytes(), seqno);
      }
      for (const raradiver::v1::KID& kid : entry.application_encryption()) {
        add(kid.key_bytes(), seqno);
      }
    }
  }

  // Refuses `value` when an earlier generation used it; `what` names it.
  void check(const std::string& value, const std::string& what) const {
    const auto it = seqnos_.find(value);
    if (it == seqnos_.end()) return;
    refuse("reused " + what + ": " + hexEncodeUnchecked(value) + " (old seqno " +
           std::to_string(it->second) + ")");
  }

 private:
  void add(const std::string& value, uint64_t seqno) { seqnos_.emplace(value, seqno); }

  std::unordered_map<std::string, uint64_t> seqnos_;
};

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

  const ReuseIndex index(state_.puks());
  index.check(puk.encryption().key_bytes(), "puk.encryption");
  index.check(puk.email_encryption().key_bytes(), "puk.email_encryption");
  index.check(puk.email_randomization_commitment().commitment_bytes(),
              "puk.email_randomization_commitment");
  if (puk.has_annex_1()) {
    const raradiver::v1::PerUserKeyAnnex1& annex = puk.annex_1();
    index.check(annex.randomization_commitment().commitment_bytes(),
                "puk.randomization_commitment");
    for (int i = 0; i < annex.application_key_size(); ++i) {
      index.check(annex.application_key(i).key_bytes(),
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
  state_.set_puk_rotation_needed(false);
}

void State::record_puk_rotation(bool deferred) {
  state_.set_puk_rotation_needed(deferred || state_.puk_rotation_needed());
}

}  // namespace jexobase::user_sigchain
