// Errors turned into the records that cross between library instances, and
// the exceptions rebuilt from those records on the far side.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/rpc.pb.h"
#include "core/cannot_load_user_exception.h"
#include "core/client_exception.h"
#include "core/http_response_exception.h"
#include "core/internal_entity_does_not_exist.h"
#include "core/internal_error.h"
#include "core/invalid_load_user_arg_exception.h"
#include "core/sigchain_server_error.h"
#include "ipc/rebuilt_exceptions.h"
#include "ipc/rpc_error_export.h"
#include "ipc/rpc_error_import.h"
#include "support/holds_exception.h"
#include "transport/curl_error.h"
#include "util/user_has_no_sigchain.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase {
namespace {

using testing_util::HoldsException;

// The record as the peer receives it: serialised and parsed again.
client::RPCError OverTheWire(const client::RPCError& record) {
  // Parsing into a fresh message means that whatever was not serialised is lost here, as it would
  // be for the peer.
  client::RPCError received;
  EXPECT_TRUE(received.ParseFromString(record.SerializeAsString()));
  return received;
}

// Sets the type, text and code only; a test that needs an extended code or key data adds it to the
// result.
client::RPCError Record(int type, const std::string& message, int code = 0) {
  client::RPCError record;
  record.set_exception_type(type);
  record.set_error_msg(message);
  record.set_error_code(code);
  return record;
}

// Returns a copy of the held exception if it is an E or derives from E; a derived one is cut down
// to its E part. A match here therefore does not prove the exact class, which is why some tests
// also ask HoldsException.
template <typename E>
E Rethrown(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  // Reached when the exception was of another class. There is no E to return, so the failure is
  // recorded and a throw ends the test.
  ADD_FAILURE() << "not rebuilt as the expected class";
  throw std::logic_error("wrong class");
}

// The whole crossing in one step: exception to record, record to bytes and back, then record to
// exception.
std::exception_ptr RoundTrip(const std::exception_ptr& error) {
  return ipc_exim::RPCErrorToException(OverTheWire(ipc_exim::ExceptionToRPCError(error)));
}

// A record as the peer might send it, and what the rebuilt error must report. The two differ on
// purpose: the "cannot load" record holds code 5 and text "gone", but the error has code 1 and
// "failed to load user: gone".
struct LibraryErrorCase {
  const char* name;
  client::RPCError record;
  std::function<bool(const std::exception_ptr&)> is_class;
  int code;
  std::string message;
  int ext_code;
  ExceptionType type;
};

TEST(RpcErrorTest, EachLibraryTypeIsRebuiltAsItsClass) {
  // Only the client and internal rows get their own code back. The curl row sends 9 and yields
  // 5001, and the rows that send 5 yield their class's fixed code, so a 5 showing through would
  // fail.
  const std::vector<LibraryErrorCase> cases = {
      {"curl", Record(0, "timeout", 9), HoldsException<CurlError>, 5001, "curl error: timeout", 0,
       EXCEPTION_TYPE_INTERNAL},
      {"client", Record(2, "bad link", 20004), HoldsException<ClientException>, 20004, "bad link",
       117, EXCEPTION_TYPE_CLIENT},
      {"internal", Record(3, "inner", 7001), HoldsException<InternalError>, 7001, "inner", 117,
       EXCEPTION_TYPE_INTERNAL},
      {"cannot load", Record(7, "gone", 5), HoldsException<CannotLoadUserException>, 1,
       "failed to load user: gone", 38, EXCEPTION_TYPE_USER_LOAD},
      // The peer's message is complete; the rebuild adds nothing to it.
      {"no sigchain", Record(10, "user has no sigchain, uid: u1", 5),
       HoldsException<UserHasNoSigchain>, 2, "user has no sigchain, uid: u1", 19,
       EXCEPTION_TYPE_USER_HAS_NO_SIGCHAIN},
      {"invalid arg", Record(11, "empty uid", 5), HoldsException<InvalidLoadUserArgException>, 1,
       "invalid load user argument: empty uid", 129, EXCEPTION_TYPE_INVALID_LOAD_USER_ARG},
      {"no entity", Record(12, "x@y.z", 5), HoldsException<InternalEntityDoesNotExist>, 10001,
       "no internal entity exists for: x@y.z", 26, EXCEPTION_TYPE_ENTITY_DOES_NOT_EXIST},
  };
  for (const LibraryErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    client::RPCError record = c.record;
    // The extended code travels but is never read back.
    record.set_ext_code(45);
    const std::exception_ptr rebuilt = ipc_exim::RPCErrorToException(OverTheWire(record));
    EXPECT_TRUE(c.is_class(rebuilt));
    // The library classes are all caught through their base here, which lets one set of checks
    // serve each row; the line above has already settled the class.
    const auto error = Rethrown<InternalError>(rebuilt);
    EXPECT_EQ(error.get_error_code(), c.code);
    EXPECT_EQ(error.get_error_msg(), c.message);
    EXPECT_EQ(error.get_ext_code(), c.ext_code);
    EXPECT_EQ(error.get_info()->get_exception_type(), c.type);
  }
}

TEST(RpcErrorTest, LibraryErrorsKeepCodeMessageAndDataAcrossTheWire) {
  // The extended code 45 goes out in the record, but the rebuilt exception reports 117, the same
  // value as the client row of the table above.
  const client::RPCError client_record = ipc_exim::ExceptionToRPCError(std::make_exception_ptr(
      ClientException(20004, "bad link", static_cast<InternalErrorExtendedCode>(45))));
  EXPECT_EQ(client_record.exception_type(), 2);
  EXPECT_EQ(client_record.ext_code(), 45);
  const auto client = Rethrown<ClientException>(ipc_exim::RPCErrorToException(client_record));
  EXPECT_EQ(client.get_error_code(), 20004);
  EXPECT_EQ(client.get_error_msg(), "bad link");
  EXPECT_EQ(client.get_ext_code(), 117);

  const client::RPCError http_record = ipc_exim::ExceptionToRPCError(std::make_exception_ptr(
      HTTPResponseException(404, static_cast<RaradiverErrorCode>(12), "no such chain")));
  EXPECT_EQ(http_record.http_status(), 404);
  EXPECT_EQ(http_record.api_code(), 12);
  EXPECT_EQ(http_record.http_body(), "no such chain");
  // The HTTP error fills its own status, API code and body fields, and the extended code is left
  // unset rather than sent as 0.
  EXPECT_FALSE(http_record.has_ext_code());
  const auto http = Rethrown<HTTPResponseException>(RoundTrip(std::make_exception_ptr(
      HTTPResponseException(404, static_cast<RaradiverErrorCode>(12), "no such chain"))));
  // A curl error has code 5001 as well, so the code alone does not tell the two apart; the class
  // and the exception type do.
  EXPECT_EQ(http.get_error_code(), 5001);
  EXPECT_EQ(http.get_http_status(), 404);
  EXPECT_EQ(http.get_api_code(), 12);
  EXPECT_EQ(http.get_body(), "no such chain");
  EXPECT_EQ(http.get_info()->get_exception_type(), EXCEPTION_TYPE_HTTP_RESPONSE);

  const auto sigchain = Rethrown<SigchainServerError>(RoundTrip(
      std::make_exception_ptr(SigchainServerError(static_cast<RaradiverErrorCode>(27), "retry"))));
  EXPECT_EQ(sigchain.get_api_code(), 27);
  EXPECT_TRUE(sigchain.IsRetryable());
  EXPECT_EQ(sigchain.get_error_msg(), "retry");
  EXPECT_EQ(sigchain.get_info()->get_exception_type(), EXCEPTION_TYPE_SIGCHAIN_SERVER);

  // A transport failure is an internal error by its info, so it comes back
  // as one, with its code.
  const std::exception_ptr curl_again = RoundTrip(std::make_exception_ptr(CurlError("dns")));
  // Coming back as a plain internal error keeps the text right: "dns" already became "curl error:
  // dns" when it was first built, and a rebuild as CurlError would put the prefix in front again.
  EXPECT_FALSE(HoldsException<CurlError>(curl_again));
  const auto curl = Rethrown<InternalError>(curl_again);
  EXPECT_EQ(curl.get_error_code(), 5001);
  EXPECT_EQ(curl.get_error_msg(), "curl error: dns");
  EXPECT_EQ(curl.get_ext_code(), 117);
}

TEST(RpcErrorTest, ErrorsOutsideTheLibraryKeepOnlyTheirText) {
  const std::exception_ptr runtime = RoundTrip(std::make_exception_ptr(std::runtime_error("std")));
  // Asked separately because the catch in Rethrown would also accept a class derived from
  // std::runtime_error.
  EXPECT_FALSE(HoldsException<ipc_exim::UntypedException>(runtime));
  EXPECT_STREQ(Rethrown<std::runtime_error>(runtime).what(), "std");

  // std::runtime_error has a record type of its own, but std::logic_error does not come back as
  // itself: its text survives in an UntypedException.
  const auto logic = Rethrown<ipc_exim::UntypedException>(
      RoundTrip(std::make_exception_ptr(std::logic_error("logic"))));
  EXPECT_STREQ(logic.what(), "logic");

  // With a null info there is no exception type to go by, so the text is kept and the code 1 plays
  // no part in the result.
  const auto untyped = Rethrown<ipc_exim::UntypedException>(ipc_exim::RPCErrorToException(
      ipc_exim::ErrorDescToRPCError(ErrorDesc(1, "plain", std::shared_ptr<ExceptionInfo>()))));
  EXPECT_STREQ(untyped.what(), "plain");

  // A thrown int leaves only its type behind.
  const client::RPCError thrown_int = ipc_exim::ExceptionToRPCError(std::make_exception_ptr(7));
  // Comparing the full bytes shows that no message, code or other field was set along with the
  // type.
  EXPECT_EQ(thrown_int.SerializeAsString(), std::string("\x08\x06", 2));
  // Type 6 stays unknown even with a text beside it. 13 lies just past 12, the highest type
  // rebuilt in the table above, and -2 lies below them all; neither may be taken for a known
  // class.
  for (const client::RPCError& record :
       {thrown_int, Record(6, "x"), Record(13, "x"), Record(-2, "x")}) {
    SCOPED_TRACE(record.exception_type());
    EXPECT_THROW(std::rethrow_exception(ipc_exim::RPCErrorToException(record)),
                 ipc_exim::UnknownException);
  }
}

// The bytes from index 2 on run 14, 21, 28 and so forth up to 231 at index 33, without wrapping or
// repeating, so a shifted, swapped or cut key cannot compare equal.
jexobox::encryption::asymmetric::PublicKey TestKey() {
  jexobox::encryption::asymmetric::PublicKey key{};
  key[0] = 1;
  key[1] = 3;
  for (size_t i = 2; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
  return key;
}

// Each number has its own base, so two members swapped on the way would show: for n = 1 the seqno
// is 11, the name version 21 and the four times 1001, 2001, 3001 and 4001. The flags are
// opposites, and only device 1 is unreviewed.
BasicUserDeviceInfo Approver(int n) {
  BasicUserDeviceInfo device;
  device.device_id = JBDeviceID(std::string(16, static_cast<char>('a' + n)));
  device.seqno = 10 + n;
  device.name = "device " + std::to_string(n);
  device.type = n % 2 ? DeviceType::PHONE : DeviceType::DESKTOP;
  device.name_version = 20 + n;
  device.added_at = 1000 + n;
  device.rotated_at = 2000 + n;
  device.revoked_at = 3000 + n;
  device.approver_added_at = 4000 + n;
  device.chain_flag = n != 1;
  device.unreviewed = n == 1;
  return device;
}

// Compares member by member without stopping, so a failure names each member that differs.
void ExpectSameDevice(const BasicUserDeviceInfo& got, const BasicUserDeviceInfo& want) {
  EXPECT_EQ(got.device_id, want.device_id);
  EXPECT_EQ(got.seqno, want.seqno);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.name_version, want.name_version);
  EXPECT_EQ(got.added_at, want.added_at);
  EXPECT_EQ(got.rotated_at, want.rotated_at);
  EXPECT_EQ(got.revoked_at, want.revoked_at);
  EXPECT_EQ(got.approver_added_at, want.approver_added_at);
  EXPECT_EQ(got.chain_flag, want.chain_flag);
  EXPECT_EQ(got.unreviewed, want.unreviewed);
}

TEST(RpcErrorTest, KeyAccessErrorKeepsKeyAndApproversInOrder) {
  const std::vector<BasicUserDeviceInfo> approvers = {Approver(0), Approver(1), Approver(2)};
  const KeyAccessError original(4, TestKey(), 50001, "needs approval", approvers);
  const client::RPCError record =
      OverTheWire(ipc_exim::ExceptionToRPCError(std::make_exception_ptr(original)));
  EXPECT_EQ(record.exception_type(), 9);
  // Each member in its own field; the rotated time travels last.
  const auto& second = record.key_access_error().approvers(1);
  EXPECT_EQ(second.revoked_at(), 3001u);
  EXPECT_EQ(second.approved_at(), 4001u);
  EXPECT_EQ(second.rotated_at(), 2001u);
  EXPECT_TRUE(second.undismissed());

  const auto rebuilt = Rethrown<KeyAccessError>(ipc_exim::RPCErrorToException(record));
  EXPECT_EQ(rebuilt.get_error_code(), 50001);
  EXPECT_EQ(rebuilt.get_error_msg(), "needs approval");
  EXPECT_EQ(rebuilt.get_key_generation(), 4u);
  EXPECT_TRUE(rebuilt.get_public_key() == TestKey());
  const auto got = rebuilt.get_approvers();
  // Must stop the test on a mismatch, since the loop indexes both lists by the size of one.
  ASSERT_EQ(got.size(), approvers.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameDevice(got[i], approvers[i]);
  }
}

TEST(RpcErrorTest, KeyAccessRecordWithoutA34ByteKeyStandsForTheSizeCheck) {
  client::RPCError short_key = Record(9, "needs approval", 50001);
  // One byte short of a key. The second record has no key data at all, so its key reads as empty;
  // both must end in the same size error instead of a KeyAccessError with a made-up key.
  short_key.mutable_key_access_error()->set_public_key(std::string(33, '\x01'));
  client::RPCError no_data = Record(9, "needs approval", 50001);
  for (const client::RPCError& record : {short_key, no_data}) {
    const auto refused = Rethrown<jexobox::CryptoException>(ipc_exim::RPCErrorToException(record));
    EXPECT_NE(std::string(refused.what()).find("from_string: PublicKey k"), std::string::npos)
        << refused.what();
    // As an ErrorDesc, it is the size check's error too.
    const ErrorDesc desc = ipc_exim::RPCErrorToErrorDesc(record);
    // The record's 50001 is gone: the failed rebuild is what gets described, not the error that
    // was sent.
    EXPECT_EQ(desc.get_error_code(), 1);
    EXPECT_NE(desc.get_error_msg().find("from_string: PublicKey k"), std::string::npos);
  }
}

TEST(RpcErrorTest, ErrorDescOfTheRecordNamesTheRebuild) {
  const ErrorDesc desc = ipc_exim::RPCErrorToErrorDesc(Record(2, "bad link", 20004));
  EXPECT_EQ(desc.get_error_code(), 20004);
  // The text gains a prefix naming the conversion, while the code and exception type come through
  // unchanged. Callers that compare messages must expect the prefix.
  EXPECT_EQ(desc.get_error_msg(), "internal error during RPCErrorToErrorDesc: bad link");
  EXPECT_EQ(desc.get_exception_info()->get_exception_type(), EXCEPTION_TYPE_CLIENT);
}

TEST(RpcErrorTest, ErrorAnswerCarriesTheRecord) {
  const client::RPCMessage answer =
      ipc_exim::ExceptionToRPCMessage(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_TRUE(answer.is_error());
  client::RPCError record;
  // The record sits in the payload as serialised bytes, with is_error set beside it. If it does
  // not parse, the checks below would only read defaults, so the test stops here.
  ASSERT_TRUE(record.ParseFromString(answer.payload()));
  EXPECT_EQ(record.exception_type(), 4);
  EXPECT_EQ(record.error_msg(), "boom");
}

}  // namespace
}  // namespace jexobase
