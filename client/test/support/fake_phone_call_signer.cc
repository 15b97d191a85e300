/*
 * Answers phone-call signing requests with a binding signed by the test server key, spoiled as the
 * set fault asks. The base class decodes and records the request, calls verifyDeviceSignature, and
 * calls sign only if that did not throw. Faults touch the finished signature or the response
 * around it, so what was signed is the same with or without them.
 */
#include "support/fake_phone_call_signer.h"

#include "core/clock.h"
#include "core/protocol_constants.h"
#include "raradiver/phone_call_binding.h"
#include "raradiver/signature_bytes.h"
#include "support/test_pki.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

namespace {

// Puts a chain of the foreign root under the name that the key records
// refer to.
void replaceChainsWithUntrusted(raradiver::v1::SignKeyForPhoneCallResponse& res) {
  const testpki::TestPki& pki = testpki::TestPki::Get();
  const std::vector<uint8_t> ocsp = testpki::MakeOcspResponse(
      {.subject = &pki.foreign_leaf, .issuer = &pki.other_root, .signer = &pki.foreign_responder});
  // The foreign chain becomes the only entry, while the key records in the response stay as they
  // were.
  res.mutable_x509_certificate_chains()->clear();
  (*res.mutable_x509_certificate_chains())["leaf"] =
      testpki::StapledChain(pki.foreign_leaf, {}, ocsp);
}

}  // namespace

FakePhoneCallSigner::FakePhoneCallSigner(FakeKeyServer& server, const TestServerKey& key,
                                         const IClock& clock)
    : FakeSigningEndpoint(server, "signKeyForPhoneCall"), key_(key), clock_(clock) {}

void FakePhoneCallSigner::verifyDeviceSignature(
    const raradiver::v1::SignKeyForPhoneCallRequest& req) const {
  VerifyPhoneCallBindingRequest(req.req(), DetachedSigFromBytes(req.sig().sig()));
}

FakeHTTPAnswer FakePhoneCallSigner::sign(const raradiver::v1::SignKeyForPhoneCallRequest& req,
                                         Fault fault) const {
  // The device signature is checked before this, so a request that fails there gets status 400
  // even while this fault is set.
  if (fault == Fault::kApiError) {
    return FakeKeyServer::Error(503, kApiErrorCode, "phone-call signing unavailable");
  }
  const jexobox::signing::DetachedSig user_sig = DetachedSigFromBytes(req.sig().sig());

  const int64_t now = clock_.UTCnow();
  const int64_t hour = 3600 * kSecond;
  const int64_t start = now - 60 * kSecond;
  const int64_t end = now + hour;
  // The signature covers the device's signature, both ends of the lifespan and the public key, so
  // the response must carry these same start and end values for it to verify.
  std::string server_sig = DetachedSigToBytes(key_.Sign(
      CtxPhoneCallBindingWOOF,
      WoofDigest(phoneCallBindingWoof(req.req(), user_sig, start, end, key_.PublicKey()))));
  if (fault == Fault::kShortSignature) server_sig.resize(kShortSignatureSize);
  if (fault == Fault::kLongSignature) server_sig += kLongSignatureTail;

  raradiver::v1::SignKeyForPhoneCallResponse res;
  // The key record's 24 hours on either side of now enclose the binding's own lifespan.
  SetSigningServerKeys(res, key_, now - 24 * hour, now + 24 * hour);
  if (fault == Fault::kUntrustedChains) replaceChainsWithUntrusted(res);
  if (fault != Fault::kMissingField) {
    res.mutable_lifespan()->mutable_start()->set_time(start);
    res.mutable_lifespan()->mutable_end()->set_time(end);
  }
  res.mutable_sig()->set_sig(server_sig);
  return FakeKeyServer::Ok(res);
}

}  // namespace jexobase::testing
