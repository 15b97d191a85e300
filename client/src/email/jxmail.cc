#include "email/jxmail.h"

namespace jexobase::jxmail {

Jxmail::Jxmail() = default;
Jxmail::~Jxmail() = default;

void Jxmail::Init(IJxmailApp* app, ISecretStore* secret_store) {
  markInited();
  IJxmail::Init(app, secret_store);
}

}  // namespace jexobase::jxmail
