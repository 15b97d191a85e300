#pragma once

#include <json/value.h>

#include <string>

#include "identity/json_web_key.h"
#include "zududur/cpp/secret_string.h"

namespace jexobase {

// A JSON Web Token in compact serialisation, its form and protected header
// checked. Loading verifies no signature and reads no claim: JSONWebKey does.
struct JSONWebToken {
  // Throws JWTLoadingError, or the decoder's and JSON reader's errors, for a
  // token that cannot be read; no token is returned then.
  static JSONWebToken LoadJWT(const std::string& text);

  void parseJWT(const std::string& text);
  // Fills alg, typ and kid from the header; refuses unknown algorithms and
  // "crit" lists that name anything beyond them.
  void parseJOSE(const Json::Value& header);

  std::string typ;
  JSONWebKey::KeyAlgorithm alg = JSONWebKey::KeyAlgorithm::NONE;
  std::string kid;
  // The two together are the token itself, which for an ID token is its
  // user's credential: both are wiped before their memory is freed. The
  // claims and header fields are what a verifier shows, not the token.
  jexobox::util::SecretString signature;
  // The first two parts exactly as received, joined by ".": the signed bytes.
  jexobox::util::SecretString signing_input;
  Json::Value payload;
};

}  // namespace jexobase
