#pragma once

#include <map>
#include <string>

namespace jexobase {

// HTTP headers, one value per name. Names are kept in ASCII lower case, so
// every look-up ignores their case; values are kept as given.
class HTTPHeaders {
 public:
  using Map = std::map<std::string, std::string>;

  HTTPHeaders() = default;
  HTTPHeaders(HTTPHeaders const&) = default;
  HTTPHeaders(HTTPHeaders&&) = default;
  HTTPHeaders& operator=(HTTPHeaders const&) = default;
  HTTPHeaders& operator=(HTTPHeaders&&) = default;
  // Values such as Authorization carry tokens, so every copy is wiped.
  ~HTTPHeaders();

  // Inserts the entry, or replaces (and wipes) the value of a name set before.
  void Set(std::string const& name, std::string const& value);
  // The value, or empty text when the name is not set.
  std::string Get(std::string const& name) const;
  bool Has(std::string const& name) const;
  // Every entry, in byte-wise order of the lower-case names.
  Map const& GetAll() const { return headers_; }

  friend bool operator==(HTTPHeaders const&, HTTPHeaders const&) = default;

 private:
  Map headers_;
};

}  // namespace jexobase
