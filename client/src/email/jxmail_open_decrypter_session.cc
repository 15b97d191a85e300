/*
 * Opens a decrypter session for a received manifest and sends the host its session id. Both public
 * entry points copy their arguments into a worker job and run the same internal opening, but
 * report a need for device approval differently. The opening finds the reader's box, fetches the
 * reader's secrets at that box's key generation, resolves sender and signer if the manifest is
 * signed, and makes the session last. The answer task knows the session table, so an undelivered
 * answer can still close its session.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "core/proto_parse.h"
#include "core/sigchain_server_error.h"
#include "core/trace_logger.h"
#include "email/entity_lookups.h"
#include "email/jxmail.h"
#include "email/jxmail_tasks.h"
#include "email/piece_decrypter.h"
#include "email/validate_manifest.h"
#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/email_names.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/on_async_call_error.h"
#include "runtime/queue_async_call.h"
#include "runtime/task.h"
#include "runtime/worker_thread_pool.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase::jxmail {
namespace {

// The first three are read from a KeyAccessError, the last is thrown here. For example, 50003 for
// the recipient's address leads to a second lookup under the account's own address, while 50001
// goes on to the entry points.
constexpr int kNeedsApproval = 50001;
constexpr int kKeyNotAccessible = 50003;
constexpr int kAnotherUsersAddress = 50004;
constexpr int kNoMatchingBox = 50006;
// The one key-server refusal of the sender's lookup after which the message
// still opens, with the sender's entities unknown.
constexpr RaradiverErrorCode kToleratedSenderRefusal = static_cast<RaradiverErrorCode>(41);

// What the trace of one opening shows. A received manifest may carry seeds,
// so it appears only as its length and hash; the BCC header only as its
// length.
std::string sessionDescription(std::string const& call_id, std::string const& manifest,
                               std::string const& sender_email, std::string const& this_recipient,
                               std::string const& bcc_header, DecryptOptions const& opts) {
  return "call_id: " + call_id + "; sender_email: " + sender_email +
         "; this_recipient: " + this_recipient +
         "; bcc_header.size(): " + std::to_string(bcc_header.size()) +
         "; opts: " + to_string(opts) + "; manifest.size(): " + std::to_string(manifest.size()) +
         "; manifest_sha256: " + hexEncodeUnchecked(crypto_utils::SHA256Str(manifest));
}

// The reader's entity with secrets for the address the message came in
// under; when the account cannot read that address's keys, its own.
EmailEntityWithSecrets readerEntity(IEmailKeyFinder& finder, std::shared_ptr<Context> const& ctx,
                                    NormalizedJxmailAddress const& recipient,
                                    NormalizedJxmailAddress const& own_address) {
  // The fallback lookup stands outside this try, so its own failure, even 50003 again, goes to the
  // caller.
  try {
    return finder.GetEntityWithSecretsFromEmail(ctx, recipient, KeyFindOptions()).first;
  } catch (KeyAccessError const& e) {
    // A code such as 50001 must not reach the fallback: the entry points need it together with its
    // approvers.
    if (e.get_error_code() != kKeyNotAccessible && e.get_error_code() != kAnotherUsersAddress) {
      throw;
    }
  }
  return finder.GetEntityWithSecretsFromEmail(ctx, own_address, KeyFindOptions()).first;
}

}  // namespace

// Tells of a needed device approval in a separate notice under the same call id, where
// OpenDecrypterSessionV2 puts the approvers into the error itself.
void Jxmail::OpenDecrypterSession(std::string const& call_id, std::string const& manifest,
                                  std::string const& sender_email,
                                  std::string const& this_recipient, std::string const& bcc_header,
                                  DecryptOptions const& opts) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, call_id)) return;
  // The strings and options are captured by copy, because the parameters are references that need
  // not outlive this method.
  queueAsyncCall<DecrypterSessionID>(
      GCtx(), pool(), mainThreadCtx(), "OpenDecrypterSession",
      [this, call_id, manifest, sender_email, this_recipient, bcc_header,
       opts](std::shared_ptr<Context> const& ctx) -> ErrorOrResult<DecrypterSessionID, ErrorDesc> {
        TraceLogger const trace(
            ctx,
            sessionDescription(call_id, manifest, sender_email, this_recipient, bcc_header, opts),
            this, "[DEPRECATED]OpenDecrypterSession", __LINE__);
        try {
          return openDecrypterSessionInternal(ctx, manifest, sender_email, this_recipient,
                                              bcc_header, opts);
        } catch (KeyAccessError const& e) {
          // Through the same queue as the answer, so the host hears it first.
          if (e.get_error_code() == kNeedsApproval) {
            GetManager()->PushTask(ctx,
                                   std::make_unique<NeedDeviceApprovalTask>(
                                       call_id, NeedDeviceApprovalResponse{e.get_approvers()}));
          }
          // The notice does not replace the answer: the exception still leaves the lambda, so the
          // opening fails.
          throw;
        }
      },
      [call_id, sessions = std::weak_ptr<DecrypterSessionTable>(sessions_)](
          ErrorOrResult<DecrypterSessionID, ErrorDesc> result) {
        // The table is held weakly, so a waiting answer does not keep it alive; once it is gone,
        // the task makes no claim.
        return std::unique_ptr<Task>(
            std::make_unique<OnOpenDecrypterSessionTask>(call_id, std::move(result), sessions));
      });
}

void Jxmail::OpenDecrypterSessionV2(std::string const& call_id, std::string const& manifest,
                                    std::string const& sender_email,
                                    std::string const& this_recipient,
                                    std::string const& bcc_header, DecryptOptions const& opts) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, call_id)) return;
  using Result = ErrorOrResult<DecrypterSessionID, OnOpenDecrypterSessionV2Error>;
  const auto job = [this, call_id, manifest, sender_email, this_recipient, bcc_header,
                    opts](std::shared_ptr<Context> const& ctx) {
    static const std::string kOperation = "Jxmail::OpenDecrypterSession";
    TraceLogger const trace(
        ctx, sessionDescription(call_id, manifest, sender_email, this_recipient, bcc_header, opts),
        this, "OpenDecrypterSession", __LINE__);
    // The lambda is called on the spot. Both handlers build their error before returning, since
    // std::current_exception yields the exception only while it is being handled.
    Result result = [&]() -> Result {
      try {
        return openDecrypterSessionInternal(ctx, manifest, sender_email, this_recipient, bcc_header,
                                            opts);
      } catch (KeyAccessError const& e) {
        // Approvers are filled in for 50001 alone; 50003, for one, gives an empty list.
        return OnOpenDecrypterSessionV2Error(
            ExceptionToErrorDesc(kOperation, std::current_exception()),
            e.get_error_code() == kNeedsApproval ? e.get_approvers()
                                                 : std::vector<BasicUserDeviceInfo>());
      } catch (...) {
        return OnOpenDecrypterSessionV2Error(
            ExceptionToErrorDesc(kOperation, std::current_exception()), {});
      }
    }();
    // The error has to be read before the push below moves result away.
    if (!result.is_result()) {
      onAsyncCallError(GCtx(), ctx, result.get_error().get_error_code());
    }
    GetManager()->PushTask(
        ctx, std::make_unique<OnOpenDecrypterSessionV2Task>(call_id, std::move(result), sessions_));
  };
  // The future is dropped: the host's thread never waits for the opening.
  pool()->PushTask(mainThreadCtx(), job);
}

// Reports failure by throwing; the session is made in the last step, so an earlier throw leaves
// none to close. The order follows from what each step needs: the reader's identity picks the box,
// and the box supplies the key generation and the access token.
Jxmail::DecrypterSessionID Jxmail::openDecrypterSessionInternal(std::shared_ptr<Context> const& ctx,
                                                                std::string const& manifest,
                                                                std::string const& sender_email,
                                                                std::string const& this_recipient,
                                                                std::string const& bcc_header,
                                                                DecryptOptions const& opts) {
  static const std::string kFunc = "openDecrypterSessionInternal";
  GCtx()->CheckMinManifestVersion();

  // No generation is requested yet, because only the matching box tells which one is needed.
  const EmailEntityWithSecrets first_reader =
      readerEntity(*key_finder_, ctx, NormalizedJxmailAddress(this_recipient), own_address_);
  const auto transport = protoParseFromString<email_crypto::ManifestCiphertextTransport>(manifest);

  // Only the first box that is the reader's counts.
  const email_crypto::RecipientBoxes_RecipientBox* box = nullptr;
  // The box is kept as a pointer into transport, so the loop must go by reference and transport
  // must live until the access token has been read.
  for (auto const& candidate : transport.recipient_boxes().boxes()) {
    if (first_reader.equals(NormalizedJxmailAddress(candidate.recipient_email_address().email()),
                            candidate.recipient_id())) {
      box = &candidate;
      break;
    }
  }
  // An empty box list ends here too. As the code is 50006, neither entry point reports approvers.
  if (box == nullptr) {
    throw ClientException(
        kNoMatchingBox,
        kFunc + ": no matching box to decrypt manifest for " + first_reader.printf(),
        EXT_CODE_NONE);
  }

  // The seed must fit the generation named in the box: a box naming 3 makes the lookup ask for 3.
  // That lookup uses first_reader's address, so a fallback made above carries over.
  const uint32_t generation = box->recipient_encryption_kid().generation();
  Log(ctx, nullptr, kFunc, __LINE__, "need gen " + std::to_string(generation), LogLevel_Debug);
  // The reader with the seed of the box's generation.
  const EmailEntityWithSecrets reader =
      key_finder_
          ->GetEntityWithSecretsFromEmail(ctx, first_reader.get_email_address(),
                                          KeyFindOptions().SetNeedKeyGeneration(generation))
          .first;

  const NormalizedJxmailAddress sender(sender_email);
  std::vector<EmailEntity> sender_entities;
  std::optional<EmailEntity> signer;
  // For an unsigned manifest the decrypter is created with no sender entities and no signer.
  if (manifest_is_signed(transport)) {
    const KeyFindOptions with_token =
        KeyFindOptions().SetAccessToken(box->recipient_sigchain_access_token().SerializeAsString());
    // Code 41 leaves sender_entities empty and the opening continues. The signer's lookup is
    // outside this try, so the same refusal there ends the opening.
    try {
      sender_entities = key_finder_->GetEntityFromEmail(ctx, sender, with_token);
    } catch (SigchainServerError const& e) {
      if (e.get_api_code() != kToleratedSenderRefusal) throw;
      Log(ctx, nullptr, kFunc, __LINE__,
          std::string("unable to loader sender_resolution ") + e.what(), LogLevel_Debug);
    }
    // The key server names the users behind an address: only an entity
    // that carries the From address may stand for its sender.
    std::erase_if(sender_entities, [&sender](const EmailEntity& entity) {
      return !(entity.get_email_address() == sender);
    });
    // The signer's address comes from the manifest and may differ from the From address, so it has
    // its own lookup. Its options keep the access token and add the signing device's id.
    const NormalizedJxmailAddress signer_address(transport.signer_email_address().email());
    KeyFindOptions with_signing_id = with_token;
    with_signing_id.SetNeedSigningID(JBDeviceID(transport.signer_kid().device_id()));
    signer = find_entity_by_email(
        signer_address, key_finder_->GetEntityFromEmail(ctx, signer_address, with_signing_id));
    Log(ctx, nullptr, kFunc, __LINE__,
        "manifest is signed by " + signer->get_email_address().ToString(), LogLevel_Debug);
  } else {
    Log(ctx, nullptr, kFunc, __LINE__, "manifest is not signed", LogLevel_Debug);
  }

  return makeDecrypterSession(
      CreatePieceDecrypter(manifest, sender, sender_entities, signer, reader, bcc_header, opts));
}

}  // namespace jexobase::jxmail
