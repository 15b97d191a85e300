#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "transport/key_server_domains.h"
#include "zududur/cpp/secret_string.h"

namespace jexobase {

// The key server's base address with the cloud id and development flag it
// stands for; the three always change together, under one mutex, so a
// reader never sees the flag of another address.
class ThreadSafeAddress {
 public:
  ThreadSafeAddress(const std::string& address, KeyServerDomains domains);

  ThreadSafeAddress& operator=(const std::string& address);
  operator std::string() const;
  bool IsDev() const;
  int32_t GetCloudID() const;

 private:
  // Callers hold mutex_.
  void assign(const std::string& address);

  mutable std::mutex mutex_;
  const KeyServerDomains domains_;
  std::string address_;
  int32_t cloud_id_ = 0;
  bool is_dev_ = true;
};

// The user's key-server access token. Every buffer that held it is wiped
// before it goes back to the heap: when it is replaced, when it grows, when
// the client goes.
class ThreadSafeAccessToken {
 public:
  explicit ThreadSafeAccessToken(const std::string& token) : token_(token.data(), token.size()) {}
  // A short token lives inside the object, where the allocator cannot wipe
  // it.
  ~ThreadSafeAccessToken() { jexobox::util::wipe_bytes(token_.data(), token_.capacity()); }
  ThreadSafeAccessToken(const ThreadSafeAccessToken&) = delete;
  ThreadSafeAccessToken& operator=(const ThreadSafeAccessToken&) = delete;

  ThreadSafeAccessToken& operator=(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    jexobox::util::wipe_bytes(token_.data(), token_.capacity());
    token_.assign(token.data(), token.size());
    return *this;
  }
  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_.empty();
  }
  // The caller's copy, to move into the request that carries it.
  operator std::string() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::string(token_.data(), token_.size());
  }

 private:
  mutable std::mutex mutex_;
  jexobox::util::SecretString token_;
};

}  // namespace jexobase
