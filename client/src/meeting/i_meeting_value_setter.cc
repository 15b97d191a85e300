#include "meeting/i_meeting_value_setter.h"

namespace jexobase {

IMeetingValueSetter::~IMeetingValueSetter() = default;

}  // namespace jexobase
