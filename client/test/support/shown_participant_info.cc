#include "support/shown_participant_info.h"

#include <set>

#include "api/participant_info.h"

namespace jexobase::testing {

std::vector<std::string> KeyedShownTo(FakeMeetingApp const& app) {
  std::set<std::string> shown;
  for (auto const& call : app.log().Calls("OnParticipantInfoChanged")) {
    auto const& info = call.As<ParticipantInfo>();
    for (auto const* users : {&info.keyed, &info.newly_keyed}) {
      for (auto const& user : *users) shown.insert(user.get_participant().printf());
    }
  }
  return {shown.begin(), shown.end()};
}

std::optional<MeetingParticipant> LeaderShownTo(FakeMeetingApp const& app) {
  auto const last = app.log().Last("OnParticipantInfoChanged");
  if (!last) return std::nullopt;
  return last->As<ParticipantInfo>().leader.get_participant();
}

}  // namespace jexobase::testing
