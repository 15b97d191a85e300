/*
 * Builds a signed e-mail manifest away from the calling thread and answers through
 * OnManifestCreatedTask. The entry point checks readiness and packs its arguments into a lambda;
 * finding keys, signing and comparing fingerprints happen when that lambda runs. The lambda ends
 * either with the manifest text or, when a fingerprint has changed, with the report made from the
 * changes, and the manifest already built is then dropped.
 */
#include <memory>
#include <string>
#include <vector>

#include "core/entry_call.h"
#include "core/enum_names.h"
#include "core/trace_logger.h"
#include "email/fingerprint_change_report.h"
#include "email/jxmail.h"
#include "email/jxmail_run_async.h"
#include "email/jxmail_tasks.h"
#include "email/manifest_piece_keys.h"
#include "email/signed_manifest.h"
#include "keymaterial/email/email_names.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"

namespace jexobase::jxmail {
namespace {

// What the trace of one call shows: the addresses and sizes, never the BCC
// header or a piece key.
std::string traceText(std::string const& call_id, std::string const& sender,
                      NormalizedJxmailAddress const& signer,
                      std::vector<std::string> const& recipients,
                      std::vector<std::string> const& hidden_recipients,
                      std::vector<ManifestEntry> const& pieces, std::string const& bcc_header,
                      KeyResolutionOptions const& options) {
  // The header and the pieces appear as counts alone: a 20-byte header and three pieces read
  // "bcc_header.size(): 20 pieces.size(): 3".
  return "call_id: " + call_id + "; sender_email: " + sender +
         "; signer_email: " + signer.ToString() + "; visible_recipients: " + to_string(recipients) +
         "; bcc_recipients: " + to_string(hidden_recipients) +
         "; bcc_header.size(): " + std::to_string(bcc_header.size()) +
         " pieces.size(): " + std::to_string(pieces.size()) + "; res_opts: " + to_string(options);
}

}  // namespace

void Jxmail::CreateManifest(std::string const& call_id, std::string const& sender,
                            std::vector<std::string> const& recipients,
                            std::vector<std::string> const& hidden_recipients,
                            std::vector<ManifestEntry> const& pieces, std::string const& bcc_header,
                            KeyResolutionOptions const& options) {
  const EntryCall call(lifecycle());
  // A declined call leaves before the piece keys are copied, so no second list of them comes into
  // being.
  if (!serves(__func__, call_id)) return;
  // The work is copied as it is queued: every copy shares the one list of
  // piece keys, wiped when the last copy goes.
  auto const held = std::make_shared<WipedManifestEntries const>(pieces);
  // The arguments are captured by value because the caller's references may be gone when the
  // lambda runs. The object itself is captured as a bare pointer and so has to outlive the queued
  // work.
  runAsync<std::string, OnManifestCreatedTask>(
      call_id, "CreateManifest",
      [this, call_id, sender, recipients, hidden_recipients, held, bcc_header,
       options](std::shared_ptr<Context> const& ctx) -> ErrorOrResult<std::string, ErrorDesc> {
        std::vector<ManifestEntry> const& pieces = held->get();
        // Parameters are read through the captures, so the trace shows what the queued work uses.
        TraceLogger const trace(ctx,
                                traceText(call_id, sender, own_address_, recipients,
                                          hidden_recipients, pieces, bcc_header, options),
                                this, "CreateManifest", __LINE__);
        GCtx()->CheckMinManifestVersion();
        // The user's own device always signs, whoever the message is from.
        SignedManifestResult signed_manifest = CreateSignedManifest(
            ctx, key_finder_.get(), sender, own_address_.ToString(), recipients, hidden_recipients,
            pieces, bcc_header, options, contact_storage_.get());
        // One changed fingerprint is enough to withhold the manifest; the host gets it only when
        // the list is empty.
        if (signed_manifest.fingerprint_changes.empty()) return signed_manifest.manifest;
        return report_fingerprint_changes(*GetManager(), ctx, call_id,
                                          std::move(signed_manifest.fingerprint_changes));
      });
}

}  // namespace jexobase::jxmail
