#include "transport/http_headers.h"

#include "util/ascii.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

HTTPHeaders::~HTTPHeaders() {
  for (auto& entry : headers_) jexobox::util::WipeString(&entry.second);
}

void HTTPHeaders::Set(std::string const& name, std::string const& value) {
  std::string& slot = headers_[ascii::to_lower(name)];
  jexobox::util::WipeString(&slot);
  slot = value;
}

std::string HTTPHeaders::Get(std::string const& name) const {
  auto it = headers_.find(ascii::to_lower(name));
  return it == headers_.end() ? std::string() : it->second;
}

bool HTTPHeaders::Has(std::string const& name) const {
  return headers_.contains(ascii::to_lower(name));
}

}  // namespace jexobase
