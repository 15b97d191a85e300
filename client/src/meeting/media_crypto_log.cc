/*
 * Writes the media crypto's lines through a gate that each line has to enter first, so after the
 * gate is closed a line is dropped before it touches the logger.
 */
#include "meeting/media_crypto_log.h"

#include "core/context.h"
#include "core/log_level.h"

namespace jexobase {

MediaCryptoLog::MediaCryptoLog(ILogger* logger, const std::string& label)
    : logger_(logger, "Meeting", label) {}

void MediaCryptoLog::Log(const char* text) {
  const CallGate::Pass pass = writing_.Enter();
  if (!pass) return;
  logger_.Log(Context::NewWorkerThreadContext(Context::NONE), nullptr, "E2EEMeetingCrypto",
              __LINE__, text, LogLevel_Debug);
}

void MediaCryptoLog::CutOff() { writing_.Close(); }

}  // namespace jexobase
