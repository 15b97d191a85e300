/*
 * Answers the host's queries about an opened message, which the host names by a numeric session id
 * standing for a PieceDecrypter kept in sessions_. makeDecrypterSession stores a decrypter and
 * hands out its id, the queries find it again through getDecrypter, and CloseDecrypterSession
 * gives it back. The queries run on the calling thread and return their answer directly.
 * getDecrypter reports an unknown id by throwing, so its callers here wrap it and turn the
 * exception into an error result.
 */
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/log_level.h"
#include "core/run_with_catch.h"
#include "core/trace_logger.h"
#include "email/jxmail.h"
#include "email/piece_decrypter.h"
#include "keymaterial/email/email_names.h"
#include "runtime/library_uninitialized_error.h"

namespace jexobase::jxmail {
namespace {

// Goes beside the general code 1, so a failed session lookup can be told from other exceptions
// that carry that code.
constexpr auto kInvalidSessionId = static_cast<InternalErrorExtendedCode>(125);

}  // namespace

// Ownership moves into sessions_, and the id is all the caller has left to reach the decrypter
// with.
Jxmail::DecrypterSessionID Jxmail::makeDecrypterSession(std::unique_ptr<PieceDecrypter> decrypter) {
  return sessions_->Add(std::move(decrypter));
}

// Hands out a shared pointer rather than a reference, so a decrypter in use stays alive even if
// its session is closed meanwhile on another thread.
std::shared_ptr<PieceDecrypter const> Jxmail::getDecrypter(DecrypterSessionID session_id) const {
  std::shared_ptr<PieceDecrypter const> found = sessions_->Find(session_id);
  if (!found) {
    // For id 7 the message reads "getDecrypter: Invalid DecrypterSessionID: 7".
    throw ClientException(
        1, std::string(__func__) + ": Invalid DecrypterSessionID: " + std::to_string(session_id),
        kInvalidSessionId);
  }
  return found;
}

ErrorOrResult<std::uint64_t> Jxmail::Size(std::uint64_t session_id) const {
  // Taken before the readiness flags are read and held until the return, so the whole query falls
  // inside it.
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  const auto ctx = Context::NewAnyThreadContext(Context::JB_JXMAIL);
  const TraceLogger trace(ctx, "", this, __func__, __LINE__);
  // The lookup belongs inside the lambda: made outside, the exception for a bad id would leave
  // this method instead of becoming its result.
  return runWithCatch<std::uint64_t>(
      __func__, [&] { return static_cast<std::uint64_t>(getDecrypter(session_id)->Size()); });
}

ErrorOrResult<EmailVerification> Jxmail::VerificationStatus(std::uint64_t session_id) const {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  const auto ctx = Context::NewAnyThreadContext(Context::JB_JXMAIL);
  const TraceLogger trace(ctx, "", this, __func__, __LINE__);
  const std::string head = "sessionId: " + std::to_string(session_id);
  // The catch is written out here, unlike in the other queries, so that success and failure can
  // both be logged with the session id.
  try {
    EmailVerification verification = getDecrypter(session_id)->VerificationStatus();
    Log(ctx, nullptr, __func__, __LINE__, head + "; result: " + to_string(verification),
        LogLevel_Info);
    return verification;
  } catch (...) {
    // Every failure, standard or not, becomes the answer: a query never
    // throws into the host.
    Log(ctx, nullptr, __func__, __LINE__,
        head + "; err: " + GetExceptionMessage(std::current_exception()), LogLevel_Info);
    return ExceptionToErrorDesc(__func__, std::current_exception());
  }
}

ErrorOrResult<std::vector<ManifestEntry>> Jxmail::GetManifestEntries(
    std::uint64_t session_id) const {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  const auto ctx = Context::NewAnyThreadContext(Context::JB_JXMAIL);
  const TraceLogger trace(ctx, "", this, __func__, __LINE__);
  // The lambda's deduced return type is a value, so the entries do not refer into a decrypter that
  // may be released.
  return runWithCatch<std::vector<ManifestEntry>>(
      __func__, [&] { return getDecrypter(session_id)->GetManifestEntries(); });
}

ErrorOrResult<std::string> Jxmail::DecryptAndVerifyByIndex(std::uint64_t session_id, int index,
                                                           std::string const& ciphertext) const {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  const auto ctx = Context::NewAnyThreadContext(Context::JB_JXMAIL);
  const TraceLogger trace(ctx, "", this, __func__, __LINE__);
  // The range of the index is left to the decrypter; whatever it throws for a bad one comes back
  // as an error result.
  return runWithCatch<std::string>(__func__, [&] {
    return getDecrypter(session_id)->DecryptAndVerifyByIndex(index, ciphertext);
  });
}

ErrorOrResult<std::string> Jxmail::DecryptAndVerifyByHash(
    std::uint64_t session_id, std::array<std::uint8_t, 32> const& ciphertext_hash,
    std::string const& ciphertext) const {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  const auto ctx = Context::NewAnyThreadContext(Context::JB_JXMAIL);
  const TraceLogger trace(ctx, "", this, __func__, __LINE__);
  // The piece is chosen by the hash the host passes in, not by position. Its length needs no
  // check, since the array type fixes it at 32 bytes.
  return runWithCatch<std::string>(__func__, [&] {
    return getDecrypter(session_id)->DecryptAndVerifyByHash(ciphertext_hash, ciphertext);
  });
}

void Jxmail::CloseDecrypterSession(std::uint64_t session_id) {
  const EntryCall call(lifecycle());
  // A close is the host giving the session back, whatever state the object
  // is in: sessions outlive an Uninit, so one closed while the object is
  // down would otherwise keep its piece keys and answer again after the next
  // sign-in.
  sessions_->Close(session_id);
}

}  // namespace jexobase::jxmail
