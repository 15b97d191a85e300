#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "email/decrypter_session_fixture.h"

namespace jexobase::jxmail::session_test {
namespace {

using JxmailDecrypterSessionsThreadedTest = DecrypterSessionFixture;

// Readers query one session in a loop while the test's thread closes it:
// each query either answers in full or finds the session gone, and a
// decrypter still in use is never freed under it (ASan, TSan).
TEST_F(JxmailDecrypterSessionsThreadedTest, ClosingDuringQueriesFreesNothingInUse) {
  const std::uint64_t id = OpenSession();
  ASSERT_NE(id, 0u);
  Jxmail& jxmail = bob_.jxmail();
  const std::string gone = "getDecrypter: Invalid DecrypterSessionID: " + std::to_string(id);
  TestPiece const& piece = pieces_[0];

  // What one answer says: the session answered rightly, it is gone, or
  // anything else (a fault).
  constexpr char kAnswered[] = "answered";
  constexpr char kGone[] = "gone";
  const auto verdict = [&](auto const& result, std::string const& query, auto const& right) {
    if (result.is_result()) return right(result.get_result()) ? kAnswered : std::string("wrong");
    const std::string message = result.get_error().get_error_msg();
    return message == "internal error during " + query + ": " + gone ? kGone : message;
  };
  const std::vector<std::function<std::string()>> readers = {
      [&] {
        return verdict(jxmail.Size(id), "Size",
                       [&](std::uint64_t size) { return size == pieces_.size(); });
      },
      [&] {
        return verdict(jxmail.GetManifestEntries(id), "GetManifestEntries",
                       [&](auto const& entries) { return entries.size() == pieces_.size(); });
      },
      [&] {
        return verdict(jxmail.DecryptAndVerifyByIndex(id, 0, piece.ciphertext),
                       "DecryptAndVerifyByIndex",
                       [&](std::string const& plaintext) { return plaintext == piece.plaintext; });
      },
  };
  std::atomic<std::size_t> started{0};
  std::vector<std::string> faults(readers.size());
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < readers.size(); ++r) {
    threads.emplace_back([&, r] {
      for (bool first = true;; first = false) {
        const std::string answer = readers[r]();
        if (first) ++started;
        if (answer == kGone) return;
        if (answer != kAnswered) {
          faults[r] = answer;
          return;
        }
      }
    });
  }
  // Every reader has had the session answer at least once before it goes.
  while (started.load() < readers.size()) std::this_thread::yield();
  jxmail.CloseDecrypterSession(id);
  for (std::thread& thread : threads) thread.join();

  for (std::string const& fault : faults) EXPECT_EQ(fault, "");
  const auto after = jxmail.Size(id);
  ASSERT_FALSE(after.is_result());
  EXPECT_EQ(after.get_error().get_error_msg(), "internal error during Size: " + gone);
}

}  // namespace
}  // namespace jexobase::jxmail::session_test
