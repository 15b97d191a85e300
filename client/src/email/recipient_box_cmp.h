#pragma once

// The one order of recipient boxes in a manifest: by the raw bytes of the
// recipient address (absent reads as empty), unsigned, a prefix first.

#include "email_crypto/manifest.pb.h"

namespace jexobase::jxmail {

struct RecipientBoxCmp {
  bool operator()(const email_crypto::RecipientBoxes_RecipientBox& a,
                  const email_crypto::RecipientBoxes_RecipientBox& b) const;
};

}  // namespace jexobase::jxmail
