#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "api/user_id.h"
#include "core/async_value_timeout_error.h"
#include "core/base64_decode_exception.h"
#include "core/chain_type.h"
#include "core/client_exception.h"
#include "core/compression_exception.h"
#include "core/context_canceled_exception.h"
#include "core/elapsed_time_exception.h"
#include "core/exception_to_error_desc.h"
#include "core/heartbeat_exception.h"
#include "core/http_response_exception.h"
#include "core/internal_error.h"
#include "core/jexo_app_manager_shutdown_exception.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "core/json_get_value_exception.h"
#include "core/json_parse_exception.h"
#include "core/not_implemented_in_dummy_exception.h"
#include "core/old_device_key_exception.h"
#include "core/own_copy.h"
#include "core/proto_message_version_exception.h"
#include "core/protobuf_missing_field_exception.h"
#include "core/protobuf_parse_exception.h"
#include "core/protobuf_serialize_exception.h"
#include "core/secret_key_seed_not_found_exception.h"
#include "core/set_meeting_value_exception.h"
#include "core/sigchain_server_error.h"
#include "core/unsupported_sigchain_error.h"
#include "util/unknown_user_error.h"
#include "util/user_has_no_sigchain.h"

namespace jexobase {
namespace {

using std::chrono::nanoseconds;

struct ExceptionCase {
  const char* name;
  std::function<void()> raise;
  int code;
  int ext_code;
  int exception_type;
  std::string message;
};

std::vector<ExceptionCase> Cases() {
  const auto reason = static_cast<HeartbeatFailureServerReason>(20);
  return {
      {"ClientException", [] { throw ClientException(2002, "bad call", EXT_CODE_NONE); }, 2002, 0,
       2, "bad call"},
      {"ClientExceptionExtCode",
       [] { throw ClientException(1, "x", static_cast<InternalErrorExtendedCode>(71)); }, 1, 71, 2,
       "x"},
      {"ProtoMessageVersion0", [] { throw ProtoMessageVersionException(0); }, 1, 1, 3,
       "Received an empty message with no version"},
      {"ProtoMessageVersion2", [] { throw ProtoMessageVersionException(2); }, 1, 1, 3,
       "Received a message with an unknown version: 2"},
      {"ProtoMessageVersion255", [] { throw ProtoMessageVersionException(255); }, 1, 1, 3,
       "Received a message with an unknown version: 255"},
      {"ProtobufParse", [] { throw ProtobufParseException(); }, 6001, 2, 3,
       "parsing message error"},
      {"ProtobufParseDetail",
       [] { throw ProtobufParseException("client.SavedEphemeralDeviceKeys"); }, 6001, 2, 3,
       "parsing message error: client.SavedEphemeralDeviceKeys"},
      {"ProtobufSerialize", [] { throw ProtobufSerializeException(); }, 1, 36, 3,
       "serialize message error"},
      {"ProtobufSerializeDetail", [] { throw ProtobufSerializeException("too big"); }, 1, 36, 3,
       "serialize message error: too big"},
      {"ProtobufMissingField", [] { throw ProtobufMissingFieldException(); }, 6002, 3, 3,
       "some field(s) in protobuf message are empty"},
      {"ProtobufMissingFieldNamed", [] { throw ProtobufMissingFieldException("uid"); }, 6002, 3, 3,
       "uid is empty"},
      {"Base64Decode", [] { throw Base64DecodeException("unexpected padding found"); }, 1, 4, 3,
       "base 64 decode error: unexpected padding found"},
      {"HTTPResponse3",
       [] { throw HTTPResponseException(404, static_cast<RaradiverErrorCode>(7), "not here"); },
       5001, 33, 1, "http bad response code: 404 | not here"},
      {"HTTPResponse4",
       [] {
         throw HTTPResponseException(8005, 200, static_cast<RaradiverErrorCode>(56), "body text");
       },
       8005, 33, 1, "body text"},
      {"JSONParse", [] { throw JSONParseException("unexpected end"); }, 1, 5, 3,
       "JSON parse error: unexpected end"},
      {"JSONGetValue", [] { throw JSONGetValueException("missing key"); }, 2, 6, 3,
       "JSON error: missing key"},
      {"Heartbeat", [reason] { throw HeartbeatException("no heartbeat", reason); }, 7001, 7, 3,
       "HeartbeatException: no heartbeat"},
      {"SecretKeySeedNotFound0", [] { throw SecretKeySeedNotFoundException(0); }, 2, 8, 3,
       "no secret key seed available"},
      {"SecretKeySeedNotFound256", [] { throw SecretKeySeedNotFoundException(256); }, 2, 8, 3,
       "secret key seed not found: gen=256"},
      {"ElapsedTime",
       [] {
         throw ElapsedTimeException(nanoseconds(2500000), nanoseconds(1), nanoseconds(1000000));
       },
       1, 9, 3,
       "monotonic duration diff is larger than max_elapsed_time_diff (1.000000ms). "
       "remote_elapsed_duration=2.500000ms; perceived_elapsed_duration=0.000001ms"},
      {"ElapsedTimeNegative",
       [] { throw ElapsedTimeException(nanoseconds(-1500000), nanoseconds(0), nanoseconds(0)); }, 1,
       9, 3,
       "monotonic duration diff is larger than max_elapsed_time_diff (0.000000ms). "
       "remote_elapsed_duration=-1.500000ms; perceived_elapsed_duration=0.000000ms"},
      {"MeetingShutdown", [] { throw JexoAppMeetingShutdownException("SetMeetingValue"); }, 1, 10,
       3, "SetMeetingValue aborted because the meeting has been shutdown"},
      {"ManagerShutdown", [] { throw JexoAppManagerShutdownException("PushTask"); }, 1, 145, 3,
       "PushTask aborted because the manager has been shutdown"},
      {"Compression", [] { throw CompressionException("inflate failed"); }, 2, 12, 3,
       "CompressionException: inflate failed"},
      {"SetMeetingValue", [] { throw SetMeetingValueException(); }, 1, 13, 3,
       "failed to SetMeetingValue"},
      {"NotImplementedInDummy", [] { throw NotImplementedInDummyException("Join"); }, 1, 14, 3,
       "Join not implemented in dummy"},
      {"OldDeviceKey", [] { throw OldDeviceKeyException(); }, 2, 15, 3, "OldDeviceKeyException"},
      {"ContextCanceled", [] { throw ContextCanceledException(); }, 3, 16, 3, "context canceled"},
      {"SigchainServer18",
       [] { throw SigchainServerError(static_cast<RaradiverErrorCode>(18), "bad link"); }, 1, 19, 8,
       "bad link"},
      {"SigchainServer27",
       [] { throw SigchainServerError(static_cast<RaradiverErrorCode>(27), "busy"); }, 2, 19, 8,
       "busy"},
      {"SigchainServer35Typed",
       [] {
         throw SigchainServerError(static_cast<RaradiverErrorCode>(35), "m",
                                   EXCEPTION_TYPE_USER_LOAD);
       },
       2, 19, 7, "m"},
      {"UserHasNoSigchainUid", [] { throw UserHasNoSigchain(UserID("u123")); }, 2, 19, 10,
       "user has no sigchain, uid: u123"},
      {"UserHasNoSigchainEmail", [] { throw UserHasNoSigchain(std::string("a@b.example")); }, 2, 19,
       10, "user has no sigchain, email address: a@b.example"},
      {"UnknownUser", [] { throw UnknownUserError(UserID("u9"), 3); }, 1006, 20, 3,
       "unknown user when fetching global context: u9 gctxs_.size()=3"},
      {"AsyncValueTimeout", [] { throw AsyncValueTimeoutError(); }, 1, 132, 3,
       "AsyncValue did not resolve before timeout"},
      {"UnsupportedSigchain", [] { throw UnsupportedSigchainError(33, ChainType::GROUP); }, 20004,
       0, 3, "unsupported link type 33 on chain type GROUP"},
      {"UnsupportedSigchainUnknownChain",
       [] { throw UnsupportedSigchainError(-2, static_cast<ChainType>(99)); }, 20004, 0, 3,
       "unsupported link type -2 on chain type <Invalid ChainType value: 99>"},
  };
}

// The object `error` holds; it stays alive while `error` does.
const InternalError& Caught(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const InternalError& e) {
    return e;
  }
}

class ExceptionFamilyTest : public testing::TestWithParam<ExceptionCase> {};

TEST_P(ExceptionFamilyTest, CodesMessageAndConversions) {
  const ExceptionCase& c = GetParam();
  std::exception_ptr eptr;
  try {
    c.raise();
    FAIL() << "nothing thrown";
  } catch (const InternalError& e) {
    eptr = std::current_exception();
    EXPECT_EQ(e.get_error_code(), c.code);
    EXPECT_EQ(e.get_ext_code(), c.ext_code);
    ASSERT_NE(e.get_info(), nullptr);
    EXPECT_EQ(e.get_info()->get_exception_type(), c.exception_type);
    EXPECT_EQ(e.get_error_msg(), c.message);
    EXPECT_EQ(std::string(e.what()), std::to_string(c.code) + ": " + c.message);

    const ErrorDesc desc = e.ToErrorDesc();
    EXPECT_EQ(desc.get_error_code(), c.code);
    EXPECT_EQ(desc.get_error_msg(), c.message);
    EXPECT_EQ(desc.get_exception_info(), e.get_info()) << "info must be shared, not copied";
  }
  ASSERT_TRUE(eptr);

  const ErrorDesc converted = ExceptionToErrorDesc("Join", eptr);
  EXPECT_EQ(converted.get_error_code(), c.code);
  EXPECT_EQ(converted.get_error_msg(), "internal error during Join: " + c.message);
  ASSERT_NE(converted.get_exception_info(), nullptr);
  EXPECT_EQ(converted.get_exception_info()->get_exception_type(), c.exception_type);
  EXPECT_EQ(GetExceptionMessage(eptr), std::to_string(c.code) + ": " + c.message);

  // Its own copy is another object of the same class, with the same text,
  // sharing the info.
  const std::exception_ptr copy = OwnCopyOf(eptr);
  ASSERT_NE(copy, eptr) << "handed over as the same object";
  const InternalError& original = Caught(eptr);
  const InternalError& copied = Caught(copy);
  EXPECT_NE(&copied, &original);
  EXPECT_EQ(typeid(copied), typeid(original));
  EXPECT_STREQ(copied.what(), original.what());
  EXPECT_NE(static_cast<const void*>(copied.what()), static_cast<const void*>(original.what()))
      << "the text is shared";
  EXPECT_EQ(copied.get_error_msg(), original.get_error_msg());
  EXPECT_EQ(copied.get_info(), original.get_info());
}

INSTANTIATE_TEST_SUITE_P(AllClasses, ExceptionFamilyTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ExceptionCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(InternalErrorTest, ConstructorsChooseTheInfo) {
  const InternalError plain(1, "m", static_cast<InternalErrorExtendedCode>(52));
  EXPECT_EQ(plain.get_info()->get_exception_type(), EXCEPTION_TYPE_INTERNAL);
  EXPECT_EQ(plain.get_ext_code(), 52);

  const InternalError typed(9001, "db", static_cast<InternalErrorExtendedCode>(35),
                            EXCEPTION_TYPE_KEY_ACCESS);
  EXPECT_EQ(typed.get_info()->get_exception_type(), EXCEPTION_TYPE_KEY_ACCESS);
  EXPECT_EQ(typed.get_ext_code(), 35);

  auto info = std::make_shared<InternalErrorExceptionInfo>(
      EXCEPTION_TYPE_ENTITY_DOES_NOT_EXIST, static_cast<InternalErrorExtendedCode>(7));
  const InternalError shared(4, "gone", info);
  EXPECT_EQ(shared.get_info(), info);
  EXPECT_EQ(shared.get_ext_code(), 7);
  EXPECT_EQ(shared.ToErrorDesc().get_exception_info(), info);
}

TEST(InternalErrorTest, NullInfoIsReplacedSoInfoIsNeverNull) {
  const InternalError e(5, "m", std::shared_ptr<InternalErrorExceptionInfo>());
  ASSERT_NE(e.get_info(), nullptr);
  EXPECT_EQ(e.get_info()->get_exception_type(), EXCEPTION_TYPE_INTERNAL);
  EXPECT_EQ(e.get_ext_code(), 0);
}

TEST(InternalErrorTest, SettersDoNotChangeWhat) {
  InternalError e(2, "boom", EXT_CODE_NONE);
  e.set_error_code(7);
  e.set_error_msg("other");
  EXPECT_EQ(e.get_error_code(), 7);
  EXPECT_EQ(e.get_error_msg(), "other");
  EXPECT_STREQ(e.what(), "2: boom");
  EXPECT_EQ(e.ToErrorDesc().get_error_msg(), "other");
}

TEST(InternalErrorTest, CopiesShareTheInfo) {
  const ContextCanceledException original;
  const ContextCanceledException copy =
      original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.get_info(), original.get_info());
  EXPECT_STREQ(copy.what(), "3: context canceled");
}

TEST(HTTPResponseExceptionTest, KeepsStatusApiCodeAndBody) {
  const HTTPResponseException e(503, static_cast<RaradiverErrorCode>(27), "later");
  EXPECT_EQ(e.get_http_status(), 503);
  EXPECT_EQ(e.get_api_code(), 27);
  EXPECT_EQ(e.get_body(), "later");
  auto info =
      std::dynamic_pointer_cast<HTTPResponseExceptionInfo>(e.ToErrorDesc().get_exception_info());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->get_http_status(), 503);
  EXPECT_EQ(info->get_api_code(), 27);
  EXPECT_EQ(info->get_body(), "later");
  EXPECT_EQ(info->get_ext_code(), EXT_CODE_HTTP_RESPONSE);
}

TEST(SigchainServerErrorTest, RetryableExactlyFor27And35) {
  for (int api : {18, 19, 26, 28, 41, 58, 0, 34, 36}) {
    const SigchainServerError e(static_cast<RaradiverErrorCode>(api), "m");
    EXPECT_EQ(e.get_error_code(), 1) << api;
    EXPECT_FALSE(e.IsRetryable()) << api;
    EXPECT_EQ(e.get_api_code(), api);
  }
  for (int api : {27, 35}) {
    const SigchainServerError e(static_cast<RaradiverErrorCode>(api), "m");
    EXPECT_EQ(e.get_error_code(), 2) << api;
    EXPECT_TRUE(e.IsRetryable()) << api;
  }
}

TEST(SigchainServerErrorTest, UserHasNoSigchainIsASigchainServerErrorWithApiCode35) {
  try {
    throw UserHasNoSigchain(UserID("u1"));
  } catch (const SigchainServerError& e) {
    EXPECT_EQ(e.get_api_code(), 35);
    EXPECT_TRUE(e.IsRetryable());
    auto info = std::dynamic_pointer_cast<SigchainServerErrorInfo>(e.get_info());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->get_exception_type(), EXCEPTION_TYPE_USER_HAS_NO_SIGCHAIN);
    EXPECT_EQ(info->get_api_code(), 35);
  }
}

TEST(KeptDataTest, ExceptionsKeepTheirExtraData) {
  const HeartbeatException hb("x", static_cast<HeartbeatFailureServerReason>(21));
  EXPECT_EQ(hb.get_reason(), 21);

  const ElapsedTimeException et(nanoseconds(5), nanoseconds(6), nanoseconds(7));
  EXPECT_EQ(et.get_remote_elapsed_duration(), nanoseconds(5));
  EXPECT_EQ(et.get_perceived_elapsed_duration(), nanoseconds(6));
  EXPECT_EQ(et.get_max_elapsed_time_diff(), nanoseconds(7));

  EXPECT_EQ(ProtoMessageVersionException(2).get_version(), 2);
}

}  // namespace
}  // namespace jexobase
