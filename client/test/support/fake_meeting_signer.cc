#include "support/fake_meeting_signer.h"

#include "core/protocol_constants.h"
#include "raradiver/meeting_binding.h"
#include "raradiver/signature_bytes.h"
#include "runtime/clock.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

FakeMeetingSigner::FakeMeetingSigner(FakeKeyServer& server, const TestServerKey& key,
                                     const IClock& clock)
    : key_(key), clock_(clock) {
  server.AddRoute("POST", "keyserver", "1.0", "signKeyForMeeting", FakeKeyServer::Auth::kNone,
                  [this](const KeyServerRequest& request) { return answer(request); });
}

void FakeMeetingSigner::SetFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
}

std::vector<raradiver::v1::SignKeyForMeetingRequest> FakeMeetingSigner::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

FakeHTTPAnswer FakeMeetingSigner::answer(const KeyServerRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  raradiver::v1::SignKeyForMeetingRequest req;
  if (!req.ParseFromString(request.arg)) {
    return FakeKeyServer::Error(400, -1, "cannot parse request");
  }
  requests_.push_back(req);
  const jexobox::signing::DetachedSig user_sig = DetachedSigFromBytes(req.sig().sig());
  try {
    VerifyMeetingBindingRequest(req.req(), user_sig);
  } catch (const std::exception&) {
    return FakeKeyServer::Error(400, -1, "device signature does not verify");
  }
  if (fault_ == Fault::kApiError) {
    return FakeKeyServer::Error(503, kApiErrorCode, "meeting signing unavailable");
  }

  const int64_t now = clock_.UTCnow();
  const int64_t hour = 3600 * kSecond;
  const int64_t start = fault_ == Fault::kExpiredLifespan ? now - 2 * hour : now - 60 * kSecond;
  const int64_t end = fault_ == Fault::kExpiredLifespan ? now - hour : now + hour;
  const std::string& label =
      fault_ == Fault::kWrongSignature ? CtxStrMeetingBindingRequestWOOF : CtxStrMeetingBindingWOOF;
  const jexobox::signing::DetachedSig server_sig = key_.Sign(
      label, WoofDigest(meetingBindingWoof(req.req(), user_sig, start, end, key_.PublicKey())));

  const raradiver::v1::ServerKeysResponse keys =
      SignedServerKeysResponse({&key_}, now - 24 * hour, now + 24 * hour);
  raradiver::v1::SignKeyForMeetingResponse res;
  if (fault_ != Fault::kMissingField) {
    res.mutable_lifespan()->mutable_start()->set_time(start);
    res.mutable_lifespan()->mutable_end()->set_time(end);
  }
  res.mutable_sig()->set_sig(DetachedSigToBytes(server_sig));
  *res.mutable_server_key() = keys.keys(0);
  *res.mutable_other_server_keys()->mutable_keys() = keys.keys();
  *res.mutable_x509_certificate_chains() = keys.x509_certificate_chains();
  res.mutable_identity_sharing_key()->set_key(kIdentitySharingKey);
  res.add_cached_idp_attestation_types(raradiver::v1::EMAIL_T_NAME_F);
  return FakeKeyServer::Ok(res);
}

}  // namespace jexobase::testing
