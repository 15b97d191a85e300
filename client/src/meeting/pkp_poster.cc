#include "meeting/pkp_poster.h"

#include <exception>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/error_desc.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "core/rethrow_with_prefix.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/i_meeting_value_setter.h"
#include "meeting/meeting_tasks.h"
#include "meeting/mkc.h"
#include "meeting/pkps.h"
#include "raradiver/i_raradiver_client.h"
#include "raradiver/meeting_binding.h"
#include "raradiver/signature_bytes.h"
#include "runtime/global_context.h"
#include "runtime/i_jexo_app_adapter.h"
#include "runtime/manager.h"
#include "runtime/worker_thread.h"
#include "transport/i_server_keys.h"
#include "util/meeting_value_key.h"
#include "util/sig_material_hashes.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {

namespace {

std::vector<uint8_t> toBytes(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

// A cancellation stays what it is, so that the attempt loop stops on it;
// every other failure is reworded with `prefix`.
[[noreturn]] void rethrowWithPrefixUnlessCanceled(const std::string& prefix) {
  try {
    throw;
  } catch (const ContextCanceledException&) {
    throw;
  } catch (...) {
    rethrowWithPrefix(prefix);
  }
}

}  // namespace

ParticipantKeyPackPoster::ParticipantKeyPackPoster(
    GlobalContext* gctx, IJexoMeetingApp* app, IMeetingValueSetter& mv_setter,
    MeetingKeyChallenger& challenger, const MeetingDesc& desc, const MeetingParticipant& me,
    const jexobox::encryption::asymmetric::PublicKey& pkp_key)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "ParticipantKeyPackPoster"),
      app_(app),
      mv_setter_(mv_setter),
      challenger_(challenger),
      desc_(desc),
      me_(me),
      pkp_key_(pkp_key) {}

std::shared_ptr<AsyncValue<ParticipantKeyPackPoster::PostResult>> ParticipantKeyPackPoster::Post(
    const std::shared_ptr<Context>& ctx, WorkerThread& worker, ParticipantKeyPacks* pkps,
    bool is_leader, std::shared_ptr<AsyncValue<PostResult>> result) {
  TraceLogger const trace(ctx, "Post", this, __func__, __LINE__);
  Log(ctx, nullptr, __func__, __LINE__, "queuing post for: " + desc_.printf(), LogLevel_Info);
  if (!result) result = std::make_shared<AsyncValue<PostResult>>(GetClock(), true);
  // The worker runs the loop on a clone with a canceler of its own, so the
  // caller's context is the one asked whether to go on.
  worker.PushTask(ctx,
                  [this, caller = ctx, result, pkps, is_leader](const std::shared_ptr<Context>& c) {
                    attemptLoop(c, *caller, *result, pkps, is_leader);
                  });
  return result;
}

void ParticipantKeyPackPoster::attemptLoop(const std::shared_ptr<Context>& ctx,
                                           const Context& caller, AsyncValue<PostResult>& result,
                                           ParticipantKeyPacks* pkps, bool is_leader) {
  for (int attempts_left = kMaxAttempts; attempts_left > 0; --attempts_left) {
    std::exception_ptr error;
    try {
      attempt(ctx, caller, result, pkps, is_leader);
      return;
    } catch (const TakeDown&) {
      endWithTheMeeting(ctx, result);
      return;
    } catch (const ContextCanceledException& e) {
      // The worker's own Context is cancelled only by its pool's stop, the
      // meeting's leave.
      if (ctx->IsCanceled()) {
        endWithTheMeeting(ctx, result);
        return;
      }
      Log(ctx, nullptr, __func__, __LINE__, "context canceled", LogLevel_Error);
      reportFailure(ctx, ErrorDesc(1, e.get_error_msg()));
      error = std::current_exception();
    } catch (const InternalError& e) {
      const std::string failed =
          "post failed for " + desc_.printf() + " with internal error: " + e.get_error_msg() + ". ";
      if (attempts_left > 1) {
        Log(ctx, nullptr, __func__, __LINE__, failed + "queuing retry", LogLevel_Error);
        continue;
      }
      Log(ctx, nullptr, __func__, __LINE__, failed + "hit max retry times; bailing",
          LogLevel_Error);
      reportFailure(ctx, e.ToErrorDesc());
      error = std::current_exception();
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__, std::string("post failed, generic: ") + e.what(),
          LogLevel_Error);
      reportFailure(ctx, ErrorDesc(1, e.what()));
      error = std::current_exception();
    }
    // Reached only by a final failure: the host has been told before the
    // waiters learn it.
    result.SetException(error);
    return;
  }
}

void ParticipantKeyPackPoster::attempt(const std::shared_ptr<Context>& ctx, const Context& caller,
                                       AsyncValue<PostResult>& result, ParticipantKeyPacks* pkps,
                                       bool is_leader) {
  caller.ThrowOnCanceled();
  ctx->ThrowOnCanceled();
  challenger_.PostInitial(ctx);
  PostResult posted = post(ctx, is_leader);
  if (pkps != nullptr) {
    const ParticipantKeyPacks::Hash hash = ParticipantKeyPacks::MakeHash(posted.key_pack);
    Log(ctx, nullptr, __func__, __LINE__, "PKP hash: " + hexEncodeUnchecked(hash), LogLevel_Debug);
    pkps->IncomingPKPHash(ctx, hash, PKPVerifyMode::kFull);
  }
  Log(ctx, nullptr, __func__, __LINE__, "Posted the key pack successfully", LogLevel_Debug);
  result.SetValue(posted);
}

void ParticipantKeyPackPoster::endWithTheMeeting(const std::shared_ptr<Context>& ctx,
                                                 AsyncValue<PostResult>& result) {
  // The meeting's leave refuses its writes and ends its work: the post ends
  // with it, and there is no failure for the host to hear of.
  Log(ctx, nullptr, "attemptLoop", __LINE__, "the meeting is left: the post ends", LogLevel_Info);
  result.SetException(std::current_exception());
}

void ParticipantKeyPackPoster::reportFailure(const std::shared_ptr<Context>& ctx,
                                             const ErrorDesc& error) {
  try {
    GetManager()->EmplaceOrRunTask<OnMeetingErrorTask>(ctx, app_, desc_, me_, error);
    GetJa()->OnMeetingAborted(ctx, app_, desc_, me_, "failed to post pkp: " + error.printf());
  } catch (const std::exception& e) {
    // The waiters still learn the failure from the async value.
    Log(ctx, nullptr, __func__, __LINE__, std::string("could not tell the host: ") + e.what(),
        LogLevel_Error);
  }
}

ParticipantKeyPackPoster::PostResult ParticipantKeyPackPoster::post(
    const std::shared_ptr<Context>& ctx, bool is_leader) {
  TraceLogger const trace(ctx, me_.printf_short(), this, __func__, __LINE__);
  client::ParticipantKeyPackP2 key_pack;
  fillAnnex1(ctx, key_pack);
  const SignKeyForMeetingResponse answer =
      makeDeviceKeyAnnouncement(ctx, *key_pack.mutable_device_key_announcement(), is_leader);
  makeEncryptionKeyAnnouncement(ctx, *key_pack.mutable_encryption_key_announcement());
  key_pack.set_unique_id(me_.unique_id);
  key_pack.set_meeting_user_id(me_.meeting_user_id.toString());
  key_pack.set_hardware_id(me_.hardware_id);

  const ParticipantKeyPacks::Hash hash = ParticipantKeyPacks::MakeHash(key_pack);
  client::ParticipantKeyPackMapping mapping;
  mapping.set_key_pack_hash(hashToProtoBytes(hash));

  mv_setter_.SetMeetingValue(ctx, desc_, me_, pkpHashToMeetingValueKey(hash),
                             toBytes(protoSerializeToString(key_pack)));
  GetManager()->EmplaceTask<PostPKPTask>(ctx, app_, desc_, me_,
                                         toBytes(protoSerializeToString(mapping)));
  return PostResult{key_pack, answer.identity_sharing_key, answer.cached_idp_attestation_types};
}

SignKeyForMeetingResponse ParticipantKeyPackPoster::makeDeviceKeyAnnouncement(
    const std::shared_ptr<Context>& ctx, client::DeviceKeyAnnouncement& announcement,
    bool is_leader) {
  TraceLogger const trace(ctx, "makeDeviceKeyAnnouncement", this, __func__, __LINE__);
  const UserID uid = GCtx()->GetUID();
  const DeviceKey device_key = ctx->GetDeviceKey();
  const jexobox::signing::PublicKey signing_key = device_key.PublicSigningKey();
  const raradiver::v1::MeetingBindingRequestWOOF request =
      meetingBindingRequestWoof(uid, me_, signing_key, desc_);
  const jexobox::signing::DetachedSig device_sig = SignMeetingBindingRequest(request, device_key);

  SignKeyForMeetingResponse answer;
  try {
    const raradiver::v1::SignKeyForMeetingResponse res =
        GCtx()->GetJBClient()->SignKeyForMeeting(ctx, request, device_sig, is_leader);
    answer = get_skfm_response(res);
    for (const int type : res.cached_idp_attestation_types()) {
      answer.cached_idp_attestation_types.Add(
          static_cast<raradiver::v1::CachedIDPAttestationType>(type));
    }
  } catch (const std::exception& e) {
    const std::string prefix = "unable to SignKeyForMeeting: ";
    Log(ctx, nullptr, __func__, __LINE__, prefix + e.what(), LogLevel_Error);
    rethrowWithPrefixUnlessCanceled(prefix);
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "Got cached attestation types: " + answer.cached_idp_attestation_types.printf(),
      LogLevel_Debug);

  const std::shared_ptr<IServerKeys> server_keys = GCtx()->GetServerKeys();
  server_keys->UpdateServerKeys(ctx, answer.other_server_keys.keys(), &answer.server_key,
                                answer.x509_certificate_chains, desc_);
  const jexobox::signing::DetachedSig server_sig = DetachedSigFromBytes(answer.sig.sig());
  // The times are the key server's, in nanoseconds, and are copied unchanged.
  const int64_t start = answer.lifespan.start().time();
  const int64_t end = answer.lifespan.end().time();
  server_keys->VerifyServerSignature(ctx, CtxStrMeetingBindingWOOF,
                                     MeetingBindingDigester(request, device_sig, start, end),
                                     server_sig, start);

  announcement.set_user_id(uid);
  announcement.set_signing_public_key(signing_key.data(), signing_key.size());
  announcement.set_binding_request_signature(DetachedSigToBytes(device_sig));
  announcement.set_server_signature(DetachedSigToBytes(server_sig));
  announcement.mutable_lifespan()->set_start(start);
  announcement.mutable_lifespan()->set_end(end);
  return answer;
}

void ParticipantKeyPackPoster::makeEncryptionKeyAnnouncement(
    const std::shared_ptr<Context>& ctx, client::EncryptionKeyAnnouncement& announcement) {
  const DeviceKey device_key = ctx->GetDeviceKey();
  announcement.set_encryption_public_key(pkp_key_.data(), pkp_key_.size());
  announcement.set_signature(DetachedSigToBytes(device_key.Sign(
      CtxStrEncryptionKeyAnnouncementSig,
      encKeyAnnounceAssociatedHash(desc_, me_, device_key.PublicSigningKey(), pkp_key_))));
}

void ParticipantKeyPackPoster::fillAnnex1(const std::shared_ptr<Context>& ctx,
                                          client::ParticipantKeyPackP2& key_pack) {
  if (GCtx()->HasJBDeviceID()) {
    throw ClientException(
        1,
        std::string(__func__) +
            ": user has JBDeviceID but this is not a BUILD_FF_PHASE_2_MEETINGS build",
        EXT_CODE_NONE);
  }
  client::ParticipantKeyPackAnnex1 annex;
  if (!tryFillAnnex1WithoutSigchains(ctx, annex)) {
    Log(ctx, nullptr, __func__, __LINE__, "(joining without identity)", LogLevel_Debug);
    return;
  }
  client::IdentityAnnouncement& identity = *annex.mutable_identity_announcement();
  identity.set_signature(DetachedSigToBytes(ctx->GetDeviceKey().Sign(
      CtxStrIdentityAnnouncementSig, WoofDigest(identity.sig_material()))));
  *key_pack.mutable_annex_1() = annex;
  storeAnnex1Digest(key_pack);
}

bool ParticipantKeyPackPoster::tryFillAnnex1WithoutSigchains(
    const std::shared_ptr<Context>& ctx, client::ParticipantKeyPackAnnex1& annex) {
  if (!GCtx()->HasIdpManager()) {
    Log(ctx, nullptr, __func__, __LINE__, "No IdpManager; returning false", LogLevel_Debug);
    return false;
  }
  if (!GCtx()->HasIdpInitOptions()) {
    Log(ctx, nullptr, __func__, __LINE__, "No IDP init options; returning false", LogLevel_Debug);
    return false;
  }
  annex.mutable_identity_announcement()->mutable_sig_material()->mutable_cloud_id()->set_id(
      GCtx()->GetJBClient()->GetCloudID());
  Log(ctx, nullptr, __func__, __LINE__, "returning true", LogLevel_Debug);
  return true;
}

}  // namespace jexobase
