#include "support/departure_box_failure.h"

#include <gtest/gtest.h>

namespace jexobase::testing {

void FailRunningTestOnDepartureBox(const std::string& box) {
  ADD_FAILURE() << "a departed participant was boxed a later key: " << box;
}

}  // namespace jexobase::testing
