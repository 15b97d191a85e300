#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace jexobase::testing {

class HubParticipant;
class MeetingHub;

// What a participant's Meeting logged in `function`, as "<level letter>
// <text>" lines, and how many of them contain `part`.
std::vector<std::string> MeetingLines(const HubParticipant& p, const std::string& function);
std::size_t CountMeetingLines(const HubParticipant& p, const std::string& function,
                              const std::string& part);

// Returns once every task the participant's meeting worker held before the
// call has run: the worker is first in, first out, and a value under the
// chain-link prefix is only logged. False when that line never came.
bool DrainMeetingWorker(MeetingHub& hub, HubParticipant& p);

}  // namespace jexobase::testing
