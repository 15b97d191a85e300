/*
 * Plays the meeting host in memory: posts, meeting values and roles sit in containers behind one
 * mutex, and what the library asks of the host goes into the call log. Both forms of
 * SetMeetingValue end in store, which settles the fault, the comparison and the new value under
 * the lock, then hands a copy of the listener list to deliver once the lock is released. The mutex
 * is not recursive, so listeners and read hooks run without it and can call back into the app
 * without deadlock.
 */
#include "support/fake_meeting_app.h"

#include <algorithm>
#include <utility>

#include "client/meeting_crypto.pb.h"
#include "support/freed_secret_watch.h"

namespace jexobase::testing {

void FakeMeetingApp::PostToBoard(BulletinBoardItem const& item) {
  log_.Add({"PostToBoard", {}, std::nullopt, item});
  std::lock_guard<std::mutex> lock(mutex_);
  board_.push_back(item);
}

void FakeMeetingApp::PostToUser(BulletinBoardItem const& item, MeetingParticipant const& target) {
  log_.Add({"PostToUser", {}, std::nullopt, DirectPost{item, target}});
  std::lock_guard<std::mutex> lock(mutex_);
  direct_posts_.push_back({item, target});
}

std::vector<BulletinBoardItem> FakeMeetingApp::GetFromBoard(BulletinBoardFilter const& filter) {
  // The null reader ends the read after the board, so posts made to one participant never come
  // back from this form.
  return GetFromBoardAs(filter, nullptr);
}

std::vector<BulletinBoardItem> FakeMeetingApp::GetFromBoardAs(BulletinBoardFilter const& filter,
                                                              MeetingParticipant const* reader) {
  // An unset category and an empty one give the same log entry, though they filter differently:
  // unset matches every item, empty only items whose category is empty.
  log_.Add({"GetFromBoard",
            {filter.category != nullptr ? *filter.category : ""},
            std::nullopt,
            filter.author != nullptr ? std::optional<MeetingParticipant>(*filter.author)
                                     : std::nullopt});
  auto const matches = [&](BulletinBoardItem const& item) {
    return (filter.category == nullptr || item.category == *filter.category) &&
           (filter.author == nullptr || item.author == *filter.author);
  };
  // Reads let_go_, so it may be called only with mutex_ held, as the loop below does.
  auto const let_go = [&](BulletinBoardItem const& item) {
    return std::find(let_go_.begin(), let_go_.end(), item.author) != let_go_.end();
  };
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BulletinBoardItem> matching;
  for (auto const& item : board_) {
    if (matches(item) && !let_go(item)) matching.push_back(item);
  }
  if (reader == nullptr) return matching;
  for (auto const& post : direct_posts_) {
    // let_go is not asked here: a post made to the reader alone stays readable after its author's
    // board items were let go.
    if (post.target == *reader && matches(post.item)) matching.push_back(post.item);
  }
  return matching;
}

void FakeMeetingApp::OnKeyRotation(std::uint32_t const& generation,
                                   std::uint64_t const& duration_ms) {
  log_.Add({"OnKeyRotation", {}, std::nullopt, std::make_pair(generation, duration_ms)});
}

void FakeMeetingApp::OnMeetingKeyReady() { log_.Add({"OnMeetingKeyReady", {}, std::nullopt, {}}); }

void FakeMeetingApp::OnLeaderSecurityCodeChanged() {
  log_.Add({"OnLeaderSecurityCodeChanged", {}, std::nullopt, {}});
}

void FakeMeetingApp::OnParticipantInfoChanged(ParticipantInfo const& info) {
  log_.Add({"OnParticipantInfoChanged", {}, std::nullopt, info});
}

void FakeMeetingApp::OnMeetingLockChanged(bool locked) {
  log_.Add({"OnMeetingLockChanged", {}, std::nullopt, locked});
}

void FakeMeetingApp::OnMeetingAborted(std::string const& message) {
  log_.Add({"OnMeetingAborted", {}, std::nullopt, message});
}

void FakeMeetingApp::OnParticipantRejected(MeetingParticipant const& participant) {
  log_.Add({"OnParticipantRejected", {}, std::nullopt, participant});
}

void FakeMeetingApp::OnIdentityAttestationPostResultForMeeting(
    ErrorOrResult<IdentityAttestationPostResult> const& result) {
  log_.AddAnswer("OnIdentityAttestationPostResultForMeeting", {}, result);
}

void FakeMeetingApp::SetMeetingValue(std::string const& key,
                                     std::vector<std::uint8_t> const& value) {
  log_.Add({"SetMeetingValue", {key}, std::nullopt, value});
  store(key, value, nullptr);
}

void FakeMeetingApp::SetMeetingValue(std::string const& key, std::vector<std::uint8_t> const& value,
                                     std::vector<std::uint8_t> const& previous_value) {
  log_.Add({"SetMeetingValueIfPrevious", {key}, std::nullopt, previous_value});
  store(key, value, &previous_value);
}

void FakeMeetingApp::store(std::string const& key, std::vector<std::uint8_t> const& value,
                           std::vector<std::uint8_t> const* previous_value) {
  std::vector<IBulletinBoardListener*> listeners;
  std::optional<WriteFault> fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The fault is taken before the comparison, so a compare-and-set that then fails to match has
    // still used up its fault.
    fault = takeFault(key, previous_value != nullptr);
    if (previous_value != nullptr) {
      auto const it = values_.find(key);
      // An absent key matches nothing, not even an empty previous value, so a compare-and-set
      // cannot create a key.
      bool const holds = it != values_.end() && it->second == *previous_value;
      // Leaves before the second log entry and the echo: a refused write shows in the log as
      // SetMeetingValueIfPrevious alone.
      if (!holds || fault == WriteFault::kRefuseCompareAndSet) return;
    }
    if (fault != WriteFault::kLoseWrite) {
      values_[key] = value;
      // A withheld echo keeps the bytes of this write. The listener list stays empty then, which
      // is what stops the delivery at the end.
      if (fault == WriteFault::kWithholdEcho)
        withheld_.push_back({key, value});
      else
        listeners = listeners_;
    }
  }
  // Recorded outside the lock, which the log's own check would count.
  if (previous_value != nullptr) {
    log_.AddOfTheSameCall({"SetMeetingValue", {key}, std::nullopt, value});
  }
  if (!listeners.empty()) deliver({{key, value}}, listeners);
}

void FakeMeetingApp::PutValue(std::string const& key, std::vector<std::uint8_t> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Goes past store, so faults queued for the key stay queued for the next write by the library.
  values_[key] = std::move(value);
}

void FakeMeetingApp::DropValues(std::vector<std::string> const& keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto const& key : keys) values_.erase(key);
}

// Reads and changes faults_ without locking, so the caller must hold mutex_. Gives nothing when
// the key has no fault waiting.
std::optional<FakeMeetingApp::WriteFault> FakeMeetingApp::takeFault(std::string const& key,
                                                                    bool compare_and_set) {
  auto const it = faults_.find(key);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  WriteFault const fault = it->second.front();
  // A refusal at the front stays there when a plain write comes, and holds back those behind it.
  // With refuse then lose queued, a plain write applies and echoes, the next compare-and-set is
  // refused, and the write after that is lost.
  if (fault == WriteFault::kRefuseCompareAndSet && !compare_and_set) return std::nullopt;
  it->second.pop_front();
  return fault;
}

void FakeMeetingApp::deliver(std::vector<Echo> const& echoes,
                             std::vector<IBulletinBoardListener*> const& listeners) {
  // Echo by echo, so every listener has heard of one write before any hears of the next.
  for (auto const& echo : echoes) {
    for (auto* listener : listeners) listener->OnMeetingValueChanged(echo.key, echo.value);
  }
}

std::vector<std::uint8_t> FakeMeetingApp::GetMeetingValue(std::string const& key) {
  log_.Add({"GetMeetingValue", {key}, std::nullopt, {}});
  // Must come before the lock: the hook may write to this app, and a value it puts under the key
  // is the one this read returns.
  runReadHook(key);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? std::vector<std::uint8_t>{} : it->second;
}

std::vector<std::vector<std::uint8_t>> FakeMeetingApp::GetMeetingValues(
    std::vector<std::string> const& keys) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    value_read_calls_.push_back(keys);
  }
  // The lock above has to be released by now, since the default reads each key through
  // GetMeetingValue, which takes it again.
  return IJexoMeetingApp::GetMeetingValues(keys);
}

std::vector<std::vector<std::string>> FakeMeetingApp::ValueReadCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_read_calls_;
}

void FakeMeetingApp::DeleteMeetingValue(std::string const& key) {
  log_.Add({"DeleteMeetingValue", {key}, std::nullopt, {}});
  erase({key});
}

void FakeMeetingApp::DeleteMeetingValues(std::vector<std::string> const& keys) {
  log_.Add({"DeleteMeetingValues", keys, std::nullopt, {}});
  erase(keys);
}

void FakeMeetingApp::erase(std::vector<std::string> const& keys) {
  // As a host does, every listener hears of each value that went.
  std::vector<std::string> erased;
  std::vector<IBulletinBoardListener*> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto const& key : keys) {
      // Only keys that were held are reported. A key listed twice is gone by its second turn, so
      // listeners hear of it once.
      if (values_.erase(key) != 0) erased.push_back(key);
    }
    listeners = listeners_;
  }
  for (auto const& key : erased) {
    for (auto* listener : listeners) listener->OnMeetingValueDeleted(key);
  }
}

ParticipantRoles FakeMeetingApp::GetParticipantRoles(MeetingParticipant const& participant) {
  log_.Add({"GetParticipantRoles", {}, std::nullopt, participant});
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = roles_.find(participant.ToMapKey());
  // A participant without an entry gets default-constructed roles, and the read adds no entry to
  // the map.
  return it == roles_.end() ? ParticipantRoles() : it->second;
}

void FakeMeetingApp::SendMCMCryptoSessionMessage(std::uint64_t const& crypto_session_id,
                                                 std::string const& message) {
  // The message carries the meeting's key to the media channel in the clear.
  const testing_util::HostSide host;
  client::MeetingCryptoMessage parsed;
  // A message that does not parse, or carries no such key, is still logged below but puts nothing
  // under watch.
  if (parsed.ParseFromString(message) && parsed.has_e2ee_mk()) {
    testing_util::WatchSecret(testing_util::SecretKind::kMeetingKey, parsed.e2ee_mk().key());
  }
  log_.Add({"SendMCMCryptoSessionMessage",
            {},
            std::nullopt,
            std::make_pair(crypto_session_id, message)});
}

std::vector<BulletinBoardItem> FakeMeetingApp::Board() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return board_;
}

void FakeMeetingApp::LetGoPostsOf(MeetingParticipant const& author) {
  std::lock_guard<std::mutex> lock(mutex_);
  let_go_.push_back(author);
}

void FakeMeetingApp::ShowPostsOfAgain(MeetingParticipant const& author) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removes every entry of the author, so one call undoes any number of LetGoPostsOf calls.
  std::erase(let_go_, author);
}

std::vector<FakeMeetingApp::DirectPost> FakeMeetingApp::DirectPosts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return direct_posts_;
}

std::optional<std::vector<std::uint8_t>> FakeMeetingApp::Value(std::string const& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  // Unlike GetMeetingValue, this tells an absent key from one held with an empty value, and it
  // neither logs nor runs a read hook.
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FakeMeetingApp::SetRoles(MeetingParticipant const& participant, ParticipantRoles roles) {
  std::lock_guard<std::mutex> lock(mutex_);
  roles_[participant.ToMapKey()] = roles;
}

void FakeMeetingApp::AddListener(IBulletinBoardListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A listener added twice hears every change twice; RemoveListener takes out both entries.
  listeners_.push_back(listener);
}

void FakeMeetingApp::RemoveListener(IBulletinBoardListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void FakeMeetingApp::InjectFault(std::string const& key, WriteFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[key].push_back(fault);
}

void FakeMeetingApp::ReleaseWithheldEchoes() {
  std::vector<Echo> echoes;
  std::vector<IBulletinBoardListener*> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties the list under the lock, so no echo is delivered twice, and one withheld
    // during the delivery waits for the next release.
    echoes.swap(withheld_);
    // The listeners are those registered now, not at the time of the write. The echoed bytes may
    // be older than what the store holds by then.
    listeners = listeners_;
  }
  deliver(echoes, listeners);
}

void FakeMeetingApp::runReadHook(std::string const& key) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = read_hooks_.find(key); found != read_hooks_.end()) {
      // Taken out of the map before it runs, so a hook that reads the same key does not start
      // itself again, and it may arm a new one.
      hook = std::move(found->second);
      read_hooks_.erase(found);
    }
  }
  if (hook) {
    // Lives just as long as the hook runs, marking what the hook calls as the host's own doing.
    const HostOwnCall own;
    hook();
  }
}

void FakeMeetingApp::BeforeNextRead(std::string const& key, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A hook still waiting for the key is replaced, not queued behind.
  read_hooks_[key] = std::move(hook);
}

}  // namespace jexobase::testing
