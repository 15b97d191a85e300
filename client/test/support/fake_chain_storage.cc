#include "support/fake_chain_storage.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/raradiver_error_code.h"
#include "support/fake_key_server.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;

// The status with which the store refuses a request.
constexpr std::uint64_t kRefusalStatus = 400;

std::string keyBytes(const jexobox::signing::PublicKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// The response field that carries chains of `type`; null for a type the
// server does not serve.
google::protobuf::RepeatedPtrField<v1::LinkGeneric>* fieldOf(ChainType type,
                                                             v1::GetSigchainResponse& response) {
  switch (type) {
    case ChainType::USER:
      return response.mutable_user_chain();
    case ChainType::EMAIL:
      return response.mutable_email_chain();
    case ChainType::ACCOUNT:
      return response.mutable_account_chain();
    case ChainType::ADN:
      return response.mutable_adn_chain();
    case ChainType::MEMBERSHIP:
      return response.mutable_membership_chain();
    default:
      return nullptr;
  }
}

v1::SigchainBatchResponse batchResponseOf(v1::GetSigchainResponse response) {
  v1::SigchainBatchResponse out;
  out.mutable_user_chain()->Swap(response.mutable_user_chain());
  out.mutable_email_chain()->Swap(response.mutable_email_chain());
  out.mutable_account_chain()->Swap(response.mutable_account_chain());
  out.mutable_adn_chain()->Swap(response.mutable_adn_chain());
  out.mutable_membership_chain()->Swap(response.mutable_membership_chain());
  out.mutable_puk_seeds()->Swap(response.mutable_puk_seeds());
  if (response.has_signed_attestation()) {
    *out.mutable_signed_attestation() = response.signed_attestation();
  }
  return out;
}

FakeHTTPAnswer refusal(const FetchError& error) {
  return FakeKeyServer::Error(kRefusalStatus, static_cast<int>(error.code), error.message);
}

}  // namespace

const FetchError FakeChainStorage::kNoSigchain{RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN,
                                               "user has no sigchain"};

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
  endpoints_.get_sigchain.SetHandler(
      [this](const v1::GetSigchainRequest& request, const KeyServerRequest& received) {
        return serve(request, received);
      });
  endpoints_.get_sigchain_batch.SetHandler(
      [this](const v1::GetSigchainBatchRequest& request, const KeyServerRequest& received) {
        return serveBatch(request, received);
      });
}

void FakeChainStorage::PutChain(ChainType type, const std::string& iden,
                                const std::vector<ForgedLink>& links) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<StoredLink>& chain = chains_[ChainKey(type, iden)];
  chain.clear();
  for (const ForgedLink& link : links) {
    chain.push_back({link.link, {}, link.link_hash, link.outer.seqno().seqno()});
  }
}

void FakeChainStorage::PutStoredChain(ChainType type, const std::string& iden,
                                      const std::vector<StoredLink>& links) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  chains_[ChainKey(type, iden)] = links;
}

void FakeChainStorage::AppendLink(ChainType type, const std::string& iden, const ForgedLink& link) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<StoredLink>& chain = chains_[ChainKey(type, iden)];
  const uint64_t seqno = link.outer.seqno().seqno();
  if (seqno != chain.size() + 1 ||
      (!chain.empty() && link.outer.prev().hash() != chain.back().link_hash)) {
    throw std::logic_error("AppendLink: link " + std::to_string(seqno) +
                           " does not extend the chain at " + std::to_string(chain.size()));
  }
  chain.push_back({link.link, {}, link.link_hash, seqno});
}

ChainForge FakeChainStorage::TailForge(ChainType type, const std::string& iden) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ChainForge forge(type);
  const auto chain = chains_.find(ChainKey(type, iden));
  if (chain != chains_.end() && !chain->second.empty()) {
    ForgedLink tail;
    tail.outer.mutable_seqno()->set_seqno(chain->second.back().seqno);
    tail.link_hash = chain->second.back().link_hash;
    forge.Accept(tail);
  }
  return forge;
}

void FakeChainStorage::PadUserChain(const std::string& uid, int count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ChainForge forge = TailForge(ChainType::USER, uid);
  for (int i = 0; i < count; ++i) {
    const ForgedLink padding = ForgeSkippableLink(forge);
    forge.Accept(padding);
    AppendLink(ChainType::USER, uid, padding);
  }
}

void FakeChainStorage::AssignSideChains(const std::string& uid, const SideChainIds& ids) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  side_chains_[uid] = ids;
}

void FakeChainStorage::PutSideChains(const std::string& uid, const ForgedSideChains& chains) {
  using C = ForgedSideChains;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  PutChain(ChainType::ACCOUNT, C::kAccountId, chains.account);
  PutChain(ChainType::MEMBERSHIP, C::kAccountId, chains.membership);
  PutChain(ChainType::ADN, C::kAdn, chains.adn);
  PutChain(ChainType::EMAIL, C::kEmail, chains.email);
  AssignSideChains(uid, {C::kAccountId, C::kAdn, C::kEmail});
}

void FakeChainStorage::ServeBoxes(const std::string& uid, const DeviceKey& device,
                                  const std::vector<v1::UserKeyBox>& boxes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const v1::UserKeyBox& box : boxes) {
    boxes_.push_back({uid, keyBytes(device.PublicSigningKey()), std::nullopt, box});
  }
}

void FakeChainStorage::ServePukSeeds(const std::string& uid, const DeviceKey& device,
                                     const std::vector<PUK>& generations) {
  std::vector<v1::UserKeyBox> boxes;
  for (const PUK& puk : generations) {
    boxes.push_back(puk.BoxForDevice(device, device.PublicEncryptionKey()));
  }
  ServeBoxes(uid, device, boxes);
}

void FakeChainStorage::ServeEscrowBox(const std::string& uid, const std::string& admin_uid,
                                      const v1::UserKeyBox& box) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  boxes_.push_back({uid, std::nullopt, admin_uid, box});
}

void FakeChainStorage::SetUserError(const std::string& uid, std::optional<FetchError> error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (error) {
    user_errors_[uid] = *error;
  } else {
    user_errors_.erase(uid);
  }
}

void FakeChainStorage::FailFetches(const FakeHTTPAnswer& answer, int times) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fetch_failure_ = answer;
  fetch_failures_left_ = times;
}

void FakeChainStorage::EditAnswers(AnswerEditor editor) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  editor_ = std::move(editor);
}

void FakeChainStorage::EditBatchAnswers(BatchAnswerEditor editor) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  batch_editor_ = std::move(editor);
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

void FakeChainStorage::ProvisionAtOnce(const std::string& uid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  provisioning_at_once_.insert(uid);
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
  if (const auto held = held_roots_.find(uid); held != held_roots_.end()) {
    chains_[ChainKey(ChainType::USER, uid)].push_back(held->second);
    held_roots_.erase(held);
  }
  const auto found = chains_.find(ChainKey(ChainType::USER, uid));
  const std::vector<StoredLink> none;
  const std::vector<StoredLink>& chain = found == chains_.end() ? none : found->second;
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
  StoredLink stored{post.link, post.boxes, ForgeLinkHash(outer, post.link.link_signatures()),
                    outer.seqno().seqno()};
  // A key server dates each link it takes by its own clock, as the time of
  // its event: a device it adds is added now, not at the epoch, and so is
  // not a year past its key's lifetime at once.
  stored.link.mutable_untrusted_ctime()->set_time(SystemClock::UTCnowStatic());
  if (stored.seqno == 1 && provisioning_at_once_.erase(uid) > 0) {
    held_roots_.emplace(uid, std::move(stored));
    return std::nullopt;
  }
  chains_[ChainKey(ChainType::USER, uid)].push_back(std::move(stored));
  return std::nullopt;
}

std::optional<FakeHTTPAnswer> FakeChainStorage::failure() {
  if (fetch_failures_left_ == 0) return std::nullopt;
  if (fetch_failures_left_ > 0) --fetch_failures_left_;
  return fetch_failure_;
}

FakeHTTPAnswer FakeChainStorage::serve(const v1::GetSigchainRequest& request,
                                       const KeyServerRequest& received) {
  if (std::optional<FakeHTTPAnswer> failed = failure()) return *failed;
  const std::string uid = request.chain_args().empty() ? "" : request.chain_args(0).chain_iden();
  const auto answered =
      answer(uid, {request.chain_args().begin(), request.chain_args().end()}, received);
  if (const auto* error = std::get_if<FetchError>(&answered)) return refusal(*error);
  return FakeKeyServer::Ok(std::get<v1::GetSigchainResponse>(answered));
}

FakeHTTPAnswer FakeChainStorage::serveBatch(const v1::GetSigchainBatchRequest& request,
                                            const KeyServerRequest& received) {
  if (std::optional<FakeHTTPAnswer> failed = failure()) return *failed;
  v1::GetSigchainBatchResponse response;
  for (const auto& [uid, user] : request.requests()) {
    // The batch argument is the single one's first three fields.
    std::vector<v1::SigchainRequestArg> args;
    for (const v1::SigchainBatchRequestArg& batch_arg : user.chain_args()) {
      args.emplace_back().ParseFromString(batch_arg.SerializeAsString());
    }
    const auto answered = answer(uid, args, received);
    v1::SigchainBatchResult& result = (*response.mutable_results())[uid];
    if (const auto* error = std::get_if<FetchError>(&answered)) {
      result.mutable_error()->set_code(error->code);
      result.mutable_error()->set_message(error->message);
    } else {
      *result.mutable_response() = batchResponseOf(std::get<v1::GetSigchainResponse>(answered));
    }
  }
  if (batch_editor_) batch_editor_(response);
  return FakeKeyServer::Ok(response);
}

std::variant<v1::GetSigchainResponse, FetchError> FakeChainStorage::answer(
    const std::string& uid, const std::vector<v1::SigchainRequestArg>& args,
    const KeyServerRequest& received) const {
  if (const auto error = user_errors_.find(uid); error != user_errors_.end()) {
    return error->second;
  }
  if (chains_.count(ChainKey(ChainType::USER, uid)) == 0) return kNoSigchain;
  const auto assigned = side_chains_.find(uid);
  const SideChainIds ids = assigned == side_chains_.end() ? SideChainIds() : assigned->second;

  v1::GetSigchainResponse response;
  for (const v1::SigchainRequestArg& arg : args) {
    const auto type = static_cast<ChainType>(arg.chain_type().enum_value());
    std::string iden = arg.chain_iden();
    if (iden.empty()) {
      iden = type == ChainType::USER                                       ? uid
             : type == ChainType::ACCOUNT || type == ChainType::MEMBERSHIP ? ids.account_id
             : type == ChainType::ADN                                      ? ids.adn
             : type == ChainType::EMAIL                                    ? ids.email
                                                                           : std::string();
    }
    appendLinks(arg, iden, response);
  }

  const std::string device = received.auth ? received.auth->device_key().key() : std::string();
  const std::string requester = received.auth ? received.auth->user_id().uid() : std::string();
  for (const ServedBox& served : boxes_) {
    if (served.uid != uid || (served.device && *served.device != device) ||
        (served.user && *served.user != requester)) {
      continue;
    }
    *response.add_puk_seeds() = served.box;
  }
  if (switches_.serve_posted_boxes && requester == uid) {
    for (const StoredLink& stored : chains_.at(ChainKey(ChainType::USER, uid))) {
      for (const v1::UserKeyBox& box : stored.boxes.boxes()) {
        if (box.has_ad()) *response.add_puk_seeds() = box;
      }
    }
  }
  appendNamedDeviceBoxes(uid, args, requester, response);
  if (editor_) editor_(uid, response);
  return response;
}

void FakeChainStorage::appendLinks(const v1::SigchainRequestArg& arg, const std::string& iden,
                                   v1::GetSigchainResponse& response) const {
  auto* field = fieldOf(static_cast<ChainType>(arg.chain_type().enum_value()), response);
  const auto chain =
      chains_.find(ChainKey(static_cast<ChainType>(arg.chain_type().enum_value()), iden));
  if (field == nullptr || iden.empty() || chain == chains_.end()) return;
  const uint64_t low = arg.low().seqno();
  const uint64_t from = low > switches_.resend_below_low ? low - switches_.resend_below_low : 0;
  for (const StoredLink& stored : chain->second) {
    if (stored.seqno > from) *field->Add() = served(stored.link);
  }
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
