#pragma once

#include <memory>
#include <streambuf>

#include "api/cake_aes.h"
#include "core/export.h"
#include "zududur/cpp/cake/cake_aes_error.h"
#include "zududur/cpp/cake/cake_aes_key.h"

namespace cake_aes {

// A stream buffer that encrypts what is written to it into a cake_aes stream
// on `sink` (not owned). The prefix goes out at construction, each full chunk
// when the next byte arrives or at finalize(). finalize() must be called once
// after the last write; destroying a writer does not finalise it. Errors are
// cake_aes::error; after one, every later call fails.
class JEXOBASE_EXPORT EncryptWriter : public std::streambuf {
 public:
  EncryptWriter(const Key& key, const Nonce& nonce, std::streambuf& sink);
  // Under a fresh random nonce.
  EncryptWriter(const Key& key, std::streambuf& sink);
  ~EncryptWriter() override;

  EncryptWriter(const EncryptWriter&) = delete;
  EncryptWriter& operator=(const EncryptWriter&) = delete;

  static std::unique_ptr<EncryptWriter> make_with_nonce_for_testing(const Key& key,
                                                                    const Nonce& nonce,
                                                                    std::streambuf& sink);

  // Writes the final chunk.
  void finalize();

 protected:
  // Forwards to the sink; buffered plaintext stays buffered.
  int sync() override;
  int_type overflow(int_type ch) override;

 private:
  // Runs one step that encrypts or writes; the writer stays failed if it
  // throws.
  template <typename F>
  void guarded(F&& body);

  std::streambuf* sink_;
  cake_aes_encrypt_state state_;
  char buffer_[CAKE_AES_SEALED_CHUNK_BYTES];
  bool failed_;
};

}  // namespace cake_aes
