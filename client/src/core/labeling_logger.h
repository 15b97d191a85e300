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

  // Points the object at another logger (not owned). Unlike the instance
  // label, only while no other thread logs through this object.
  void SetLogger(ILogger* logger) { logger_ = logger; }
  // Replaces the instance label; other threads may log meanwhile.
  void SetInstanceLabel(std::string instance_label);

  // The level letter as a one-character string.
  static std::string get_severity_str(const LogLevel& level);

 private:
  ILogger* logger_;
  std::string class_label_;
  // Read and replaced whole with the atomic shared_ptr functions.
  std::shared_ptr<const std::string> instance_label_;
};

}  // namespace jexobase
