#pragma once

#include <google/protobuf/map.h>

#include <string>

#include "identity/cached_idp_attestation_types.h"
#include "raradiver/v1/raradiver.pb.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase {

// The library's own copy of the key server's certification of a device key
// for one meeting seat: what the poster checks and what the meeting's
// identity poster is handed afterwards.
struct SignKeyForMeetingResponse {
  raradiver::v1::Lifespan lifespan;
  raradiver::v1::EdDSASignature sig;
  raradiver::v1::ServerKey server_key;
  raradiver::v1::ServerKeys other_server_keys;
  google::protobuf::Map<std::string, raradiver::v1::StapledX509CertificateChain>
      x509_certificate_chains;
  raradiver::v1::IdentitySharingKey identity_sharing_key;
  CachedIDPAttestationTypes cached_idp_attestation_types;
};

// Copies every field but the attestation types; an absent message becomes an
// empty one.
SignKeyForMeetingResponse get_skfm_response(const raradiver::v1::SignKeyForMeetingResponse& res);

}  // namespace jexobase
