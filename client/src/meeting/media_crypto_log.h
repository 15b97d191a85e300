#pragma once

#include <string>

#include "core/labeling_logger.h"
#include "transport/call_gate.h"

namespace jexobase {

class ILogger;

// What a meeting's media crypto logs through. The host may keep the crypto
// and use it on its media threads after the meeting and its facade are gone,
// so a line either completes against the meeting's logger or, once the
// meeting has cut it off, is dropped.
class MediaCryptoLog {
 public:
  // `logger` must outlive the cut-off.
  MediaCryptoLog(ILogger* logger, const std::string& label);
  MediaCryptoLog(const MediaCryptoLog&) = delete;
  MediaCryptoLog& operator=(const MediaCryptoLog&) = delete;

  void Log(const char* text);
  // Waits for the lines being written and drops every later one. Never
  // from inside a line.
  void CutOff();

 private:
  CallGate writing_;
  const LabelingLogger logger_;
};

}  // namespace jexobase
