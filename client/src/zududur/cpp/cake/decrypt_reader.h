#pragma once

#include <cstdint>
#include <ios>
#include <streambuf>

#include "api/cake_aes.h"
#include "core/export.h"
#include "zududur/cpp/cake/cake_aes_error.h"
#include "zududur/cpp/cake/cake_aes_key.h"

namespace cake_aes {

// A stream buffer that decrypts a cake_aes stream read from `source` (not
// owned), with random access: seeking reads only the chunk that holds the
// target. End of file is reported only after the final chunk has been
// authenticated. Errors are cake_aes::error; after a failed read the reader
// keeps failing until it is repositioned with seekoff()/seekpos().
class JEXOBASE_EXPORT DecryptReader : public std::streambuf {
 public:
  DecryptReader(const Key& key, std::streambuf& source);
  ~DecryptReader() override;

  DecryptReader(const DecryptReader&) = delete;
  DecryptReader& operator=(const DecryptReader&) = delete;

  // The authenticated plaintext length; the first call reads the final chunk
  // and then restores the read position.
  uint64_t get_authentic_plaintext_len();

  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  pos_type seekpos(pos_type pos,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;

 protected:
  int_type underflow() override;

 private:
  // Learns the length from the final chunk, which is left in the get area.
  uint64_t load_authentic_plaintext_len();
  // Plaintext position of the next byte a read would return.
  uint64_t position() const;
  // Puts the source on the chunk that holds `target` (at most the length)
  // and skips to it.
  void reposition(uint64_t target);
  void seek_source(uint64_t offset);
  // After a failure: the source position is unknown, so every read fails
  // until an absolute seek.
  void poison();

  std::streambuf* source_;
  // Plaintext offset of the chunk after the one in the get area.
  uint64_t next_chunk_offset_;
  cake_aes_decrypt_state state_;
  char buffer_[CAKE_AES_SEALED_CHUNK_BYTES];
};

}  // namespace cake_aes
