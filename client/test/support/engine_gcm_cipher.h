#pragma once

// An OpenSSL ENGINE that supplies AES-256-GCM, registered as the default
// implementation of that cipher for as long as the object lives. It computes
// with OpenSSL's own AES and GCM mode but speaks only the ENGINE interface
// (init, cipher, the GCM controls), so code that reaches past what every
// cipher supports fails under it.

namespace jexobase::testing {

class EngineGcmCipher {
 public:
  EngineGcmCipher();
  ~EngineGcmCipher();
  EngineGcmCipher(const EngineGcmCipher&) = delete;
  EngineGcmCipher& operator=(const EngineGcmCipher&) = delete;

  // How many contexts were set up with the engine's cipher so far: proof
  // that the code under test went through it.
  int ContextsInitialised() const;
};

}  // namespace jexobase::testing
