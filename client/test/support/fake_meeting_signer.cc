/*
 * Answers a meeting signing request with a binding signed by the test server key, dated from the
 * injected clock, or with the one flaw that the fault asks for. The device signature is checked on
 * its own, and it also goes into the digest that the server signs, so the answer is tied to that
 * very request.
 */
#include "support/fake_meeting_signer.h"

#include "core/clock.h"
#include "core/protocol_constants.h"
#include "raradiver/meeting_binding.h"
#include "raradiver/signature_bytes.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

FakeMeetingSigner::FakeMeetingSigner(FakeKeyServer& server, const TestServerKey& key,
                                     const IClock& clock)
    : FakeSigningEndpoint(server, "signKeyForMeeting"), key_(key), clock_(clock) {}

void FakeMeetingSigner::verifyDeviceSignature(
    const raradiver::v1::SignKeyForMeetingRequest& req) const {
  VerifyMeetingBindingRequest(req.req(), DetachedSigFromBytes(req.sig().sig()));
}

FakeHTTPAnswer FakeMeetingSigner::sign(const raradiver::v1::SignKeyForMeetingRequest& req,
                                       Fault fault) const {
  if (fault == Fault::kApiError) {
    return FakeKeyServer::Error(503, kApiErrorCode, "meeting signing unavailable");
  }
  const jexobox::signing::DetachedSig user_sig = DetachedSigFromBytes(req.sig().sig());

  const int64_t now = clock_.UTCnow();
  const int64_t hour = 3600 * kSecond;
  // Times are in nanoseconds. The usual lifespan runs from 60 seconds ago to one hour ahead, the
  // expired one from two hours ago to one hour ago.
  const int64_t start = fault == Fault::kExpiredLifespan ? now - 2 * hour : now - 60 * kSecond;
  const int64_t end = fault == Fault::kExpiredLifespan ? now - hour : now + hour;
  // Only the label changes with this fault; the digest is computed the same way.
  const std::string& label =
      fault == Fault::kWrongSignature ? CtxStrMeetingBindingRequestWOOF : CtxStrMeetingBindingWOOF;
  const jexobox::signing::DetachedSig server_sig = key_.Sign(
      label, WoofDigest(meetingBindingWoof(req.req(), user_sig, start, end, key_.PublicKey())));

  raradiver::v1::SignKeyForMeetingResponse res;
  // A day either way covers both lifespans above, so an expired binding fails for its own dates
  // and not for the key's.
  SetSigningServerKeys(res, key_, now - 24 * hour, now + 24 * hour);
  // The signature still covers start and end; only the fields that would tell them to the client
  // are left out.
  if (fault != Fault::kMissingField) {
    res.mutable_lifespan()->mutable_start()->set_time(start);
    res.mutable_lifespan()->mutable_end()->set_time(end);
  }
  res.mutable_sig()->set_sig(DetachedSigToBytes(server_sig));
  res.mutable_identity_sharing_key()->set_key(kIdentitySharingKey);
  res.add_cached_idp_attestation_types(raradiver::v1::EMAIL_T_NAME_F);
  return FakeKeyServer::Ok(res);
}

}  // namespace jexobase::testing
