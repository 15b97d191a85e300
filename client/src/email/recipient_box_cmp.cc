#include "email/recipient_box_cmp.h"

#include <algorithm>

namespace jexobase::jxmail {

bool RecipientBoxCmp::operator()(const email_crypto::RecipientBoxes_RecipientBox& a,
                                 const email_crypto::RecipientBoxes_RecipientBox& b) const {
  const std::string& left = a.recipient_email_address().email();
  const std::string& right = b.recipient_email_address().email();
  return std::lexicographical_compare(
      left.begin(), left.end(), right.begin(), right.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

}  // namespace jexobase::jxmail
