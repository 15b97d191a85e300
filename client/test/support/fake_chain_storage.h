#pragma once

// The fake key server's store of signature chains. The user-link posts
// append a link, with its preimages and seed boxes, when it extends the
// poster's chain by exactly one link; "sigchain" fetches serve the links
// above the seqno each request names. Switches give the answers a real
// server may give: links stripped of the outer fields a client fills in
// itself, links without preimages, posts refused with an API code.
//
// Chains are kept by chain type and identifier, so that side chains and
// batched fetches can be served from the same store.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/chain_type.h"
#include "raradiver/v1/key_boxes.pb.h"
#include "raradiver/v1/link_envelope.pb.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "support/fake_chain_endpoints.h"

namespace jexobase::testing {

// One link as the store keeps it.
struct StoredLink {
  // The link as posted, with its preimages.
  raradiver::v1::LinkGeneric link;
  // The seed boxes posted with it; empty for the kinds that carry none.
  raradiver::v1::PerUserKeySeedBoxes boxes;
  // Its link hash as the forger computes it: what the next link's prev must
  // be.
  std::string link_hash;
};

// The key server's post request for a user link: its outer link, its inner
// link (in the field that `inner` returns, e.g. `mutable_device_add_link`),
// its signatures, its preimages where the kind carries them and `uid` where
// the kind names the chain's user.
template <typename Request, typename InnerField>
Request UserLinkPostRequest(const raradiver::v1::LinkGeneric& link, const std::string& uid,
                            InnerField inner) {
  Request request;
  *request.mutable_outer_link() = link.outer();
  inner(request)->ParseFromString(link.inner());
  if (link.has_link_signatures()) *request.mutable_link_signatures() = link.link_signatures();
  if constexpr (requires { request.mutable_preimages(); }) {
    if (link.has_preimages()) *request.mutable_preimages() = link.preimages();
  }
  if constexpr (requires { request.mutable_uid(); }) request.mutable_uid()->set_uid(uid);
  return request;
}

class FakeChainStorage {
 public:
  // The API code of a post that does not extend its chain's tail by one: a
  // lost race, worth reloading and retrying.
  static constexpr int kNotNextLinkCode = 27;
  // RefusePosts: every post from now on.
  static constexpr int kEveryPost = -1;

  struct ServeSwitches {
    // Leave out of each served outer link what a client fills in from its
    // state: seqno, chain type, prev and body.
    bool strip_outer = false;
    // Serve the links without their preimages.
    bool withhold_preimages = false;
  };

  // Shares the server's lock and answers through its endpoints once
  // installed.
  FakeChainStorage(std::recursive_mutex& mutex, FakeChainEndpoints& endpoints);
  FakeChainStorage(const FakeChainStorage&) = delete;
  FakeChainStorage& operator=(const FakeChainStorage&) = delete;

  // Makes the user-link posts and "sigchain" fetches answer from the store.
  void Install();

  void SetServeSwitches(const ServeSwitches& switches);
  // The next `times` user-link posts (kEveryPost: all of them, 0: none) are
  // refused with `api_code` and store nothing.
  void RefusePosts(int api_code, int times);

  // The chain kept under (type, identifier), in seqno order; a user chain's
  // identifier is the user id.
  std::vector<StoredLink> Chain(ChainType type, const std::string& iden) const;

 private:
  struct Post {
    // The chain's user when the request names one; otherwise the poster's.
    std::optional<std::string> uid;
    raradiver::v1::LinkGeneric link;
    raradiver::v1::PerUserKeySeedBoxes boxes;
  };
  using ChainKey = std::pair<ChainType, std::string>;

  template <typename Request, typename Response, typename InnerOf>
  void installPost(FakeChainEndpoint<Request, Response>& endpoint, InnerOf inner_of);
  // Empty when the post is stored; otherwise the refusal.
  std::optional<FakeHTTPAnswer> store(const KeyServerRequest& received, const Post& post);
  FakeHTTPAnswer serve(const raradiver::v1::GetSigchainRequest& request) const;
  raradiver::v1::LinkGeneric served(const raradiver::v1::LinkGeneric& link) const;

  std::recursive_mutex& mutex_;
  FakeChainEndpoints& endpoints_;
  std::map<ChainKey, std::vector<StoredLink>> chains_;
  ServeSwitches switches_;
  int refusal_code_ = 0;
  int refusals_left_ = 0;
};

}  // namespace jexobase::testing
