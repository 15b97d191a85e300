#include "meeting/sign_key_for_meeting_response.h"

namespace jexobase {

SignKeyForMeetingResponse get_skfm_response(const raradiver::v1::SignKeyForMeetingResponse& res) {
  SignKeyForMeetingResponse out;
  out.lifespan = res.lifespan();
  out.sig = res.sig();
  out.server_key = res.server_key();
  out.other_server_keys = res.other_server_keys();
  out.x509_certificate_chains = res.x509_certificate_chains();
  out.identity_sharing_key = res.identity_sharing_key();
  return out;
}

}  // namespace jexobase
