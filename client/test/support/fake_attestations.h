#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "raradiver/v1/idp_attestation.pb.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase::testing {

// One attestation post as the key server reads it, whichever version sent
// it.
struct FakeAttestationPost {
  std::string uid;  // the poster's, from its device token
  std::string meeting_user_id;
  std::string isk;
  std::int64_t exp = 0;
  bool show_email = false;
  bool show_name = false;
  std::string signed_attestation;  // serialised SignedIDPAttestation
};

// The key server's identity attestations: the signed attestation and
// identity sharing key kept per (user, meeting user id, shown e-mail, shown
// name), the latest attestation of each (user, visibility) for later
// meetings, and a record of the user's identity-provider set-up (JakInfo)
// that every answer carries once a test has set it. Not thread-safe: the
// fake key server calls it under its own lock.
class FakeAttestations {
 public:
  // An error text when the post is refused; otherwise it is kept. An
  // expiry of 0 with no attestation re-uses the latest one posted for the
  // user and visibility, refused when there is none.
  std::optional<std::string> Post(const FakeAttestationPost& post);
  // The answer to a fetch: the attestation held for the request's user,
  // meeting user id and visibility (none when nothing is held) and the
  // user's record. An error text when the meeting token is not the tag of
  // the requested visibility under the identity sharing key it was posted
  // with.
  std::optional<std::string> Get(const raradiver::v1::GetIDPAttestationRequest& request,
                                 raradiver::v1::GetIDPAttestationResponse& response) const;

  // The meeting token that fetches the attestation of `visibility` posted
  // with `isk`: the hex of the HMAC-SHA-256 of the visibility's digest.
  static std::string MeetingToken(const std::string& isk,
                                  const raradiver::v1::IdentityVisibility& visibility);

  void SetJakInfo(const std::string& uid, const raradiver::v1::JakInfo& info);
  // The user's record, when set.
  std::optional<raradiver::v1::JakInfo> JakInfo(const std::string& uid) const;
  // What is held for (user, meeting user id, shown e-mail, shown name).
  std::optional<FakeAttestationPost> Held(const std::string& uid,
                                          const std::string& meeting_user_id, bool show_email,
                                          bool show_name) const;

 private:
  using Key = std::tuple<std::string, std::string, bool, bool>;
  using LatestKey = std::tuple<std::string, bool, bool>;

  std::map<Key, FakeAttestationPost> held_;
  std::map<LatestKey, FakeAttestationPost> latest_;
  std::map<std::string, raradiver::v1::JakInfo> jak_infos_;
};

}  // namespace jexobase::testing
