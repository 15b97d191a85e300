#pragma once

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// A payload exchanged through the host did not start with a known version
// byte; version 0 stands for an empty payload. Code 1, extended code 1.
class ProtoMessageVersionException
    : public WithOwnCopy<ProtoMessageVersionException, InternalError> {
 public:
  explicit ProtoMessageVersionException(unsigned char const& version);
  ~ProtoMessageVersionException() override;

  // The offending version byte, 0 for an empty payload.
  unsigned char get_version() const { return version_; }

 private:
  unsigned char version_;
};

}  // namespace jexobase
