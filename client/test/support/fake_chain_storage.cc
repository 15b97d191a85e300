#include "support/fake_chain_storage.h"

#include "core/raradiver_error_code.h"
#include "support/chain_forge.h"
#include "support/fake_key_server.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;

// The status with which the store refuses a request.
constexpr std::uint64_t kRefusalStatus = 400;

}  // namespace

FakeChainStorage::FakeChainStorage(std::recursive_mutex& mutex, FakeChainEndpoints& endpoints)
    : mutex_(mutex), endpoints_(endpoints) {}

template <typename Request, typename Response, typename InnerOf>
void FakeChainStorage::installPost(FakeChainEndpoint<Request, Response>& endpoint,
                                   InnerOf inner_of) {
  endpoint.SetHandler([this, inner_of](const Request& request, const KeyServerRequest& received) {
    Post post;
    *post.link.mutable_outer() = request.outer_link();
    post.link.set_inner(inner_of(request).SerializeAsString());
    if (request.has_link_signatures()) {
      *post.link.mutable_link_signatures() = request.link_signatures();
    }
    // The requests name the same pieces under different field names, and
    // not every kind carries every piece.
    if constexpr (requires { request.preimages(); }) {
      if (request.has_preimages()) *post.link.mutable_preimages() = request.preimages();
    }
    if constexpr (requires { request.puk_seed_boxes(); }) post.boxes = request.puk_seed_boxes();
    if constexpr (requires { request.boxes(); }) post.boxes = request.boxes();
    if constexpr (requires { request.uid(); }) {
      if (request.has_uid()) post.uid = request.uid().uid();
    }
    const std::optional<FakeHTTPAnswer> refusal = store(received, post);
    return refusal ? *refusal : FakeKeyServer::Ok(Response());
  });
}

void FakeChainStorage::Install() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  installPost(endpoints_.post_user_root, [](const auto& r) { return r.user_root_link(); });
  installPost(endpoints_.post_device_add, [](const auto& r) { return r.device_add_link(); });
  installPost(endpoints_.post_device_approve,
              [](const auto& r) { return r.device_approve_link(); });
  installPost(endpoints_.post_device_revoke, [](const auto& r) { return r.device_revoke_link(); });
  installPost(endpoints_.post_device_rotate, [](const auto& r) { return r.device_rotate_link(); });
  installPost(endpoints_.post_device_rename, [](const auto& r) { return r.device_rename_link(); });
  installPost(endpoints_.post_device_add_and_approve,
              [](const auto& r) { return r.device_add_and_approve_link(); });
  installPost(endpoints_.post_set_lockdown, [](const auto& r) { return r.set_lockdown_link(); });
  installPost(endpoints_.post_per_user_key_rotate,
              [](const auto& r) { return r.puk_rotate_link(); });
  endpoints_.get_sigchain.SetHandler([this](const v1::GetSigchainRequest& request,
                                            const KeyServerRequest&) { return serve(request); });
}

void FakeChainStorage::SetServeSwitches(const ServeSwitches& switches) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  switches_ = switches;
}

void FakeChainStorage::RefusePosts(int api_code, int times) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  refusal_code_ = api_code;
  refusals_left_ = times;
}

std::vector<StoredLink> FakeChainStorage::Chain(ChainType type, const std::string& iden) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = chains_.find(ChainKey(type, iden));
  return it == chains_.end() ? std::vector<StoredLink>() : it->second;
}

std::optional<FakeHTTPAnswer> FakeChainStorage::store(const KeyServerRequest& received,
                                                      const Post& post) {
  if (refusals_left_ != 0) {
    if (refusals_left_ > 0) --refusals_left_;
    return FakeKeyServer::Error(kRefusalStatus, refusal_code_, "post refused by the test");
  }
  const std::string uid =
      post.uid.value_or(received.auth ? received.auth->user_id().uid() : std::string());
  std::vector<StoredLink>& chain = chains_[ChainKey(ChainType::USER, uid)];
  const v1::OuterLink& outer = post.link.outer();
  const bool extends =
      outer.seqno().seqno() == chain.size() + 1 &&
      (chain.empty() ? !outer.has_prev() : outer.prev().hash() == chain.back().link_hash);
  if (!extends) {
    return FakeKeyServer::Error(kRefusalStatus, kNotNextLinkCode,
                                "link " + std::to_string(outer.seqno().seqno()) +
                                    " does not extend the chain of " + uid + " at " +
                                    std::to_string(chain.size()));
  }
  chain.push_back({post.link, post.boxes, ForgeLinkHash(outer, post.link.link_signatures())});
  return std::nullopt;
}

FakeHTTPAnswer FakeChainStorage::serve(const v1::GetSigchainRequest& request) const {
  v1::GetSigchainResponse response;
  for (const v1::SigchainRequestArg& arg : request.chain_args()) {
    // Only user chains are stored so far; other chains are served empty.
    if (arg.chain_type().enum_value() != static_cast<int64_t>(ChainType::USER)) continue;
    const auto chain = chains_.find(ChainKey(ChainType::USER, arg.chain_iden()));
    if (chain == chains_.end() || chain->second.empty()) {
      return FakeKeyServer::Error(kRefusalStatus, RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN,
                                  "user has no sigchain");
    }
    for (const StoredLink& stored : chain->second) {
      if (stored.link.outer().seqno().seqno() > arg.low().seqno()) {
        *response.add_user_chain() = served(stored.link);
      }
    }
  }
  return FakeKeyServer::Ok(response);
}

v1::LinkGeneric FakeChainStorage::served(const v1::LinkGeneric& link) const {
  v1::LinkGeneric out = link;
  if (switches_.strip_outer) {
    v1::OuterLink& outer = *out.mutable_outer();
    outer.clear_seqno();
    outer.clear_chain_type();
    outer.clear_prev();
    outer.clear_body();
  }
  if (switches_.withhold_preimages) out.clear_preimages();
  return out;
}

}  // namespace jexobase::testing
