#pragma once

// The six metadata calls as a table, started and answered the same way
// whatever their kind, for tests that drive them through signed-in e-mail
// users.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "email/jxmail.h"
#include "support/call_log.h"
#include "support/email_test_user.h"

namespace jexobase::jxmail::metadata_test {

// One of the six calls, started the same way whatever its arguments.
struct MetadataCall {
  std::string name;
  std::string answer;  // the host callback
  std::function<void(IJxmail&, std::string const& call_id, std::string const& owner,
                     std::string const& text)>
      start;
};

// A kind of metadata: the call that encrypts it and the one that opens it.
struct MetadataKind {
  std::string name;
  MetadataCall encrypt;
  MetadataCall decrypt;
};

// Label, subject, signature and vacation response.
std::vector<MetadataKind> const& kinds();
MetadataKind const& kindNamed(std::string const& name);

// What a decrypting call delivered; a subject's flag is always false.
struct Opened {
  std::string plaintext;
  bool keyed_incorrectly = false;
  std::optional<std::string> signer_address;
  std::optional<KeyValidity> signer_key_validity;
};

Opened openedFrom(testing::RecordedCall const& answer);
std::string ciphertextFrom(testing::RecordedCall const& answer);
// The setting type a user-setting callback handed back.
UserSettingType settingTypeOf(testing::RecordedCall const& answer);

// Starts calls under ids of their own and waits for each one's answer.
class MetadataCaller {
 public:
  // Starts the call as `user` and pumps until its answer arrives.
  testing::RecordedCall run(testing::EmailTestUser& user, MetadataCall const& call,
                            std::string const& owner, std::string const& text);
  // The ciphertext of a successful encryption; empty (and a test failure)
  // otherwise.
  std::string encrypt(testing::EmailTestUser& user, MetadataKind const& kind,
                      std::string const& owner, std::string const& plaintext);

 private:
  int calls_ = 0;
};

}  // namespace jexobase::jxmail::metadata_test
