#include "zududur/cpp/device_type_names.h"

#include <gtest/gtest.h>

#include "support/expect_names.h"

namespace jexobase {
namespace {

using testing_util::ExpectNames;

TEST(DeviceTypeNamesTest, DeviceType) {
  ExpectNames<DeviceType>(
      {{0, "NONE"},
       {1, "DESKTOP"},
       {2, "PHONE"},
       {3, "TABLET"},
       {4, "PERSONAL_JEXO_ROOM"},
       {5, "BACKUP_KEY"},
       {6, "ESCROW_DEVICE"}},
      {{7, "<Invalid DeviceType value: 7>"}, {-1, "<Invalid DeviceType value: -1>"}});
}

}  // namespace
}  // namespace jexobase
