#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/lifecycle.h"

namespace jexobase {

// What a sign-in is handed to reach the key server, kept for a sign-in that
// runs later than it was asked (behind an Uninit and Init still waiting):
// the token is wiped with the copy.
struct SignInCredentials {
  std::string access_token;
  std::string key_server_address;
  ~SignInCredentials();
};

// An entry object's sign-in (the service's, the phone's), run through its
// lifecycle: asked behind an Uninit (and the Init after it) that wait for
// the outermost public call, the sign-in waits too and is for the life they
// make, for the life it would find now is about to go, and its answer with
// it. Until `sign_in` runs, the credentials are kept in a copy.
template <typename Object>
void SignInBehindPendingSteps(Lifecycle& lifecycle, Object* object,
                              const std::string& access_token,
                              const std::string& key_server_address,
                              std::function<void(const SignInCredentials&)> sign_in) {
  auto credentials = std::make_shared<SignInCredentials>();
  credentials->access_token = access_token;
  credentials->key_server_address = key_server_address;
  lifecycle.BehindPendingSteps(object, [credentials, sign_in = std::move(sign_in)] {
    sign_in(*credentials);
    return true;
  });
}

}  // namespace jexobase
