#include "email/metadata_calls.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "api/metadata_decryption_response.h"

namespace jexobase::jxmail::metadata_test {

using testing::EmailTestUser;
using testing::RecordedCall;

std::vector<MetadataKind> const& kinds() {
  static std::vector<MetadataKind> const all = {
      {"label",
       {"EncryptLabel", "OnLabelEncrypted",
        [](IJxmail& m, auto const& id, auto const& owner, auto const& text) {
          m.EncryptLabel(id, owner, text);
        }},
       {"DecryptLabel", "OnLabelDecrypted",
        [](IJxmail& m, auto const& id, auto const& owner, auto const& text) {
          m.DecryptLabel(id, owner, text);
        }}},
      {"subject",
       {"EncryptSubject", "OnSubjectEncrypted",
        [](IJxmail& m, auto const& id, auto const& owner, auto const& text) {
          m.EncryptSubject(id, owner, text);
        }},
       {"DecryptSubject", "OnSubjectDecrypted",
        [](IJxmail& m, auto const& id, auto const& owner, auto const& text) {
          m.DecryptSubject(id, owner, text);
        }}},
      {"signature",
       {"EncryptUserSetting", "OnUserSettingEncrypted",
        [](IJxmail& m, auto const& id, auto const& owner, auto const& text) {
          m.EncryptUserSetting(id, owner, UserSettingType::SIGNATURE, text);
        }},
       {"DecryptUserSetting", "OnUserSettingDecrypted",
        [](IJxmail& m, auto const& id, auto const& owner, auto const& text) {
          m.DecryptUserSetting(id, owner, UserSettingType::SIGNATURE, text);
        }}},
      {"vacation response",
       {"EncryptUserSetting", "OnUserSettingEncrypted",
        [](IJxmail& m, auto const& id, auto const& owner, auto const& text) {
          m.EncryptUserSetting(id, owner, UserSettingType::VACATION_RESPONSE, text);
        }},
       {"DecryptUserSetting", "OnUserSettingDecrypted",
        [](IJxmail& m, auto const& id, auto const& owner, auto const& text) {
          m.DecryptUserSetting(id, owner, UserSettingType::VACATION_RESPONSE, text);
        }}},
  };
  return all;
}

MetadataKind const& kindNamed(std::string const& name) {
  for (auto const& kind : kinds()) {
    if (kind.name == name) return kind;
  }
  throw std::out_of_range(name);
}

Opened openedFrom(RecordedCall const& answer) {
  auto const& response =
      answer.op == "OnUserSettingDecrypted"
          ? answer.As<std::pair<UserSettingType, MetadataDecryptionResponse>>().second
          : answer.As<MetadataDecryptionResponse>();
  return {response.plaintext, response.delegation_group_keyed_incorrectly, response.signer_address,
          response.signer_key_validity};
}

std::string ciphertextFrom(RecordedCall const& answer) {
  if (answer.op == "OnUserSettingEncrypted") {
    return answer.As<std::pair<UserSettingType, std::string>>().second;
  }
  return answer.As<std::string>();
}

UserSettingType settingTypeOf(RecordedCall const& answer) {
  if (answer.op == "OnUserSettingEncrypted") {
    return answer.As<std::pair<UserSettingType, std::string>>().first;
  }
  return answer.As<std::pair<UserSettingType, MetadataDecryptionResponse>>().first;
}

RecordedCall MetadataCaller::run(EmailTestUser& user, MetadataCall const& call,
                                 std::string const& owner, std::string const& text) {
  std::string const call_id = call.name + "-" + std::to_string(++calls_);
  call.start(user.jxmail(), call_id, owner, text);
  return user.AnswerTo(call.answer, call_id);
}

std::string MetadataCaller::encrypt(EmailTestUser& user, MetadataKind const& kind,
                                    std::string const& owner, std::string const& plaintext) {
  RecordedCall const answer = run(user, kind.encrypt, owner, plaintext);
  EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
  return answer.error ? std::string() : ciphertextFrom(answer);
}

}  // namespace jexobase::jxmail::metadata_test
