#include "util/ascii.h"

namespace jexobase::ascii {

std::string& to_lower_inplace(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

std::string to_lower(std::string text) {
  to_lower_inplace(text);
  return text;
}

std::string& to_upper_inplace(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return text;
}

std::string to_upper(std::string text) {
  to_upper_inplace(text);
  return text;
}

std::string& trim_inplace(std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  text.erase(end);
  std::size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  text.erase(0, start);
  return text;
}

}  // namespace jexobase::ascii
