#pragma once

#include <cstdint>
#include <string>

#include "transport/http_headers.h"

namespace jexobase {

// The host's answer to one HTTP request. Any status, 400 and above
// included, is an answer here; callers interpret it.
struct CurlyResponse {
  CurlyResponse() = default;
  CurlyResponse(const CurlyResponse&) = default;
  CurlyResponse(CurlyResponse&&) = default;
  CurlyResponse& operator=(const CurlyResponse&) = default;
  CurlyResponse& operator=(CurlyResponse&&) = default;
  // A body may carry key material or tokens, so every copy is wiped.
  ~CurlyResponse();

  std::uint64_t status_code = 0;
  HTTPHeaders headers;
  std::string body;
  // Bytes the host reports having sent; 0 when it reports none.
  std::uint64_t upload_size = 0;
};

}  // namespace jexobase
