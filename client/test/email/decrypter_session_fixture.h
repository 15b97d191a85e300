#pragma once

// bob@example.com as a signed-in e-mail user reading what alice@example.com
// sent him: manifests made for the simulated users alice, bob (three seed
// generations, so a box names generation 3), carol and team (alice's group),
// with two pieces whose ciphertexts the test keeps.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/email_verification.h"
#include "email/test_piece.h"
#include "email_crypto/manifest.pb.h"
#include "support/call_log.h"
#include "support/email_test_user.h"
#include "support/simulated_email_users.h"

namespace jexobase::jxmail::session_test {

inline const std::string kAlice = "alice@example.com";
inline const std::string kBob = "bob@example.com";
inline const std::string kCarol = "carol@example.com";
inline const std::string kTeam = "team@example.com";
inline const std::string kHeader = "Bcc: dave@example.com";
inline constexpr char kOnOpen[] = "OnOpenDecrypterSession";
inline constexpr char kOnOpenV2[] = "OnOpenDecrypterSessionV2";

enum class Form { kOlder, kV2 };
inline const char* FormName(Form form) { return form == Form::kOlder ? "older" : "V2"; }

struct ManifestOptions {
  std::string sender = kAlice;
  bool is_signed = true;
  std::vector<std::string> recipients{kAlice, kBob, kCarol};
  std::optional<email_crypto::ManifestCiphertextTransport_Secrets> secrets;
};

class DecrypterSessionFixture : public ::testing::Test {
 protected:
  explicit DecrypterSessionFixture(bool ready = true);

  // The serialised transport, signed by alice's device unless unsigned.
  std::string Manifest(ManifestOptions const& options = {}) const;
  // Opens through the given form and pumps until its answer arrives.
  testing::RecordedCall Open(Form form, std::string const& manifest,
                             std::string const& this_recipient = kBob,
                             std::string const& sender = kAlice);
  // Opens a signed manifest for bob; the new id, 0 on failure.
  std::uint64_t OpenSession(Form form = Form::kOlder);
  // Every line the host and the context's logger received.
  std::string AllLogs() const;

  testing::EmailTestUser bob_;
  testing::SimulatedEmailUsers users_;
  std::vector<TestPiece> pieces_;

 private:
  int calls_ = 0;
};

}  // namespace jexobase::jxmail::session_test
