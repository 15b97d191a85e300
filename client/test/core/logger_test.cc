#include "core/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/git_sha1.h"
#include "core/labeling_logger.h"
#include "core/recording_logger.h"

namespace jexobase {
namespace {

using testing::RecordingLogger;

class LabelingLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Context> ctx_ = Context::NewMainThreadContext(Context::JB_MEETING);
  std::string trace_ = ctx_->LogTrace();
  RecordingLogger rec_;

  std::string lastLine() const {
    auto entries = rec_.entries();
    return entries.empty() ? std::string() : entries.back().line;
  }
};

TEST_F(LabelingLoggerTest, LineFormatIsExact) {
  LabelingLogger::Labels one{{"t", "5"}};
  LabelingLogger::Labels empty;
  struct Case {
    const char* instance;
    const LabelingLogger::Labels* labels;
    std::string suffix;  // after "[JB:I,trace=<trace>"
  };
  // A present but empty map still writes the ", " separator.
  const Case cases[] = {
      {"", nullptr, "]"},       {"", &one, ", t=5]"}, {"x", &one, ", t=5, (x)]"},
      {"x", nullptr, ", (x)]"}, {"", &empty, ", ]"},  {"x", &empty, ", , (x)]"},
  };
  for (const auto& c : cases) {
    LabelingLogger logger(&rec_, "A", c.instance);
    logger.Log(ctx_, c.labels, "f", 12, "m", LogLevel_Info);
    EXPECT_EQ(lastLine(), "A::f:12: m [JB:I,trace=" + trace_ + c.suffix);
  }
}

TEST_F(LabelingLoggerTest, PassesContextAndLevelThrough) {
  LabelingLogger logger(&rec_, "Phase1DeviceKeyPoster");
  logger.Log(ctx_, nullptr, "Post", -3, "message with: colons [x]", LogLevel_Error);
  auto entries = rec_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ctx, ctx_);
  EXPECT_EQ(entries[0].level, LogLevel_Error);
  EXPECT_EQ(entries[0].line,
            "Phase1DeviceKeyPoster::Post:-3: message with: colons [x] [JB:E,trace=" + trace_ + "]");
}

TEST_F(LabelingLoggerTest, SeveralLabelsFollowMapOrder) {
  LabelingLogger::Labels labels{{"a", "1"}, {"b", "2"}, {"c", ""}};
  std::string joined;
  for (const auto& [k, v] : labels) joined += (joined.empty() ? "" : ", ") + k + "=" + v;
  LabelingLogger logger(&rec_, "K", "inst");
  logger.Log(ctx_, &labels, "g", 1, "", LogLevel_Debug);
  EXPECT_EQ(lastLine(), "K::g:1:  [JB:D,trace=" + trace_ + ", " + joined + ", (inst)]");
}

TEST_F(LabelingLoggerTest, TraceIsReadAtLoggingTime) {
  LabelingLogger logger(&rec_, "A");
  ctx_->WithLogTracePrefix("p/");
  logger.Log(ctx_, nullptr, "f", 1, "m", LogLevel_Info);
  EXPECT_EQ(lastLine(), "A::f:1: m [JB:I,trace=p/" + trace_ + "]");
}

TEST_F(LabelingLoggerTest, InstanceLabelCanBeReplacedWhileOthersLog) {
  LabelingLogger logger(&rec_, "A", "before");
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) logger.Log(ctx_, nullptr, "f", 1, "m", LogLevel_Info);
  });
  for (int i = 0; i < 200; ++i) logger.SetInstanceLabel(i % 2 == 0 ? "x" : "y");
  other.join();
  logger.SetInstanceLabel("after");
  logger.Log(ctx_, nullptr, "f", 1, "m", LogLevel_Info);
  EXPECT_EQ(lastLine(), "A::f:1: m [JB:I,trace=" + trace_ + ", (after)]");
  logger.SetInstanceLabel("");
  logger.Log(ctx_, nullptr, "f", 1, "m", LogLevel_Info);
  EXPECT_EQ(lastLine(), "A::f:1: m [JB:I,trace=" + trace_ + "]");
}

TEST(LogLevelTest, Letters) {
  struct Case {
    int level;
    const char* letter;
  };
  const Case cases[] = {{0, "I"}, {1, "D"}, {2, "I"}, {3, "W"},
                        {4, "E"}, {5, "C"}, {7, "?"}, {-1, "?"}};
  RecordingLogger rec;
  LabelingLogger logger(&rec, "A");
  auto ctx = std::make_shared<Context>();
  for (const auto& c : cases) {
    const auto level = static_cast<LogLevel>(c.level);
    EXPECT_EQ(LabelingLogger::get_severity_str(level), c.letter) << c.level;
    logger.Log(ctx, nullptr, "f", 1, "m", level);
    EXPECT_EQ(rec.entries().back().line,
              std::string("A::f:1: m [JB:") + c.letter + ",trace=" + ctx->LogTrace() + "]");
  }
}

TEST(LabelingLoggerNullTest, WithoutLoggerDropsLine) {
  LabelingLogger logger(nullptr, "A");
  EXPECT_NO_THROW(logger.Log(std::make_shared<Context>(), nullptr, "f", 1, "m", LogLevel_Info));
}

TEST(StdErrLoggerTest, WritesLineAndNewlineOnly) {
  StdErrLogger logger;
  ::testing::internal::CaptureStderr();
  logger.Log(std::make_shared<Context>(), "A::f:1: m [JB:W,trace=JLx]", LogLevel_Warning);
  logger.Log(nullptr, "", LogLevel_Info);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "A::f:1: m [JB:W,trace=JLx]\n\n");
}

TEST(StdErrLoggerTest, CerrLockIsTheLoggersLock) {
  auto lock = lockCerrForLogging();
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(lock.mutex(), &cerr_lock_for_logging);
}

TEST(NoopLoggerTest, AcceptsAnything) {
  NoopLogger logger;
  EXPECT_NO_THROW(logger.Log(nullptr, "x", static_cast<LogLevel>(99)));
}

TEST(TrimSrcFilenameTest, Cases) {
  struct Case {
    const char* path;
    const char* trimmed;
  };
  const Case cases[] = {
      {"/home/b/lumex/jexobase/client/src/core/context.cc", "client/src/core/context.cc"},
      {"client/src/core/context.cc", "client/src/core/context.cc"},
      {"/x/lumex/jexobase/", ""},
      {"lumex/jexobase/a/lumex/jexobase/b", "a/lumex/jexobase/b"},  // first occurrence
      {"", ""},
      {"lumex/jexobas", "lumex/jexobas"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSrcFilename(c.path), c.trimmed) << c.path;
}

TEST(GitSha1Test, BuildLineShape) {
  static const std::regex kShape(
      "Jexobase::Init: git hash: [0-9a-f]{40} \\([A-Za-z]+/!?NDEBUG/!?NO_LOG/!?JB/!?RTQ\\)");
  EXPECT_TRUE(std::regex_match(g_GIT_SHA1, kShape)) << g_GIT_SHA1;
}

}  // namespace
}  // namespace jexobase
