// The endpoint under the local RPC: framing and numbering of what it sends,
// the checks on what it receives, and its handling thread.

#include "ipc/message_endpoint.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/rpc.pb.h"
#include "core/recording_logger.h"
#include "support/logged_messages.h"
#include "support/thread_count.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using testing::LoggedMessages;
using testing::RecordingLogger;
using testing_util::Eventually;

// One handled or refused frame, copied field by field so that it outlives the message reference
// the endpoint passes in. response_to stays optional because 0 is a real number here: an answer to
// frame 0 must differ from a frame that answers nothing.
struct Seen {
  uint64_t seqno;
  RpcType type;
  std::optional<uint64_t> response_to;
  std::string payload;
};

// Keeps every frame handed to it; a payload "throw" makes it throw a
// standard exception, "throw int" something else.
class RecordingHandler : public IMessageEndpointBack::IHandler {
 public:
  void handleEndpointMessage(const std::shared_ptr<Context>& ctx, uint64_t seqno, RpcType type,
                             std::optional<uint64_t> response_to,
                             const client::RPCMessage& message) override {
    EXPECT_TRUE(ctx->IsWorkerThread());
    // Both throws leave before the list is touched, so such a frame never appears in seen(); a
    // test can notice it only through what the endpoint logs.
    if (message.payload() == "throw") throw std::runtime_error("handler failed");
    if (message.payload() == "throw int") throw 5;
    const std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({seqno, type, response_to, message.payload()});
  }
  // A frame the endpoint never handles: kept apart, on any thread.
  void refuseEndpointMessage(const std::shared_ptr<Context>& /*ctx*/, uint64_t seqno, RpcType type,
                             std::optional<uint64_t> response_to,
                             const client::RPCMessage& message) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    refused_.push_back({seqno, type, response_to, message.payload()});
  }
  std::vector<Seen> seen() const {
    // The copy is made under the lock because the handling thread may append while the test thread
    // reads; a returned reference would escape the mutex.
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<Seen> refused() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }
  // Waits until a frame with the payload has been handled.
  bool Saw(const std::string& payload) const {
    // Each try takes a fresh snapshot through seen(), so the mutex is free between tries and the
    // handling thread can go on appending.
    return Eventually([&] {
      for (const Seen& s : seen()) {
        if (s.payload == payload) return true;
      }
      return false;
    });
  }

 private:
  // Guards both lists, since refusals may arrive on another thread than handled frames; mutable so
  // that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<Seen> refused_;
};

// Builds the bytes of a frame and sets only the header fields it is given. mutable_header()
// creates the header as a side effect, so with no field given the frame would have no header at
// all, while the message is present in every case.
std::string Frame(std::optional<uint64_t> seqno, std::optional<uint32_t> type,
                  const std::string& payload, std::optional<uint64_t> response_to = std::nullopt) {
  client::RPCFrame frame;
  if (seqno) frame.mutable_header()->set_seqno(*seqno);
  if (type) frame.mutable_header()->set_rpc_type(*type);
  if (response_to) frame.mutable_header()->set_response_to(*response_to);
  frame.mutable_message()->set_payload(payload);
  return frame.SerializeAsString();
}

client::RPCFrame Parsed(const std::optional<std::string>& bytes) {
  client::RPCFrame frame;
  // These checks do not stop the test, so value_or is needed below: a missing frame is reported as
  // a failure instead of an empty optional being read.
  EXPECT_TRUE(bytes.has_value());
  EXPECT_TRUE(frame.ParseFromString(bytes.value_or("")));
  return frame;
}

client::RPCMessage Payload(const std::string& payload) {
  client::RPCMessage message;
  message.set_payload(payload);
  return message;
}

TEST(MessageEndpointTest, SentFramesAreNumberedFromZeroAndKeepAReservedNumber) {
  RecordingLogger logger;
  MessageEndpoint first("T", &logger);
  EXPECT_FALSE(first.PopMessageToSend().has_value());
  first.EnqueueOutboundMessage(RpcType::LoadUser, std::nullopt, Payload("req"), std::nullopt);
  const client::RPCFrame request = Parsed(first.PopMessageToSend());
  EXPECT_EQ(request.header().seqno(), 0u);
  // LoadUser is 6 on the wire, the raw number the tests below pass to Frame().
  EXPECT_EQ(request.header().rpc_type(), 6u);
  EXPECT_FALSE(request.header().has_response_to());
  EXPECT_EQ(request.message().payload(), "req");

  MessageEndpoint second("T", &logger);
  // Reserving uses up number 0 without queueing anything, so the next frame that brings no number
  // of its own gets 1.
  EXPECT_EQ(second.ReserveSeqno(), 0u);
  second.EnqueueOutboundMessage(RpcType::LoadUserBatch, 7, Payload("answer"), std::nullopt);
  // The last argument hands back the reserved 0. This frame was queued second and is popped second
  // although its number is lower: the queue follows the order of enqueueing, not the numbers.
  second.EnqueueOutboundMessage(RpcType::LoadUser, std::nullopt, Payload("late"), 0);
  const client::RPCFrame answer = Parsed(second.PopMessageToSend());
  EXPECT_EQ(answer.header().seqno(), 1u);
  EXPECT_EQ(answer.header().response_to(), 7u);
  EXPECT_EQ(Parsed(second.PopMessageToSend()).header().seqno(), 0u);
  EXPECT_FALSE(second.PopMessageToSend().has_value());
}

TEST(MessageEndpointTest, ValidFramesReachEveryHandlerOnceInArrivalOrder) {
  RecordingLogger logger;
  RecordingHandler one;
  RecordingHandler two;
  // The first handler is registered twice, yet the loop below expects six frames of it and not
  // twelve: a repeated handler counts once.
  MessageEndpoint endpoint("T", &logger, {&one, &two, &one});
  for (uint64_t i = 0; i < 5; ++i) {
    // The types alternate 6, 7, 6, 7, 6, so a type carried over from a neighbouring frame would
    // show.
    endpoint.InboundMessage(Frame(i, 6 + i % 2, "f" + std::to_string(i)));
  }
  // Number 9 after 4 leaves a gap, which the endpoint accepts. This frame comes last, so once a
  // handler has it, the five before it must be in that handler's list too; both handlers are
  // awaited because one may get it later than the other.
  endpoint.InboundMessage(Frame(9, 12, "answer", 3));
  ASSERT_TRUE(two.Saw("answer"));
  ASSERT_TRUE(one.Saw("answer"));
  for (const RecordingHandler* handler : {&one, &two}) {
    const std::vector<Seen> seen = handler->seen();
    ASSERT_EQ(seen.size(), 6u);
    for (uint64_t i = 0; i < 5; ++i) {
      EXPECT_EQ(seen[i].seqno, i);
      EXPECT_EQ(seen[i].type, static_cast<RpcType>(6 + i % 2));
      EXPECT_FALSE(seen[i].response_to.has_value());
      EXPECT_EQ(seen[i].payload, "f" + std::to_string(i));
    }
    EXPECT_EQ(seen[5].type, RpcType::UpdateAccessToken);
    EXPECT_EQ(seen[5].response_to, 3u);
  }
  endpoint.Shutdown();
}

TEST(MessageEndpointTest, InvalidFramesAreDroppedWithTheirReason) {
  // Built by hand because Frame() sets a message every time.
  client::RPCFrame no_message;
  no_message.mutable_header()->set_seqno(1);
  no_message.mutable_header()->set_rpc_type(6);
  // A peer that wrote -1 as a signed 32-bit number: ten bytes of varint.
  const std::string minus_one(
      "\x0a\x0d\x08\x00\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x12\x00", 17);
  // A bad frame leaves its trace in one or two places. A missing part is logged by the check
  // itself and again by the loop that catches the error; bytes that do not parse and types out of
  // range are logged by the loop alone.
  struct Case {
    const char* name;
    std::string bytes;
    const char* check_line;  // empty when the check logs nothing
    std::string loop_line;
  };
  const std::vector<Case> cases = {
      {"garbage", std::string("\xff\xff\xff", 3), "",
       "handling message error: 6001: parsing message error: client.RPCFrame"},
      {"empty frame", "", "missing header", "handling message error: 6002: header is empty"},
      {"no message", no_message.SerializeAsString(), "missing message",
       "handling message error: 6002: message is empty"},
      {"no type", Frame(1, std::nullopt, "x"), "missing rpc_type",
       "handling message error: 6002: rpc_type is empty"},
      {"no seqno", Frame(std::nullopt, 6, "x"), "missing seqno",
       "handling message error: 6002: seqno is empty"},
      {"end marker", Frame(1, 13, "x"), "",
       "handling message error: 6001: parsing message error: invalid rpc_type: 13"},
      // The type is unsigned on the wire: -1 reads as its 32-bit pattern.
      {"negative", minus_one, "",
       "handling message error: 6001: parsing message error: invalid rpc_type: 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger logger;
    RecordingHandler handler;
    MessageEndpoint endpoint("T", &logger, {&handler});
    endpoint.InboundMessage(std::string(c.bytes));
    // The valid frame works as a fence: once it is handled, the bad one ahead of it has been dealt
    // with, so its log lines can be read without further waiting and a list of one frame proves
    // that it never reached the handler.
    endpoint.InboundMessage(Frame(2, 6, "after"));
    ASSERT_TRUE(handler.Saw("after"));
    EXPECT_EQ(handler.seen().size(), 1u);
    const std::vector<std::string> checks =
        LoggedMessages(logger, "T::IPC/E", "handleMessageLocked");
    if (*c.check_line == '\0') {
      EXPECT_TRUE(checks.empty());
    } else {
      EXPECT_EQ(checks, std::vector<std::string>{c.check_line});
    }
    // Comparing the whole list also catches a second error line, such as one caused by the valid
    // frame.
    EXPECT_EQ(LoggedMessages(logger, "T::IPC/E", "handlingLoop"),
              std::vector<std::string>{c.loop_line});
  }
}

TEST(MessageEndpointTest, AHandlerThatThrowsCostsOnlyItsFrame) {
  RecordingLogger logger;
  RecordingHandler handler;
  MessageEndpoint endpoint("T", &logger, {&handler});
  endpoint.InboundMessage(Frame(1, 6, "throw"));
  endpoint.InboundMessage(Frame(2, 6, "throw int"));
  endpoint.InboundMessage(Frame(3, 6, "after"));
  ASSERT_TRUE(handler.Saw("after"));
  // Seeing the third frame proves that the handling thread outlived both throws. The thrown int
  // has no text to log, so it gets a fixed one.
  EXPECT_EQ(LoggedMessages(logger, "T::IPC/E", "handlingLoop"),
            (std::vector<std::string>{"handling message error: handler failed",
                                      "handling message error: unknown exception"}));
}

// An endpoint shut down, or made refusing from the start (which starts no
// thread), refuses every frame on the caller's thread and still sends.
class MessageEndpointRefusingTest : public ::testing::TestWithParam<MessageEndpoint::Intake> {};

TEST_P(MessageEndpointRefusingTest, EveryFrameIsRefusedAndSendingStillWorks) {
  RecordingLogger logger;
  RecordingHandler handler;
  // Counted before the endpoint exists, to give the refusing case its baseline.
  const std::size_t threads = testing::ThreadCount();
  MessageEndpoint endpoint("T", &logger, {&handler}, GetParam());
  if (GetParam() == MessageEndpoint::Intake::kRefusing) {
    EXPECT_LE(testing::ThreadCount(), threads) << "a refusing endpoint started a thread";
  } else {
    // Two threads stop the endpoint at once and the call after the branch stops it again, so
    // Shutdown must bear both concurrent and repeated calls. For the refusing endpoint that later
    // call is the first one.
    std::thread other([&] { endpoint.Shutdown(); });
    endpoint.Shutdown();
    other.join();
  }
  endpoint.Shutdown();
  endpoint.InboundMessage(Frame(1, 6, "late"));
  endpoint.InboundMessage(Frame(2, 6, "late answer", 0));
  endpoint.InboundMessage("not a frame");
  EXPECT_TRUE(handler.seen().empty());
  // No waiting is needed: the refusals happened inside the InboundMessage calls above, on this
  // thread.
  const std::vector<Seen> refused = handler.refused();
  ASSERT_EQ(refused.size(), 2u) << "a frame that fails its checks is refused by nobody";
  EXPECT_EQ(refused[0].payload, "late");
  // A reply to frame 0 must arrive as 0, not as an unset value.
  EXPECT_EQ(refused[1].response_to, 0u);
  EXPECT_TRUE(endpoint.Idle());
  // The received frames carried 1 and 2, but the outgoing count is separate and still starts at 0;
  // the answer below then gets 1.
  EXPECT_EQ(endpoint.ReserveSeqno(), 0u);
  endpoint.EnqueueOutboundMessage(RpcType::LoadUser, 4, Payload("answer"), std::nullopt);
  EXPECT_EQ(Parsed(endpoint.PopMessageToSend()).header().seqno(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ShutDownOrMadeRefusing, MessageEndpointRefusingTest,
                         ::testing::Values(MessageEndpoint::Intake::kHandling,
                                           MessageEndpoint::Intake::kRefusing),
                         [](const auto& info) {
                           // The text becomes part of the test's name, where gtest takes only
                           // letters, digits and underscores and needs each name to be unique.
                           return std::string(info.param == MessageEndpoint::Intake::kRefusing
                                                  ? "MadeRefusing"
                                                  : "AfterShutdown");
                         });

// Frames handed in just before the stop, while the handling thread may not
// have taken them yet: each is handled or refused, none dropped.
TEST(MessageEndpointTest, EveryFrameHandedInBeforeTheStopIsHandledOrRefused) {
  RecordingLogger logger;
  RecordingHandler handler;
  constexpr std::size_t kFrames = 50;
  {
    // The inner scope destroys the endpoint before the lists are counted, so nothing can still be
    // added to them.
    MessageEndpoint endpoint("T", &logger, {&handler});
    for (uint64_t i = 0; i < kFrames; ++i) endpoint.InboundMessage(Frame(i, 6, "f"));
    endpoint.Shutdown();
  }
  // Only the sum is fixed. How the 50 frames split between the two lists depends on how far the
  // thread got before the stop.
  EXPECT_EQ(handler.seen().size() + handler.refused().size(), kFrames);
}

}  // namespace
}  // namespace jexobase
