#include "sigchain/user_sigchain_state.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/protobuf_parse_exception.h"
#include "sigchain/user_chain_secrets.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::user_sigchain {

namespace {

// The index of every state without devices or generations; a write copies
// it first.
std::shared_ptr<UserChainIndex> emptyIndex() noexcept {
  static const std::shared_ptr<UserChainIndex> empty = std::make_shared<UserChainIndex>();
  return empty;
}

}  // namespace

State::State(const client::UserChainState& state)
    : ChainStateGeneric(state), index_(std::make_shared<UserChainIndex>(state_)) {}

// Parsed in place: a parsed copy would leave its secrets behind.
State::State(std::string_view serialized) : ChainStateGeneric(client::UserChainState()) {
  if (serialized.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !state_.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) {
    throw ProtobufParseException(state_.GetTypeName());
  }
  index_ = std::make_shared<UserChainIndex>(state_);
}

State::State(const raradiver::v1::UserID& uid, bool own_chain)
    : ChainStateGeneric(client::UserChainState()), index_(emptyIndex()) {
  *state_.mutable_user_id() = uid;
  state_.set_is_self(own_chain);
  state_.mutable_chain_state()->mutable_seqno()->set_seqno(0);
}

State::State(const State& other)
    : ChainStateGeneric(other), index_(std::make_shared<UserChainIndex>(*other.index_)) {
  writeIndexAnswers();
}

State& State::operator=(const State& other) {
  if (this != &other) {
    WipeUserChainSecrets(state_);
    state_ = other.state_;
    index_ = std::make_shared<UserChainIndex>(*other.index_);
    writeIndexAnswers();
  }
  return *this;
}

State& State::operator=(State&& other) noexcept {
  if (this != &other) {
    WipeUserChainSecrets(state_);
    state_.Swap(&other.state_);
    std::swap(index_, other.index_);
  }
  return *this;
}

State::State(State&& other) noexcept
    : ChainStateGeneric(std::move(other)), index_(std::exchange(other.index_, emptyIndex())) {}

UserChainIndex& State::writableIndex() {
  if (index_ == emptyIndex()) index_ = std::make_shared<UserChainIndex>();
  return *index_;
}

std::unique_ptr<State> State::Clone() const { return std::make_unique<State>(*this); }

const client::UserChainState& State::GetState() const {
  writeIndexAnswers();
  return ChainStateGeneric::GetState();
}

std::string State::Serialize() const {
  writeIndexAnswers();
  return ChainStateGeneric::Serialize();
}

void State::writeIndexAnswers() const {
  // See GetState: the fields written are the index's own answers.
  auto& state = const_cast<client::UserChainState&>(state_);
  if (!index_->EntriesRecordApprovalClasses()) {
    for (auto& [key, entry] : *state.mutable_devices()) {
      const uint64_t approval_class = index_->ApprovalClass(key, entry);
      if (approval_class != entry.approved_by().seqno()) {
        entry.mutable_approved_by()->set_seqno(approval_class);
      }
    }
    index_->ApprovalClassesWritten();
  }
  if (!index_->EntriesRecordPukAccess()) {
    for (int i = 0; i < state.puks_size(); ++i) {
      client::PerUserKeyEntry& entry = *state.mutable_puks(i);
      const uint64_t access = index_->PukAccess(i);
      if (access != entry.latest_seqno_with_access().seqno()) {
        entry.mutable_latest_seqno_with_access()->set_seqno(access);
      }
    }
    index_->PukAccessWritten();
  }
}

ChainType State::GetChainType() const { return ChainType::USER; }

LinkType State::GetRootLinkType() const { return LinkType::USER_ROOT; }

std::string State::GetChainIden() const { return state_.user_id().uid(); }

void State::PutDeviceMap(const DeviceLookup& entry) { putDeviceMap(entry.first, entry.second); }

void State::putDeviceMap(uint64_t seqno, const client::UserSigchainDeviceEntry& entry) {
  auto& devices = *state_.mutable_devices();
  const auto before = devices.find(seqno);
  writableIndex().DeviceWritten(seqno, before == devices.end() ? nullptr : &before->second, entry);
  devices[seqno] = entry;
}

void State::PutDeviceMap(const raradiver::v1::Seqno& seqno,
                         const client::UserSigchainDeviceEntry& entry) {
  putDeviceMap(seqno.seqno(), entry);
}

void State::putDeviceNameVersionMap(const std::string& name,
                                    const raradiver::v1::Version& version) {
  (*state_.mutable_device_name_versions())[name] = version;
}

void State::putPUKSecrets(uint32_t generation, const client::PerUserKeyFull& secret) {
  client::PerUserKeyFull& slot = (*state_.mutable_puk_secrets())[generation];
  WipePerUserKeySecret(slot);
  slot = secret;
}

void State::putEscrowDeviceKey(uint64_t seqno, const std::vector<uint8_t>& key) {
  std::string& slot = (*state_.mutable_escrow_device_keys())[seqno];
  jexobox::util::wipe_bytes(slot.data(), slot.size());
  // Sized, then copied into: assigning from iterators goes through a
  // temporary string that is freed unwiped.
  slot.resize(key.size());
  std::copy(key.begin(), key.end(), slot.begin());
}

void State::update_account_member_details(const raradiver::v1::Seqno& user_seqno,
                                          const raradiver::v1::UTCTime& time,
                                          const raradiver::v1::Epno& epno,
                                          const raradiver::v1::AccountMemberDetails& details) {
  client::LocalAccountMemberDetails& local = *state_.mutable_local_account_member_details();
  *local.mutable_account_member_details() = details;
  *local.mutable_user_seqno() = user_seqno;
  *local.mutable_time() = time;
  *local.mutable_epno() = epno;
}

void State::clear_account_member_details(const std::optional<raradiver::v1::Seqno>& user_seqno) {
  client::LocalAccountMemberDetails& local = *state_.mutable_local_account_member_details();
  if (user_seqno) *local.mutable_user_seqno() = *user_seqno;
  local.clear_account_member_details();
}

void State::update_email_details(
    const raradiver::v1::Seqno& user_seqno, const raradiver::v1::UTCTime& time,
    const raradiver::v1::Epno& epno,
    const google::protobuf::RepeatedPtrField<raradiver::v1::EmailDetailsPreimage>& preimages) {
  client::LocalEmailDetails& entry = *state_.add_historical_email_details();
  *entry.mutable_user_seqno() = user_seqno;
  *entry.mutable_time() = time;
  *entry.mutable_epno() = epno;
  if (!preimages.empty() && preimages.Get(0).has_value()) {
    *entry.mutable_email_details() = preimages.Get(0).value();
  }
}

void State::clear_recent_email_details() {
  auto& history = *state_.mutable_historical_email_details();
  if (!history.empty()) history.Mutable(history.size() - 1)->clear_email_details();
}

uint32_t State::GetDeviceNameVersionOrZero(const std::string& name) const {
  const auto it = state_.device_name_versions().find(name);
  return it == state_.device_name_versions().end() ? 0 : it->second.version();
}

client::LocalEmailDetails State::get_email_details() const {
  const auto& history = state_.historical_email_details();
  return history.empty() ? client::LocalEmailDetails() : history.Get(history.size() - 1);
}

const google::protobuf::RepeatedPtrField<client::LocalEmailDetails>&
State::get_historical_email_details() const {
  return state_.historical_email_details();
}

std::string State::get_email() const {
  const auto& history = state_.historical_email_details();
  if (history.empty()) return "";
  return history.Get(history.size() - 1).email_details().email();
}

bool State::has_email_preimage() const {
  const auto& history = state_.historical_email_details();
  return !history.empty() && history.Get(history.size() - 1).has_email_details();
}

bool State::has_new_email(uint64_t seqno) const {
  const auto& history = state_.historical_email_details();
  return !history.empty() && history.Get(history.size() - 1).user_seqno().seqno() > seqno;
}

const client::LocalAccountMemberDetails& State::get_account_member_details() const {
  return state_.local_account_member_details();
}

bool State::has_new_account(uint64_t seqno) const {
  return state_.local_account_member_details().user_seqno().seqno() > seqno;
}

email_crypto::EntityID State::ToEmailEntityID() const {
  email_crypto::EntityID id;
  id.set_id(GetChainIden());
  id.mutable_cloud_id()->set_id(GetCloudID());
  id.set_entity_type(1);
  return id;
}

voicemail_proto::VoicemailEntityID State::ToVoicemailEntityID() const {
  voicemail_proto::VoicemailEntityID id;
  id.set_id(GetChainIden());
  id.mutable_cloud_id()->set_id(GetCloudID());
  id.set_entity_type(1);
  return id;
}

}  // namespace jexobase::user_sigchain
