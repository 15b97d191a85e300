// Secret bytes put into a string through AssignSecret leave no copy behind:
// neither the value it held before, whose buffer a longer value replaces, nor
// a temporary of the value put in.

#include "zududur/cpp/wipers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/meeting_crypto.pb.h"
#include "support/freed_memory_watch.h"

namespace jexobase::jexobox::util {
namespace {

using testing_util::FreedMemoryWatch;

// `size` bytes with no repeated run, different for every `first`.
std::string Telltale(char first, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + 5 * i);
  return bytes;
}

TEST(WipersTest, AssignSecretLeavesNoCopyOfTheOldOrTheNewValue) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  const std::string old_value = Telltale(0x11, 40);
  const std::string new_value = Telltale(0x13, 96);
  const std::vector<std::vector<uint8_t>> patterns = {{old_value.begin(), old_value.end()},
                                                      {new_value.begin(), new_value.end()}};
  struct Case {
    const char* name;
    bool held_before;
  };
  for (const Case& c :
       {Case{"an empty field", false}, Case{"a field holding a shorter secret", true}}) {
    SCOPED_TRACE(c.name);
    client::MeetingCryptoMessageE2EEMeetingKey message;
    if (c.held_before) message.set_key(old_value);
    {
      const FreedMemoryWatch watch(patterns);
      AssignSecret(message.mutable_key(), new_value.data(), new_value.size());
      EXPECT_EQ(watch.Hits(), 0);
    }
    EXPECT_EQ(message.key(), new_value);
    WipeString(message.mutable_key());
  }
}

}  // namespace
}  // namespace jexobase::jexobox::util
