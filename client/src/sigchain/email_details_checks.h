#pragma once

// Checks of the e-mail records that user links commit to.

#include <google/protobuf/repeated_field.h>

#include <string>

#include "keymaterial/email/normal_email_details.h"
#include "raradiver/v1/device_email_details.pb.h"
#include "raradiver/v1/sigchain.pb.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase::sigchain_utils {

// A record needs an address of 1 to 256 bytes and a non-zero e-mail chain
// seqno; otherwise ClientException 20004. `index` names it in the message.
void check_email_details(int index, const NormalEmailDetails& details);

// Verifies commitment i against preimage i, over the record with its address
// normalised, and refuses two records of one normalised address. A link that
// comes without preimages is accepted unverified; preimages without a value
// are skipped. Failures are ClientException 20004.
void check_email_details_commitments(
    const raradiver::v1::Seqno& seqno, const std::string& link_name,
    const google::protobuf::RepeatedPtrField<raradiver::v1::Commitment>& commitments,
    const google::protobuf::RepeatedPtrField<raradiver::v1::EmailDetailsPreimage>& preimages);

}  // namespace jexobase::sigchain_utils
