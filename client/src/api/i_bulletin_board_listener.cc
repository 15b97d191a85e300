#include "api/i_bulletin_board_listener.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IBulletinBoardListener::~IBulletinBoardListener() = default;

int IBulletinBoardListener::OnBulletinBoardPost(BulletinBoardItem const&) {
  jexobase_throw_error("IBulletinBoard::OnBulletinBoardPost not implemented");
}

void IBulletinBoardListener::OnBulletinBoardItemsReady(std::string const&) {}

void IBulletinBoardListener::OnMeetingValueChanged(std::string const&,
                                                   std::vector<std::uint8_t> const&) {}

void IBulletinBoardListener::OnMeetingValueDeleted(std::string const&) {}

}  // namespace jexobase
