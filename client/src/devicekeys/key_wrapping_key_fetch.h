#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/labeling_logger.h"
#include "raradiver/i_raradiver_client.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

// The key server's key-wrapping key (KWK) for `identifier`, or none when the
// server says it holds none (API code 5): the one answer after which a
// poster may make a new KWK and a new device key. Every other failure throws
// and is logged through `logger` under `func`: a transport failure, another
// HTTP error, a cancellation, and an answer that does not parse, carries no
// key or a key of the wrong size. A KWK that cannot be read now is not one
// that does not exist, and a random one in its place would fail to open the
// stored key and make the poster replace the device.
std::optional<SecretKeySeedBase> FetchKeyWrappingKeyOrNone(const LabelingLogger& logger,
                                                           const std::shared_ptr<Context>& ctx,
                                                           const char* func,
                                                           const IRaradiverClient& client,
                                                           const std::string& identifier);

}  // namespace jexobase
