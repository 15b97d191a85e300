#pragma once

#include <memory>
#include <string>

#include "client/rpc.pb.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::ipc_exim {

// The key generation, public key and approver devices of a key-access
// error, as the record carries them to a peer.
client::KeyAccessError KeyAccessErrorToProto(
    const std::shared_ptr<const KeyAccessErrorExceptionInfo>& info);

// The key-access error a peer reported, with the given code and message.
// Throws CryptoException 31 when the public key is not 34 bytes.
KeyAccessError KeyAccessErrorFromProto(int code, const std::string& message,
                                       const client::KeyAccessError& proto);

}  // namespace jexobase::ipc_exim
