#include "support/system_mail_device.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "support/freed_secret_watch.h"

namespace jexobase::testing {

SystemMailDevice::SystemMailDevice(UserID uid, std::string address, SystemMailDevice* server_host)
    : uid_(std::move(uid)),
      address_(std::move(address)),
      loop_(uid_ + "/" + address_, [this] { turn(); }) {
  if (server_host != nullptr) loop_.Call([&] { host_.UseKeyServerOf(server_host->host_); });
}

SystemMailDevice::~SystemMailDevice() {
  loop_.Call([this] {
    if (jxmail_) jxmail_->Uninit();
    jxmail_.reset();
    host_.service().Uninit();
  });
  loop_.Stop();
}

InitUserPersistentAuthOptions SystemMailDevice::options() const {
  InitUserPersistentAuthOptions options = ServiceTestHost::Options();
  options.email_opts = address_;
  options.reason = InitUserPersistentAuthOptions::Reason::JXMAIL;
  return options;
}

bool SystemMailDevice::SignIn() {
  loop_.Call([this] {
    host_.Init();
    host_.SignIn(uid_, options());
  });
  const auto answered = [this] { return !host_.app().InitAnswers().empty(); };
  const bool signed_in = WaitUntil(answered) && host_.app().InitAnswers().back().success;
  loop_.Call([this] { host_.WatchSignedInSecrets(uid_); });
  return signed_in;
}

RecordedCall SystemMailDevice::ServiceAnswer(const std::string& callback,
                                             const std::function<void()>& start) {
  const std::size_t before = host_.app().log().Count(callback);
  loop_.Call(start);
  EXPECT_TRUE(WaitUntil([&] { return host_.app().log().Count(callback) > before; }))
      << "no " << callback;
  return host_.app().log().Last(callback).value_or(
      RecordedCall{callback, {}, ErrorDesc(-1, "no answer"), {}});
}

bool SystemMailDevice::OpenMail() {
  const std::size_t before = mail_app_.InitAnswers().size();
  const bool made = loop_.Call([this] {
    if (jxmail_) jxmail_->Uninit();
    jxmail_ = host_.service().CreateJxmailShared();
    if (!jxmail_) return false;
    jxmail_->Init(&mail_app_, &host_.secrets());
    testing_util::WatchSecret(testing_util::SecretKind::kAccessToken,
                              ServiceTestHost::kAccessToken);
    jxmail_->InitUserPersistentAuth(uid_, ServiceTestHost::kHardwareID,
                                    ServiceTestHost::kAccessToken, host_.server().Address(),
                                    options());
    return true;
  });
  const auto answered = [&] { return mail_app_.InitAnswers().size() > before; };
  return made && WaitUntil(answered) && mail_app_.InitAnswers().back().success;
}

ErrorOrResult<std::pair<jxmail::ManifestEntry, std::string>> SystemMailDevice::EncryptPiece(
    const std::string& text) {
  const testing_util::HostSide host;
  const auto made = loop_.Call([&] { return jxmail_->EncryptPiece(text); });
  if (made.is_result()) {
    testing_util::WatchSecret(testing_util::SecretKind::kPieceKey,
                              made.get_result().first.piece_key);
  }
  return made;
}

RecordedCall SystemMailDevice::MailAnswer(const std::string& callback, const std::string& call_id,
                                          const std::function<void(jxmail::IJxmail&)>& start) {
  loop_.Call([&] { start(*jxmail_); });
  std::optional<RecordedCall> found;
  EXPECT_TRUE(WaitUntil([&] {
    for (const RecordedCall& call : mail_app_.log().Calls(callback)) {
      if (call.ids.at(0) == call_id) found = call;
    }
    return found.has_value();
  })) << "no "
      << callback << " for " << call_id;
  return found.value_or(RecordedCall{callback, {call_id}, ErrorDesc(-1, "no answer"), {}});
}

void SystemMailDevice::turn() {
  host_.Step();
  if (jxmail_) jxmail_->Heartbeat();
}

}  // namespace jexobase::testing
