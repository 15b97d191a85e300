/*
 * Reduces an address to one canonical text in the constructor, or throws. Characters and ends are
 * checked first, then the text is split at its "@", and address_ is assigned last, once every
 * check has passed. The hash reads the same text that operator== compares, so equal addresses hash
 * alike.
 */
#include "keymaterial/email/normalized_jxmail_address.h"

#include <boost/container_hash/hash.hpp>

#include "core/client_exception.h"
#include "util/ascii.h"

namespace jexobase {

namespace {

constexpr int kMalformedAddress = 12001;

[[noreturn]] void Refuse(const std::string& message) {
  throw ClientException(kMalformedAddress, message, EXT_CODE_NONE);
}

}  // namespace

NormalizedJxmailAddress::NormalizedJxmailAddress(const std::string& text) {
  if (text.empty()) return;
  std::string t = text;
  ascii::trim_inplace(t);
  for (char c : t) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) {
      Refuse("invalid character in email '" + t + "', only printable ascii characters can be used");
    }
  }
  // A leading "+" or "@" would leave the local part empty, a trailing "@" the domain. Input of
  // blanks only is empty by now; it skips this test and is refused for its missing "@".
  if (!t.empty() && (t.front() == '+' || t.front() == '@' || t.back() == '@')) {
    Refuse("cannot normalize wrongly formatted email'" + t + "', invalid start or end char");
  }
  const std::size_t at = t.find('@');
  if (at == std::string::npos) Refuse("email: " + t + " must contain exactly one @");
  ascii::to_lower_inplace(t);
  std::string local = t.substr(0, at);
  const std::string domain = t.substr(at + 1);
  if (domain.find('@') != std::string::npos) {
    Refuse("domain: " + domain + " must must not contain @");
  }
  // Only the local part is searched, so a "+" in the domain stays. "Ann+news+x" is lower case by
  // now and becomes "ann".
  const std::size_t plus = local.find('+');
  if (plus != std::string::npos) local.erase(plus);
  address_ = local + "@" + domain;
}

}  // namespace jexobase

std::size_t std::hash<jexobase::NormalizedJxmailAddress>::operator()(
    const jexobase::NormalizedJxmailAddress& address) const noexcept {
  const std::string& text = address.ToString();
  std::size_t seed = 0;
  boost::hash_combine(seed, boost::hash_range(text.begin(), text.end()));
  return seed;
}
