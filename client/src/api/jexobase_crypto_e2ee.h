#pragma once

#include <memory>

#include "api/i_e2ee_meeting_crypto.h"
#include "core/export.h"

namespace jexobase::aesgcm {

// A host log function: receives one NUL-terminated line at a time.
using LogFunction = void (*)(const char*);

// A new stand-alone media crypto object, fed with keys through
// MessageFromIMeeting. A null log function gives an object that logs
// nothing.
JEXOBASE_EXPORT std::shared_ptr<IE2EEMeetingCrypto> CreateE2EEMeetingCrypto(
    const LogFunction& log_function);

}  // namespace jexobase::aesgcm
