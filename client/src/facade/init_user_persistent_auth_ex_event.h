#pragma once

#include <string>

#include "api/user_id.h"
#include "facade/jexo_app_event.h"

namespace jexobase {

class IJexoApp;

// Hands the host the end of a user initialisation. The access token is a
// credential: it is wiped when the event goes and never shown in logs.
class OnInitUserPersistentAuthExEvent : public JexoAppEvent {
 public:
  OnInitUserPersistentAuthExEvent(IJexoApp* app, UserID uid, std::string hardware_id,
                                  std::string access_token, std::string keyserver_address,
                                  bool success, std::string error);
  ~OnInitUserPersistentAuthExEvent() override;
  void Pump() override;
  std::string GetType() const override { return "OnInitUserPersistentAuthExEvent"; }
  std::string Printf() const override { return GetType() + ": " + uid_ + ", " + hardware_id_; }

 private:
  IJexoApp* app_;
  UserID uid_;
  std::string hardware_id_;
  std::string access_token_;
  std::string keyserver_address_;
  bool success_;
  std::string error_;
};

}  // namespace jexobase
