#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "api/bulletin_board_filter.h"
#include "api/bulletin_board_item.h"
#include "api/can_decrypt_request.h"
#include "api/device_info.h"
#include "api/email_verification.h"
#include "api/group_identifier.h"
#include "api/init_user_persistent_auth_options.h"
#include "api/jb_device_id.h"
#include "api/jx_lx_proxy_server.h"
#include "api/key_resolution_options.h"
#include "api/manifest_entry.h"
#include "api/meeting_desc.h"
#include "api/meeting_key.h"
#include "api/meeting_participant.h"
#include "api/reviewed_identity.h"
#include "api/user_id.h"

namespace jexobase::api_test {

// The text of the std::runtime_error that the call raises; "<no exception>"
// when it returns, "<not a plain runtime_error>" for any other exception
// (the defaults raise exactly std::runtime_error).
inline std::string ThrownText(std::function<void()> const& call) {
  try {
    call();
  } catch (std::runtime_error const& e) {
    if (typeid(e) != typeid(std::runtime_error)) return "<not a plain runtime_error>";
    return e.what();
  } catch (...) {
    return "<not a plain runtime_error>";
  }
  return "<no exception>";
}

inline MeetingParticipant Participant(std::uint8_t id, std::uint64_t unique_id,
                                      std::string hardware_id = "hw") {
  return MeetingParticipant(MeetingUserID(std::vector<std::uint8_t>{id}), unique_id, hardware_id,
                            ParticipantProfile{"name", 0});
}

// Arguments to call any operation with.
struct Args {
  UserID user{"u1"};
  std::string text = "t";
  std::string out;
  std::vector<std::uint8_t> bytes{1, 2, 3};
  std::vector<std::uint8_t>* bytes_out = &bytes;
  MeetingParticipant participant = Participant(7, 1);
  BulletinBoardItem item{Participant(7, 1), "c", {9}};
  BulletinBoardFilter filter;
  MeetingDesc meeting;
  InitUserPersistentAuthOptions options;
  ReviewedIdentity reviewed;
  DeviceInfo device;
  std::vector<JBDeviceID> device_ids{JBDeviceID("d1")};
  GroupIdentifier group{"g@x"};
  std::uint64_t u64 = 5;
  std::uint32_t u32 = 3;
  MeetingKey key;
  JxLxProxyServer proxy;
  std::vector<JxLxProxyServer> proxies;
  std::vector<std::string> strings{"a"};
  jxmail::KeyResolutionOptions key_options;
  jxmail::DecryptOptions decrypt_options;
  jxmail::ManifestEntry entry;
  std::array<std::uint8_t, 32> hash{};
  voicemail::CanDecryptRequest can_decrypt;
  unsigned char buffer[16] = {};
};

}  // namespace jexobase::api_test
