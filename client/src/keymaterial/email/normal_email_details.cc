/*
 * Wraps a protobuf e-mail record so that an address is normalised whenever it goes in. SetEmail is
 * the one place where that happens, and the constructors that receive an address go through it;
 * the getters return what is stored.
 */
#include "keymaterial/email/normal_email_details.h"

#include "util/normal_string.h"

namespace jexobase {

NormalEmailDetails::NormalEmailDetails()
    : details_(std::make_unique<raradiver::v1::EmailDetails>()) {}

NormalEmailDetails::NormalEmailDetails(const std::string& email, uint64_t seqno)
    : NormalEmailDetails() {
  SetEmail(email);
  SetSeqno(seqno);
}

NormalEmailDetails::NormalEmailDetails(const raradiver::v1::EmailDetails& details)
    : details_(std::make_unique<raradiver::v1::EmailDetails>(details)) {
  // The copy has carried over the other fields of the record already; only the address is
  // rewritten.
  SetEmail(details_->email());
}

NormalEmailDetails::~NormalEmailDetails() = default;

void NormalEmailDetails::SetEmail(const std::string& email) {
  details_->set_email(NormalString(email).ToString());
}

void NormalEmailDetails::SetSeqno(const uint64_t& seqno) {
  // The mutable accessor creates the sub-message, so a sequence number of 0 set here is present in
  // the record, though GetSeqno reads 0 for an absent one too.
  details_->mutable_email_sigchain_seqno()->set_seqno(seqno);
}

std::string NormalEmailDetails::GetEmail() const { return details_->email(); }

uint64_t NormalEmailDetails::GetSeqno() const { return details_->email_sigchain_seqno().seqno(); }

raradiver::v1::EmailDetails NormalEmailDetails::GetEmailDetails() const { return *details_; }

}  // namespace jexobase
