#pragma once

#include <string>

#include "api/user_id.h"
#include "phone/phone.pb.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::phone {

// What a device signs when it announces a call's ephemeral key, and what the
// partner rebuilds to check it: the announced transport (copied whole, spare
// fields included), the call's session id, the announcing participant's user
// id and hardware id, and its device signing key.
::phone::EncryptionKeyAnnouncementSigMaterial encryptionKeySigMaterial(
    const ::phone::EncryptionKeyAnnouncementTransport& transport, const std::string& session_id,
    const UserID& uid, const std::string& hwid, const jexobox::signing::PublicKey& device_key);

}  // namespace jexobase::phone
