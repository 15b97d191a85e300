// The decryption calls. Voicemail decryption itself is not built: once the
// object is ready every call answers code 1 "<operation> not implemented",
// exactly once, and none throws.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/entry_call.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "runtime/library_uninitialized_error.h"
#include "voicemail/voicemail.h"
#include "voicemail/voicemail_run_async.h"
#include "voicemail/voicemail_tasks.h"

namespace jexobase::voicemail {
namespace {

ErrorDesc notImplemented(std::string const& operation) {
  return ErrorDesc(1, operation + " not implemented");
}

// The worker step of an asynchronous call.
template <typename R>
std::function<ErrorOrResult<R, ErrorDesc>(std::shared_ptr<Context> const&)> answerNotImplemented(
    std::string const& operation) {
  return [operation](std::shared_ptr<Context> const& /*ctx*/) {
    return ErrorOrResult<R, ErrorDesc>(notImplemented(operation));
  };
}

}  // namespace

void Voicemail::OpenDecryptionSession(std::string const& session_id,
                                      std::string const& /*manifest*/) {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return;
  runAsync<std::nullptr_t, OnOpenDecryptionSessionTask>(
      SessionID{session_id}, __func__, answerNotImplemented<std::nullptr_t>(__func__));
}

void Voicemail::ReadPlaintext(std::string const& session_id, std::string const& call_id,
                              std::uint64_t /*offset*/, std::uint64_t /*length*/) {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return;
  runAsync<ReadPlaintextResult, OnReadPlaintextTask>(
      SessionCallID{session_id, call_id}, __func__,
      answerNotImplemented<ReadPlaintextResult>(__func__));
}

ErrorOrResult<std::nullptr_t> Voicemail::CancelReadPlaintext(std::string const& /*session_id*/,
                                                             std::string const& /*call_id*/) {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  return notImplemented(__func__);
}

ErrorOrResult<std::nullptr_t> Voicemail::OnReadCiphertext(std::string const& /*session_id*/,
                                                          std::string const& /*call_id*/,
                                                          bool /*success*/,
                                                          std::string const& /*ciphertext*/) {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  return notImplemented(__func__);
}

void Voicemail::GetPlaintextLength(std::string const& session_id, std::string const& call_id) {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return;
  runAsync<std::uint64_t, OnGetPlaintextLengthTask>(SessionCallID{session_id, call_id}, __func__,
                                                    answerNotImplemented<std::uint64_t>(__func__));
}

void Voicemail::GetCiphertextRange(std::string const& session_id, std::string const& call_id,
                                   std::uint64_t /*offset*/, std::uint64_t /*length*/) {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return;
  runAsync<GetCiphertextRangeResult, OnGetCiphertextRangeTask>(
      SessionCallID{session_id, call_id}, __func__,
      answerNotImplemented<GetCiphertextRangeResult>(__func__));
}

ErrorOrResult<std::nullptr_t> Voicemail::CloseDecryptionSession(std::string const& /*session_id*/) {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  return notImplemented(__func__);
}

void Voicemail::CanDecrypt(std::string const& call_id, CanDecryptRequest const& /*request*/) {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return;
  runAsync<CanDecryptResponse, OnCanDecryptTask>(
      CallID{call_id}, __func__, answerNotImplemented<CanDecryptResponse>(__func__));
}

}  // namespace jexobase::voicemail
