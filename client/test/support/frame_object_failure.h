#pragma once

#include <string>

namespace jexobase::testing {

// The report of every test program for a frame handed to the host while its
// thread held no pass of the gate of the object the frame is for
// (core/frame_object_check.h): the running test fails, whichever thread
// sent it.
void FailRunningTestOnFrameObject(const std::string& what);

}  // namespace jexobase::testing
