#include "api/i_bulletin_board.h"

#include "core/jexobase_throw_error.h"
#include "core/protocol_constants.h"

namespace jexobase {

void IBulletinBoard::PostToBoard(BulletinBoardItem const&) {
  jexobase_throw_error("IBulletinBoard::PostToBoard not implemented");
}

IBulletinBoard::~IBulletinBoard() = default;

void IBulletinBoard::PostPKP(MeetingParticipant const& author,
                             std::vector<std::uint8_t> const& payload) {
  PostToBoard(BulletinBoardItem(author, kBulletinBoardCategoryParticipantKeyPack, payload));
}

void IBulletinBoard::PostIST(MeetingParticipant const& author,
                             std::vector<std::uint8_t> const& payload) {
  PostToBoard(BulletinBoardItem(author, kBulletinBoardCategoryIdentitySharingToken, payload));
}

void IBulletinBoard::BroadcastToBoard(BulletinBoardItem const& item) { PostToBoard(item); }

void IBulletinBoard::PostToUser(BulletinBoardItem const&, MeetingParticipant const&) {
  jexobase_throw_error("PostToUser not implemented");
}

std::vector<BulletinBoardItem> IBulletinBoard::GetFromBoard(BulletinBoardFilter const&) {
  jexobase_throw_error("IBulletinBoard::GetFromBoard not implemented");
}

}  // namespace jexobase
