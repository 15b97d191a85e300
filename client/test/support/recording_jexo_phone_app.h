#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/i_jexo_phone_app.h"
#include "support/recording_app_common.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::testing {

// The two media keys of an established call. Every copy a test makes is
// wiped as it goes, so that the freed-memory watch finds only the library's.
struct CallKeys {
  CallKeys(std::string encryption, std::string decryption)
      : encryption_key(std::move(encryption)), decryption_key(std::move(decryption)) {}
  CallKeys(const CallKeys&) = default;
  CallKeys& operator=(const CallKeys&) = default;
  ~CallKeys() {
    jexobox::util::WipeString(&encryption_key);
    jexobox::util::WipeString(&decryption_key);
  }

  std::string encryption_key;
  std::string decryption_key;
};

// The phone library's host app, recording under each callback's name with
// the call session id as ids[0]: "SendUserMessage" (value: the bytes as a
// std::vector<std::uint8_t>), "OnCallKeyEstablished" (value: CallKeys),
// "OnCallKeyError" (error set). With set_callbacks_throw, each of the three
// records its call and then throws std::runtime_error("phone host failed"),
// to stand for a host whose callback fails.
class RecordingJexoPhoneApp : public IJexoPhoneApp, public RecordingAppCommon {
 public:
  void SendUserMessage(std::string const& call_session_id,
                       std::vector<std::uint8_t> const& message) override;
  void OnCallKeyEstablished(std::string const& call_session_id, std::string const& encryption_key,
                            std::string const& decryption_key) override;
  void OnCallKeyError(std::string const& call_session_id, ErrorDesc const& error) override;

  void set_callbacks_throw(bool callbacks_throw);

 private:
  void throwIfAsked() const;

  std::atomic<bool> callbacks_throw_{false};
};

}  // namespace jexobase::testing
