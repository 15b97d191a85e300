#pragma once

#include <ostream>
#include <vector>

#include "support/fake_web_service.h"

namespace jexobase::testing {

// A key server's answer to a key-wrapping-key request that is not the key
// and not the server's word that it holds none.
struct UnusableKWKAnswer {
  const char* name;
  FakeHTTPAnswer answer;
  friend void PrintTo(const UnusableKWKAnswer& c, std::ostream* os) { *os << c.name; }
};

// Every kind of such answer: a garbled body, a server error, a "not found"
// with another API code, a refused token, a transport failure, a message cut short, an empty
// message and a key of the wrong size. After any of them a poster must keep the stored device key
// and fail; only FakeKeyServer's own "not found" (API code 5) lets it make a new one.
std::vector<UnusableKWKAnswer> UnusableKWKAnswers();

}  // namespace jexobase::testing
