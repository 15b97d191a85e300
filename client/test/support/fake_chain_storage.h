#pragma once

// The fake key server's store of signature chains. The user-link posts
// append a link, with its preimages and seed boxes, when it extends the
// poster's chain by exactly one link; tests put forged chains of any type.
// "sigchain" and "sigchainBatch" fetches serve, for each chain argument, the
// links above its `low`: the user chain under its user id, a side chain
// under the identifier the argument names or, when it names none, under the
// one assigned to the user (the membership chain under the account id).
// With each user's chains go the boxes served to the requesting device or
// user. Switches give the answers a real server may give: links stripped of
// the outer fields a client fills in itself, links without preimages, links
// at or below `low` sent again, posts refused with an API code, a root
// posted by another device at the same moment, fetches failed for one user
// or as a whole.
//
// Chains are kept by chain type and identifier, so that side chains and
// batched fetches are served from the same store. A full fetch that names a
// device's signing key (a backup key's) also gets the boxes posted for that
// device.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/chain_type.h"
#include "raradiver/v1/key_boxes.pb.h"
#include "raradiver/v1/link_envelope.pb.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "sigchain/puk.h"
#include "support/chain_forge.h"
#include "support/fake_chain_endpoints.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "zududur/cpp/device_key.h"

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
  uint64_t seqno = 0;
};

// The identifiers of the side chains served with a user's chain to a client
// that holds none of them; empty: none.
struct SideChainIds {
  // Of the account chain and of the account's membership chain.
  std::string account_id;
  std::string adn;
  std::string email;
};

// A user's fetch refused: per user in a batch, the whole call in a single
// fetch.
struct FetchError {
  uint32_t code = 0;
  std::string message;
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
  // RefusePosts and FailFetches: every one from now on.
  static constexpr int kEveryPost = -1;
  static constexpr int kEveryFetch = -1;
  // The refusal of a fetch for a user without a chain.
  static const FetchError kNoSigchain;
  // Edits one user's answer before it is sent.
  using AnswerEditor =
      std::function<void(const std::string& uid, raradiver::v1::GetSigchainResponse&)>;
  // Edits a whole batch answer before it is sent: leaves users out, adds
  // some.
  using BatchAnswerEditor = std::function<void(raradiver::v1::GetSigchainBatchResponse&)>;

  struct ServeSwitches {
    // Leave out of each served outer link what a client fills in from its
    // state: seqno, chain type, prev and body.
    bool strip_outer = false;
    // Serve the links without their preimages.
    bool withhold_preimages = false;
    // Serve this many links at and below each `low` as well, as a server
    // answering from an older point.
    uint64_t resend_below_low = 0;
    // Serve every seed box (not escrow box) posted with a user's chain to
    // that user's own fetches; each device opens those sealed to its key.
    bool serve_posted_boxes = false;
  };

  // Shares the server's lock and answers through its endpoints once
  // installed.
  FakeChainStorage(std::recursive_mutex& mutex, FakeChainEndpoints& endpoints);
  FakeChainStorage(const FakeChainStorage&) = delete;
  FakeChainStorage& operator=(const FakeChainStorage&) = delete;

  // Makes the user-link posts and both fetches answer from the store.
  void Install();

  // Replaces the chain under (type, identifier) with the forged links (as
  // served, with their complete outer links' seqnos). A user put with no
  // links has an empty chain; a user never put or posted has none.
  void PutChain(ChainType type, const std::string& iden, const std::vector<ForgedLink>& links);
  // Puts back under (type, identifier) a chain as Chain() gave it, with the
  // boxes posted with its links: a server that forked the chain serves the
  // branch put back, and the next post extends that one.
  void PutStoredChain(ChainType type, const std::string& iden,
                      const std::vector<StoredLink>& links);
  // Appends a forged link to the chain under (type, identifier), posted or
  // put, as a link the server writes itself: no boxes go with it. The link
  // must extend the chain's tail by one.
  void AppendLink(ChainType type, const std::string& iden, const ForgedLink& link);
  // Pads `uid`'s user chain, put or posted, with `count` links the server
  // writes alone (ForgeSkippableLink): a hostile server making the chain
  // long at no cost.
  void PadUserChain(const std::string& uid, int count);
  // A forge standing on the tail of the chain under (type, identifier), put
  // or posted: the link it forges next extends the chain as stored. Of the
  // chain before, it knows the tail only.
  ChainForge TailForge(ChainType type, const std::string& iden) const;
  // Forges `draft` on `uid`'s user chain as stored and appends it as a link
  // the server writes itself (AppendLink).
  template <typename Inner>
  ForgedLink AppendUserLink(const std::string& uid, const UserLinkDraft<Inner>& draft) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UserChainForger forger(uid);
    forger.forge() = TailForge(ChainType::USER, uid);
    ForgedLink link = forger.Forge(draft);
    AppendLink(ChainType::USER, uid, link);
    return link;
  }
  // The side chains served with `uid`'s chain to a client that names none.
  void AssignSideChains(const std::string& uid, const SideChainIds& ids);
  // Puts the four forged chains under their identifiers and assigns them to
  // `uid`.
  void PutSideChains(const std::string& uid, const ForgedSideChains& chains);

  // Boxes served with `uid`'s chains, in the order given, to requests whose
  // device token is `device`'s.
  void ServeBoxes(const std::string& uid, const DeviceKey& device,
                  const std::vector<raradiver::v1::UserKeyBox>& boxes);
  // The seeds of `generations`, each sealed by `device` to itself, served
  // to `device` with `uid`'s chains.
  void ServePukSeeds(const std::string& uid, const DeviceKey& device,
                     const std::vector<PUK>& generations);
  // An escrow box (see SealEscrowBox) served with `uid`'s chains to every
  // device of the escrow admin `admin_uid`.
  void ServeEscrowBox(const std::string& uid, const std::string& admin_uid,
                      const raradiver::v1::UserKeyBox& box);

  // Refuses `uid`'s fetches with `error` from now on; no error serves them
  // again.
  void SetUserError(const std::string& uid, std::optional<FetchError> error);
  // The next `times` fetches, single or batch (kEveryFetch: all, 0: none),
  // are answered with `answer` (an error status, a transport error, ...).
  void FailFetches(const FakeHTTPAnswer& answer, int times);
  // Every user's answer passes through `editor` (empty: none) before it is
  // sent; it runs under the server's lock.
  void EditAnswers(AnswerEditor editor);
  // Every batch answer passes through `editor` (empty: none) after the
  // users' answers are made; it runs under the server's lock.
  void EditBatchAnswers(BatchAnswerEditor editor);

  void SetServeSwitches(const ServeSwitches& switches);
  // The next `times` user-link posts (kEveryPost: all of them, 0: none) are
  // refused with `api_code` and store nothing.
  void RefusePosts(int api_code, int times);

  // A second device of `uid` provisions at the same moment: the next root
  // posted for `uid` is accepted but reaches the chain only when the next
  // post for `uid` arrives, as if both devices had fetched the empty chain
  // before either posted. That post then loses the race (kNotNextLinkCode,
  // retryable) and later fetches show the first root.
  void ProvisionAtOnce(const std::string& uid);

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
  // A box and who is served it: a device (by its signing key's bytes) or
  // every device of a user.
  struct ServedBox {
    std::string uid;
    std::optional<std::string> device;
    std::optional<std::string> user;
    raradiver::v1::UserKeyBox box;
  };

  template <typename Request, typename Response, typename InnerOf>
  void installPost(FakeChainEndpoint<Request, Response>& endpoint, InnerOf inner_of);
  // Empty when the post is stored; otherwise the refusal.
  std::optional<FakeHTTPAnswer> store(const KeyServerRequest& received, const Post& post);
  // The whole-call failure due now, if any.
  std::optional<FakeHTTPAnswer> failure();
  FakeHTTPAnswer serve(const raradiver::v1::GetSigchainRequest& request,
                       const KeyServerRequest& received);
  FakeHTTPAnswer serveBatch(const raradiver::v1::GetSigchainBatchRequest& request,
                            const KeyServerRequest& received);
  // `uid`'s answer to its chain arguments, or its refusal.
  std::variant<raradiver::v1::GetSigchainResponse, FetchError> answer(
      const std::string& uid, const std::vector<raradiver::v1::SigchainRequestArg>& args,
      const KeyServerRequest& received) const;
  void appendLinks(const raradiver::v1::SigchainRequestArg& arg, const std::string& iden,
                   raradiver::v1::GetSigchainResponse& response) const;
  // A fetch of `uid`'s own chain whose user-chain argument names a device's
  // signing key gets the seed boxes posted for that device, as the server
  // hands a backup key its boxes for a device of the user that holds it.
  void appendNamedDeviceBoxes(const std::string& uid,
                              const std::vector<raradiver::v1::SigchainRequestArg>& args,
                              const std::string& requester,
                              raradiver::v1::GetSigchainResponse& response) const;
  raradiver::v1::LinkGeneric served(const raradiver::v1::LinkGeneric& link) const;

  std::recursive_mutex& mutex_;
  FakeChainEndpoints& endpoints_;
  std::map<ChainKey, std::vector<StoredLink>> chains_;
  std::map<std::string, SideChainIds> side_chains_;
  std::vector<ServedBox> boxes_;
  std::map<std::string, FetchError> user_errors_;
  // Users whose next root is held back, and the roots held back.
  std::set<std::string> provisioning_at_once_;
  std::map<std::string, StoredLink> held_roots_;
  ServeSwitches switches_;
  int refusal_code_ = 0;
  int refusals_left_ = 0;
  FakeHTTPAnswer fetch_failure_;
  int fetch_failures_left_ = 0;
  AnswerEditor editor_;
  BatchAnswerEditor batch_editor_;
};

}  // namespace jexobase::testing
