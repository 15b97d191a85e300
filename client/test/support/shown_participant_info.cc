#include "support/shown_participant_info.h"

#include <initializer_list>
#include <set>

#include "api/participant_info.h"

namespace jexobase::testing {
namespace {

using ShownList = std::vector<ParticipantInfoUser> ParticipantInfo::*;

std::vector<std::string> shownIn(FakeMeetingApp const& app,
                                 std::initializer_list<ShownList> lists) {
  std::set<std::string> shown;
  for (auto const& call : app.log().Calls("OnParticipantInfoChanged")) {
    auto const& info = call.As<ParticipantInfo>();
    for (ShownList list : lists) {
      for (auto const& user : info.*list) shown.insert(user.get_participant().printf());
    }
  }
  return {shown.begin(), shown.end()};
}

}  // namespace

std::vector<std::string> KeyedShownTo(FakeMeetingApp const& app) {
  return shownIn(app, {&ParticipantInfo::keyed, &ParticipantInfo::newly_keyed});
}

std::vector<std::string> KickedShownTo(FakeMeetingApp const& app) {
  return shownIn(app, {&ParticipantInfo::kicked});
}

bool LockShownTo(FakeMeetingApp const& app) {
  auto const last = app.log().Last("OnParticipantInfoChanged");
  return last && last->As<ParticipantInfo>().is_locked;
}

std::optional<MeetingParticipant> LeaderShownTo(FakeMeetingApp const& app) {
  auto const last = app.log().Last("OnParticipantInfoChanged");
  if (!last) return std::nullopt;
  return last->As<ParticipantInfo>().leader.get_participant();
}

}  // namespace jexobase::testing
