#pragma once

// The chain tails that a fingerprint commits to, with the label of their
// kind of entity.

#include <initializer_list>
#include <string>

#include "keymaterial/fingerprint_encode.h"

namespace jexobase {

class FPSigchainTails {
 public:
  // No label and no tails: its fingerprint is empty.
  FPSigchainTails() = default;
  // Takes the tails over and requires exactly the expected chain types;
  // anything else throws ClientException 1/163.
  FPSigchainTails(const std::string& ctx_str, std::initializer_list<ChainType> expected,
                  SigchainTails&& tails);
  FPSigchainTails(const FPSigchainTails&) = default;
  FPSigchainTails& operator=(const FPSigchainTails&) = default;
  virtual ~FPSigchainTails() = default;

  // A copy of the tail of `type`; a chain not held throws ClientException
  // 1/163.
  raradiver::v1::LinkHash GetHash(ChainType type) const;
  // Empty without tails, else fingerprint_encode of the label and tails.
  std::string GetFingerprint() const;

 private:
  std::string ctx_str_;
  SigchainTails tails_;
};

// A user's tails: its user and account chains.
class FPUserSigchainTails : public FPSigchainTails {
 public:
  explicit FPUserSigchainTails(SigchainTails&& tails);
};

// A group's tails: its group, account and group-keys chains.
class FPGroupSigchainTails : public FPSigchainTails {
 public:
  explicit FPGroupSigchainTails(SigchainTails&& tails);
};

}  // namespace jexobase
