#include "facade/init_user_persistent_auth_ex_event.h"

#include <utility>

#include "api/i_jexo_app.h"
#include "runtime/host_app_required.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {

OnInitUserPersistentAuthExEvent::OnInitUserPersistentAuthExEvent(IJexoApp* app, UserID uid,
                                                                 std::string hardware_id,
                                                                 std::string access_token,
                                                                 std::string keyserver_address,
                                                                 bool success, std::string error)
    : app_(app),
      uid_(std::move(uid)),
      hardware_id_(std::move(hardware_id)),
      access_token_(std::move(access_token)),
      keyserver_address_(std::move(keyserver_address)),
      success_(success),
      error_(std::move(error)) {}

OnInitUserPersistentAuthExEvent::~OnInitUserPersistentAuthExEvent() {
  jexobox::util::wipe_bytes(access_token_.data(), access_token_.size());
}

void OnInitUserPersistentAuthExEvent::Pump() {
  hostAppRequired(app_, GetType(), "app")
      .OnInitUserPersistentAuthEx(uid_, hardware_id_, access_token_, keyserver_address_, success_,
                                  error_);
}

}  // namespace jexobase
