#pragma once

#include <string>
#include <vector>

#include "core/recording_logger.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// Every line the loggers hold, each followed by a newline.
std::string JoinedLines(const std::vector<const RecordingLogger*>& loggers);

// Adds a test failure for every 15-byte run of `secret` (the whole of a
// shorter one) that `logs` hold raw, in hex or in base64 (standard or
// URL-safe): a secret is never logged, not even in part or encoded.
void ExpectNotLogged(const std::string& logs, const std::string& secret);

// The parts of a device key that must never be logged: the signing private
// key without the public key it ends in (that one may be), and the
// encryption private key.
std::vector<std::string> DeviceKeySecrets(const DeviceKey& key);

}  // namespace jexobase::testing
