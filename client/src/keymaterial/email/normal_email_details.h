#pragma once

// The e-mail record that signature chains commit to, with its address in the
// library's normalised form (trimmed, ASCII lower-cased) so that records
// compare and hash alike however the address was typed.

#include <cstdint>
#include <memory>
#include <string>

#include "raradiver/v1/device_email_details.pb.h"

namespace jexobase {

class NormalEmailDetails {
 public:
  NormalEmailDetails();
  NormalEmailDetails(const std::string& email, uint64_t seqno);
  // Copies `details` and normalises its address.
  explicit NormalEmailDetails(const raradiver::v1::EmailDetails& details);
  // A moved-from object may only be assigned to or destroyed.
  NormalEmailDetails(NormalEmailDetails&&) noexcept = default;
  NormalEmailDetails& operator=(NormalEmailDetails&&) noexcept = default;
  NormalEmailDetails(const NormalEmailDetails&) = delete;
  NormalEmailDetails& operator=(const NormalEmailDetails&) = delete;
  ~NormalEmailDetails();

  void SetEmail(const std::string& email);
  void SetSeqno(const uint64_t& seqno);

  std::string GetEmail() const;
  // 0 when the record has no sequence number.
  uint64_t GetSeqno() const;
  raradiver::v1::EmailDetails GetEmailDetails() const;

 private:
  std::unique_ptr<raradiver::v1::EmailDetails> details_;
};

}  // namespace jexobase
