/*
 * Serializes the message at once and queues the bytes with the manager as a task for one
 * recipient, so the caller may change or drop the message as soon as the call returns; the task
 * carries no reference to it.
 */
#include "meeting/post_to_user.h"

#include "api/bulletin_board_item.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "meeting/meeting_tasks.h"
#include "runtime/manager.h"

namespace jexobase {

void PostMessageToUser(const std::shared_ptr<Context>& ctx, Manager& manager, IJexoMeetingApp* app,
                       const MeetingDesc& desc, const MeetingParticipant& author,
                       const std::string& category, const google::protobuf::MessageLite& message,
                       const MeetingParticipant& recipient) {
  manager.EmplaceTask<PostToUserTask>(
      ctx, app, desc, author,
      BulletinBoardItem(author, category, protoBytesToBytes(protoSerializeToString(message))),
      recipient);
}

}  // namespace jexobase
