#pragma once

#include <cstdint>
#include <string>

#include "api/device_type.h"

namespace jexobase {

// The sign-in options the host passes to InitUserPersistentAuth. The host is
// compiled separately against this declaration, so the member order is part
// of the binary contract; the library copies the record whole.
struct InitUserPersistentAuthOptions {
  // Which host application signs the user in.
  enum class Reason : std::int32_t {
    UNKNOWN = 0,
    JXMAIL = 1,
    VOICEMAIL = 2,
  };

  // The host's identity-provider details; they count as present only when all
  // four are non-empty.
  struct IdpDetails {
    std::string login_email;
    std::string idp_domain;
    std::string adn;
    std::string idp_snapshot_path;
  };

  // Meeting options.
  bool is_ephemeral = false;
  bool is_anonymous = false;
  bool is_guest_retry = false;
  bool hide_email = false;
  // When set, the meeting library does not call the host back at the end of
  // the sign-in.
  bool skip_callback = false;
  IdpDetails idp_details;
  // One more option text of the host's, carried unchanged.
  std::string extra_opts;
  // E-mail options: the user's own e-mail address.
  std::string email_opts;
  // Service options. The identity service refuses to sign in without a
  // device name.
  std::string device_name;
  DeviceType device_type = DeviceType::NONE;
  Reason reason = Reason::UNKNOWN;
};

}  // namespace jexobase
