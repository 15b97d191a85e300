#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "core/log_level.h"
#include "core/logger.h"

namespace jexobase {

class Context;

// Base of the classes that log: builds every line in the library's format
//   <class label>::<func>:<line>: <msg> [JB:<letter>,trace=<trace>[, k=v...][, (<instance>)]]
// and hands it to the logger.
class LabelingLogger {
 public:
  using Labels = std::unordered_map<std::string, std::string>;

  // The logger is not owned and must outlive this object.
  LabelingLogger(ILogger* logger, std::string class_label, std::string instance_label = "");
  virtual ~LabelingLogger() = default;

  // labels may be null. A LabelingLogger without a logger drops the line.
  void Log(const std::shared_ptr<Context>& ctx, const Labels* labels, const std::string& func,
           int line, const std::string& msg, const LogLevel& level) const;

  // Points the object at another logger, shared with its owner, while other
  // threads may log through this object: a line on its way keeps the logger
  // it began with until it has handed the line on, so the owner may let go
  // of the one replaced at once. Null drops the lines from then on.
  void SetSharedLogger(std::shared_ptr<ILogger> logger);
  // The same with a logger not owned, which outlives every line through
  // this object.
  void SetLogger(ILogger* logger);
  // Replaces the instance label; other threads may log meanwhile.
  void SetInstanceLabel(std::string instance_label);

  // The level letter as a one-character string.
  static std::string get_severity_str(const LogLevel& level);

 private:
  // Read and replaced whole with the atomic shared_ptr functions; the one
  // handed to the constructor is not owned.
  std::shared_ptr<ILogger> logger_;
  std::string class_label_;
  // Read and replaced whole with the atomic shared_ptr functions.
  std::shared_ptr<const std::string> instance_label_;
};

}  // namespace jexobase
