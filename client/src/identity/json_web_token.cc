#include "identity/json_web_token.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "identity/jwt_loading_error.h"
#include "util/json.h"
#include "util/utf8.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {
namespace {

// Views into the text: an ID token is its user's credential, and no piece
// of it is copied but into memory that is wiped. Adjacent dots give empty
// pieces: "a..b" is three pieces.
std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos;
       dot = text.find('.', start)) {
    pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// The bytes a piece encodes; the caller wipes them, since encoded again
// they are the piece.
std::string decode_piece(std::string_view piece) {
  std::string text(piece);
  const jexobox::util::StringWiper wiped{&text};
  return base64::decode_url_strict(text, true);
}

Json::Value decode_object(std::string_view piece) {
  std::string decoded = decode_piece(piece);
  const jexobox::util::StringWiper wiped{&decoded};
  if (!is_utf8(decoded)) throw JWTLoadingError("invalid token format: non-utf8 decoded");
  return json::parseStringAsObject(decoded);
}

std::string optional_string(const Json::Value& header, const char* name) {
  return header.isMember(name) ? json::getStringFromObject(header, name, json::NonEmpty)
                               : std::string();
}

void check_crit(const Json::Value& header) {
  const std::vector<std::string> names = json::asVector(header["crit"]);
  if (names.empty()) throw JWTLoadingError("crit cannot be present but empty");
  for (auto name = names.begin(); name != names.end(); ++name) {
    if (*name != "alg" && *name != "typ" && *name != "kid") {
      throw JWTLoadingError("Unsupported header name in crit: " + *name);
    }
    if (!header.isMember(*name))
      throw JWTLoadingError("Header name in crit but not in token: " + *name);
    if (std::find(names.begin(), name, *name) != name) {
      throw JWTLoadingError("Duplicate header name in crit: " + *name);
    }
  }
}

}  // namespace

JSONWebToken JSONWebToken::LoadJWT(const std::string& text) {
  JSONWebToken token;
  token.parseJWT(text);
  return token;
}

void JSONWebToken::parseJWT(const std::string& text) {
  const std::vector<std::string_view> pieces = split_at_dots(text);
  if (pieces.size() != 3)
    throw JWTLoadingError("invalid token format: does not consist of 3 parts");

  // Built aside, so that a refused token leaves this one as it was.
  JSONWebToken token;
  // The header is checked before the payload is decoded, so that a token
  // faulty in both reports the header.
  token.parseJOSE(decode_object(pieces[0]));
  token.payload = decode_object(pieces[1]);
  token.signing_input.assign(text.data(), pieces[0].size() + 1 + pieces[1].size());
  std::string signature = decode_piece(pieces[2]);
  const jexobox::util::StringWiper wiped{&signature};
  token.signature.assign(signature.data(), signature.size());
  *this = std::move(token);
}

void JSONWebToken::parseJOSE(const Json::Value& header) {
  const std::string name = json::getStringFromObject(header, "alg", json::NonEmpty);
  const std::optional<JSONWebKey::KeyAlgorithm> algorithm = JSONWebKey::GetAlgFromString(name);
  if (!algorithm) throw JWTLoadingError("Unknown JWT algorithm: " + name);
  std::string header_typ = optional_string(header, "typ");
  std::string header_kid = optional_string(header, "kid");
  if (header.isMember("crit")) check_crit(header);

  alg = *algorithm;
  typ = std::move(header_typ);
  kid = std::move(header_kid);
}

}  // namespace jexobase
