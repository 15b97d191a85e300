#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "api/i_jxmail.h"
#include "api/i_voicemail.h"
#include "support/service_test_host.h"

namespace jexobase::testing {

// A new e-mail (IJxmail) or voicemail (IVoicemail) object made over the
// signed-in service of `host` and initialised with `app`; null, with a test
// failure, when it cannot be made or its Init is refused.
template <typename Object, typename App>
std::shared_ptr<Object> StartedMailObject(ServiceTestHost& host, App& app) {
  std::shared_ptr<Object> object;
  if constexpr (std::is_same_v<Object, jxmail::IJxmail>) {
    object = host.service().CreateJxmailShared();
    if (object) object->Init(&app, &host.secrets());
  } else {
    object = host.service().CreateVoicemailShared();
    if (object && !object->Init(&app).is_result()) object.reset();
  }
  EXPECT_NE(object, nullptr) << "the service made no object, or its Init was refused";
  return object;
}

}  // namespace jexobase::testing
