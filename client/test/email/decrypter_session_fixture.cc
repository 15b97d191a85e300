#include "email/decrypter_session_fixture.h"

#include "email/signed_manifest.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "support/logged_secrets.h"

namespace jexobase::jxmail::session_test {
DecrypterSessionFixture::DecrypterSessionFixture(bool ready)
    : bob_([ready] {
        auto options = testing::EmailTestUser::Options::For("bob", kBob);
        options.ready = ready;
        return options;
      }()) {
  users_.AddUser(kAlice);
  testing::SimulatedUser bob;
  bob.seed_generations = 3;
  users_.AddUser(kBob, bob);
  users_.AddUser(kCarol);
  users_.AddGroup(kTeam, {kAlice});
  if (bob_.key_finder() != nullptr) users_.InstallInto(*bob_.key_finder());
  pieces_ = {MakeTestPiece("body part"), MakeTestPiece("attachment")};
}

std::string DecrypterSessionFixture::Manifest(ManifestOptions const& options) const {
  const EmailEntityWithSecrets signer = users_.WithSecrets(kAlice);
  std::vector<EmailEntity> recipients;
  for (auto const& address : options.recipients) recipients.push_back(users_.Public(address));
  return encrypt_maybe_sign_manifest(NormalizedJxmailAddress(options.sender),
                                     users_.Entities(options.sender),
                                     options.is_signed ? &signer : nullptr, recipients, true,
                                     EntriesOf(pieces_), kHeader, options.secrets, 0);
}

testing::RecordedCall DecrypterSessionFixture::Open(Form form, std::string const& manifest,
                                                    std::string const& this_recipient,
                                                    std::string const& sender) {
  const std::string call_id = "open-" + std::to_string(++calls_);
  const char* answer = form == Form::kOlder ? kOnOpen : kOnOpenV2;
  if (form == Form::kOlder) {
    bob_.jxmail().OpenDecrypterSession(call_id, manifest, sender, this_recipient, kHeader, {});
  } else {
    bob_.jxmail().OpenDecrypterSessionV2(call_id, manifest, sender, this_recipient, kHeader, {});
  }
  return bob_.AnswerTo(answer, call_id);
}

std::uint64_t DecrypterSessionFixture::OpenSession(Form form) {
  const testing::RecordedCall answer = Open(form, Manifest());
  EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
  return answer.error || !answer.value.has_value() ? 0 : answer.As<std::uint64_t>();
}

std::string DecrypterSessionFixture::AllLogs() const {
  std::string logs = testing::JoinedLines({&bob_.context.logger});
  for (auto const& line : bob_.app.Logs()) logs += line.line + "\n";
  return logs;
}

}  // namespace jexobase::jxmail::session_test
