// The scenario-wide freed-memory watch: what it finds in a freed block,
// what it leaves to the host, and what it does not watch.

#include "support/freed_secret_watch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "support/heap_block.h"

namespace jexobase::testing_util {
namespace {

// What a block holds around the bytes under test.
constexpr unsigned char kFill = 0x5a;

std::string Secret(std::size_t size, char first, int step = 7) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(first + step * i);
  return s;
}

enum class Side { kLibrary, kFreedByHost, kMadeByHost, kOtherThread };

struct Case {
  const char* name;
  std::size_t secret_size;
  std::size_t block_size;
  std::size_t offset;
  // The block holds the registered secret with its last byte changed.
  bool altered_tail;
  Side side;
  bool found;
};

TEST(FreedSecretWatchTest, FindsARegisteredSecretAnywhereInAFreedBlockOfTheLibrarys) {
  if (!FreedSecretSession::Available()) GTEST_SKIP() << "no sanitizer runtime";
  const Case cases[] = {
      {"whole block", 32, 32, 0, false, Side::kLibrary, true},
      {"inside a large block", 64, 4096, 1000, false, Side::kLibrary, true},
      {"at the block's end", 39, 200, 161, false, Side::kLibrary, true},
      {"the shortest watched", 16, 16, 0, false, Side::kLibrary, true},
      {"short, at an odd offset", 22, 64, 5, false, Side::kLibrary, true},
      {"long enough to be looked up strided, at an odd offset", 23, 100, 13, false, Side::kLibrary,
       true},
      {"shorter values are not watched", 15, 64, 3, false, Side::kLibrary, false},
      {"same prefix, other tail", 48, 96, 10, true, Side::kLibrary, false},
      {"freed on another thread", 32, 128, 50, false, Side::kOtherThread, true},
      {"freed by the host", 32, 128, 0, false, Side::kFreedByHost, false},
      {"made by the host, freed later", 32, 128, 0, false, Side::kMadeByHost, false},
  };
  for (const Case& c : cases) {
    const FreedSecretSession session;
    // Many others registered: the lookup does not depend on their number.
    // Their texts are the test's own.
    {
      const HostSide host;
      for (int i = 0; i < 500; ++i) {
        WatchSecret(SecretKind::kStoredSecret, Secret(40, static_cast<char>(i), 3));
      }
    }
    const std::string secret = Secret(c.secret_size, 'k');
    WatchSecret(SecretKind::kBackupKeyText, secret);
    std::string held = secret;
    if (c.altered_tail) held.back() ^= 1;
    void* block = nullptr;
    if (c.side == Side::kMadeByHost) {
      const HostSide host;
      block = BlockHolding(held, c.block_size, c.offset, kFill);
    } else {
      block = BlockHolding(held, c.block_size, c.offset, kFill);
    }
    if (c.side == Side::kOtherThread) {
      std::thread([block] { g_free(block); }).join();
    } else if (c.side == Side::kFreedByHost) {
      const HostSide host;
      g_free(block);
    } else {
      g_free(block);
    }
    const std::vector<FreedSecret> findings = session.Findings();
    if (c.found) {
      ASSERT_EQ(findings.size(), 1u) << c.name;
      EXPECT_EQ(findings[0].kind, SecretKind::kBackupKeyText) << c.name;
      EXPECT_EQ(findings[0].block_size, c.block_size) << c.name;
    } else {
      EXPECT_TRUE(findings.empty()) << c.name;
    }
  }
}

// The library's encodings of a secret sit inside longer texts (a request's
// base64url, a frame's base64 around it) at any alignment; each is found.
TEST(FreedSecretWatchTest, FindsEachEncodedFormOfARegisteredSecretAtEveryAlignment) {
  if (!FreedSecretSession::Available()) GTEST_SKIP() << "no sanitizer runtime";
  const std::string secret = Secret(32, '\x90', 13);
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> encode;
    SecretForm form;
  };
  const auto framed = [](const std::string& s) { return base64::encode_standard("q=" + s); };
  const Case cases[] = {
      {"base64url", [](const std::string& s) { return base64::encode_url(s); },
       SecretForm::kBase64Url},
      {"base64", [](const std::string& s) { return base64::encode_standard(s); },
       SecretForm::kBase64},
      {"base64 of a request's base64url",
       [&](const std::string& s) { return framed(base64::encode_url(s)); },
       SecretForm::kFramedBase64Url},
  };
  for (const Case& c : cases) {
    for (const std::size_t before : {0, 1, 2, 5}) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " bytes");
      const FreedSecretSession session;
      WatchSecret(SecretKind::kAccessToken, secret);
      // The surrounding message, bytes before and after the secret: the
      // test's own text, made on the host's side.
      std::string text;
      {
        const HostSide host;
        text = c.encode(std::string(before, '\x07') + secret + "tail");
      }
      g_free(BlockHolding(text, text.size() + 8, 3, kFill));
      const std::vector<FreedSecret> findings = session.Findings();
      ASSERT_EQ(findings.size(), 1u);
      EXPECT_EQ(findings[0].kind, SecretKind::kAccessToken);
      EXPECT_EQ(findings[0].form, c.form);
    }
  }
}

TEST(FreedSecretWatchTest, ASessionStartsWithNothingRegistered) {
  if (!FreedSecretSession::Available()) GTEST_SKIP() << "no sanitizer runtime";
  const std::string secret = Secret(32, 'q');
  {
    const FreedSecretSession first;
    WatchSecret(SecretKind::kAccessToken, secret);
  }
  const FreedSecretSession second;
  g_free(BlockHolding(secret, 32, 0, kFill));
  EXPECT_TRUE(second.Findings().empty());
}

// The suite-wide check that each wiped kind was watched reads this: a kind
// counts once registered in a session, and stays counted after it. (No
// other test of this binary registers piece keys.)
TEST(FreedSecretWatchTest, AKindCountsAsRegisteredOnlyWithinASessionAndAfterIt) {
  if (!FreedSecretSession::Available()) GTEST_SKIP() << "no sanitizer runtime";
  const std::string secret = Secret(32, 'p');
  WatchSecret(SecretKind::kPieceKey, secret);
  EXPECT_FALSE(KindRegistered(SecretKind::kPieceKey)) << "outside a session";
  {
    const FreedSecretSession session;
    WatchSecret(SecretKind::kPieceKey, secret.substr(0, kShortestWatchedSecret - 1));
    EXPECT_FALSE(KindRegistered(SecretKind::kPieceKey)) << "too short to be watched";
    WatchSecret(SecretKind::kPieceKey, secret);
    EXPECT_TRUE(KindRegistered(SecretKind::kPieceKey));
  }
  EXPECT_TRUE(KindRegistered(SecretKind::kPieceKey)) << "after the session";
}

}  // namespace
}  // namespace jexobase::testing_util
