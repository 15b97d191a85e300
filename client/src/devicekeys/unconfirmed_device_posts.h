#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devicekeys/ephemeral_key_list_tasks.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

class AwaitedDeletions;
class Context;
class IClock;
class LabelingLogger;
class Manager;
class SecretStoreDeletion;
class Task;

// What the posters of one process know of the posts of device-key records,
// by secret-store name: the process has one (OfThisProcess), which every
// poster asks unless given another; another stands for a process of its
// own over the same store, which knows nothing of this one's posts.
class ProcessDevicePosts {
 public:
  ProcessDevicePosts();
  ~ProcessDevicePosts();
  ProcessDevicePosts(const ProcessDevicePosts&) = delete;
  ProcessDevicePosts& operator=(const ProcessDevicePosts&) = delete;

  static ProcessDevicePosts& OfThisProcess();

  // How many names the process keeps posts of.
  std::size_t NamesKept() const;
  // How many tasks of record names came to run while another ran and wait
  // to be queued again.
  std::size_t TasksHeldBack() const;

  // The posts by name; only the posters' registry reads them.
  struct Names;

 private:
  friend class UnconfirmedDevicePosts;
  const std::unique_ptr<Names> names_;
};

// The posts of device-key records that the key server has not confirmed
// taking, by secret-store name, with the record each posted (its
// DigestOfRecord): a post under way, one whose outcome is unknown (the
// request may have reached the key server and been stored there, or not)
// and one the server refused whose record's deletion is queued. What a
// poster learns of a record's post holds for every poster of the process:
// the host's secret store is shared by its contexts and objects, so one
// poster may read the record another posted. None serves a record whose
// post is under way (it waits for the outcome), unknown (it settles the
// post as the poster that posted does, so that a second device of the user
// is made only once the server refused the first) or refused (it makes
// another). An unknown post is kept with the key-wrapping key (KWK) posted
// with its device: only the server holding that one shows the post landed.
// A record no poster of the process has the server's word on (another
// process stored it, or one before this) is unheard: only a record whose
// post the server confirmed, or whose device it was seen to hold, is
// served without asking. One post is kept per name, the latest: the record
// the store holds once the queued writes ran. Thread-safe.
class UnconfirmedDevicePosts {
 public:
  // The server's answer whether it holds a device: the KWK it holds for the
  // device, none when it says it holds none.
  using HeldKWK = std::optional<SecretKeySeedBase>;
  // What a record found under a name may serve: refused, nothing (another
  // is made); with `unconfirmed`, the device once its post, made with that
  // KWK, is settled; confirmed, the device as it is; else (unheard) the
  // device once the server is seen to hold it.
  struct Standing {
    bool refused = false;
    bool confirmed = false;
    std::optional<SecretKeySeedBase> unconfirmed;
    // What the process knew of the name when the record was read.
    std::uint64_t changes = 0;
  };

  explicit UnconfirmedDevicePosts(
      ProcessDevicePosts& process = ProcessDevicePosts::OfThisProcess());
  UnconfirmedDevicePosts(const UnconfirmedDevicePosts&) = delete;
  UnconfirmedDevicePosts& operator=(const UnconfirmedDevicePosts&) = delete;

  // Runs `post`, the post of the device that the record `name` of digest
  // `record` holds, with `kwk`, that the key server has not confirmed
  // taking; `write`, the record's write when it is new (else the record
  // was found by Of, and a Clear since then throws before the post), is
  // queued on `manager` once the post counts as under way, so that no
  // poster reads the record before. Posts of one name run one at a time. Only a post the
  // server refused (DeviceKeyPostRefused) and whose device it then says it
  // lacks (`held` answers none) takes the record with it: its deletion is
  // queued on `manager`, after the record's write, and a guest's key leaves
  // the stored list `list`; it takes the record only while it still is
  // `record`, for one stored since, by a clear and a new post or by any
  // other writer of the name, is another's. A refused device held under
  // `kwk` counts as posted; any other failure, of the post or of the
  // question, and a device held under another KWK, keeps the record and
  // counts its post as unconfirmed. The write and the deletion are queued
  // as Queue does (the write waiting on `clock`), the deletion behind the
  // write while that is pending. Failures propagate; a post that goes
  // through is confirmed. A Clear while it runs leaves nothing unconfirmed
  // and deletes nothing, and a post that goes through throws: the record it
  // posted is gone. Its device, which the server may hold (the post went
  // through, or its outcome is unknown), is then revoked by `revoke`, with
  // the key the caller holds until the call returns; a revocation that
  // fails throws ClientException 1/200 in place of the post's outcome. With `any_kwk`, the record
  // was first posted by another process with a KWK not known here: any KWK the server holds for the
  // device counts as the one posted, for this post and the record's later
  // ones.
  void Post(const std::shared_ptr<Context>& ctx, Manager& manager, const LabelingLogger& logger,
            const std::string& name, const RecordDigest& record, std::unique_ptr<Task> write,
            bool ephemeral, const std::string& list, const SecretKeySeedBase& kwk,
            const std::function<void()>& post, const std::function<HeldKWK()>& held,
            const std::function<void()>& revoke, IClock& clock, bool any_kwk = false);
  // Queues `task`, a write or a deletion of the record `name`, on `manager`: every task that
  // touches a device-key record is queued here, so that no two of them run at once whichever host
  // threads run the queues (a deletion reads the record, then deletes it: a write between the two
  // would be lost; a guest's write and unlisting read, change and write back the guests' list,
  // which every guest's name shares). One that comes to run while another runs is held back, the
  // host's thread never waiting, and goes to the front of its queue once that one ran; meanwhile it
  // stays a task of its queue (Manager::SetAside), which a shutdown flushes once it can run and a
  // cut-off drops (an awaited one's waiter fails), whatever poster queued it. A task queued while
  // the name's latest one is still pending on the same queue waits behind it, which queues it once
  // it ran and drops it when dropped itself. With `clock` (a worker's call), the caller takes the
  // name's turn, so that no post's write and refusal come between, and waits for the name's tasks
  // pending on other queues first, on `clock` for as long as a worker waits for the host's queue
  // (or until `ctx` is cancelled), throwing, having queued nothing, when they have not run. Without
  // it (a sign-out, on any thread) nothing is waited for.
  void Queue(const std::shared_ptr<Context>& ctx, Manager& manager, const std::string& name,
             std::unique_ptr<Task> task, IClock* clock);
  // A sign-out's deletion of the record `name`, queued as Queue does
  // without `clock` once counted among `awaited`: a queue that refuses it
  // (shut down) leaves it unrun, which fails the notice behind `awaited`,
  // and is logged rather than thrown, so that the sign-out still forgets
  // the poster's posts and cached key.
  void QueueSignOutDeletion(const std::shared_ptr<Context>& ctx, Manager& manager,
                            const LabelingLogger& logger, AwaitedDeletions& awaited,
                            const std::string& name, std::unique_ptr<SecretStoreDeletion> deletion);
  // The same with `clock`, returning once the host has run the task
  // (Manager::PushTaskAndWaitUntilHandled); it waits for every pending
  // task of the name before it is queued. Worker threads only.
  void QueueAndWait(const std::shared_ptr<Context>& ctx, Manager& manager, const std::string& name,
                    std::unique_ptr<Task> task, IClock& clock);
  // Reads the record `name` into `value` (SecretStoreGetTask::RunSync)
  // once the name's tasks queued before have run, so that a read never
  // overtakes a write or deletion waiting behind another; a wait, on
  // `clock`, that ends before they ran throws as Queue does. Whether a
  // record was found.
  bool Read(const std::shared_ptr<Context>& ctx, Manager& manager, const std::string& name,
            IClock& clock, std::vector<uint8_t>& value);
  // What the record `name` of digest `record`, as read from the store, may
  // serve. A post of that record under way is waited for, unless `ctx` is
  // cancelled first (ContextCanceledException). Worker threads only.
  Standing Of(Context& ctx, const std::string& name, const RecordDigest& record);
  // Settles the unconfirmed post of the record `name` of digest `record`
  // by `held`, the server's answer for its device: true when the server
  // holds the KWK posted, which confirms it; false when it holds none (the
  // caller posts the device again), any KWK for a record first posted by
  // another process (Post's `any_kwk`). The KWK of another post throws and
  // keeps the post unconfirmed, as does a record cleared since it was found
  // unconfirmed: neither is served.
  bool Settle(const std::string& name, const RecordDigest& record, const HeldKWK& held);
  // The key server holds the device of the record `name` of digest
  // `record`, read from the store with the standing `as_read`: later loads
  // serve it without asking, unless a post under the name began, ended or
  // was settled, or a clear came, since the read: a later word on the name
  // than the answer (a post under way writes the record the store will
  // hold; a refusal after the answer stands).
  void Confirm(const std::string& name, const RecordDigest& record, const Standing& as_read);
  // The poster's records are gone, and with them what their posts left
  // unsettled: a record stored later under the same name is another's.
  void Clear();

 private:
  ProcessDevicePosts::Names& process_;
  mutable std::mutex mutex_;
  // The names this poster posted or read, whose posts a Clear forgets.
  std::set<std::string> names_;
  std::uint64_t clears_ = 0;
};

}  // namespace jexobase
