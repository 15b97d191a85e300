/*
 * Makes mail and voicemail objects that work through a loan of the service's user. Each public
 * method enters through EntryCall on the lifecycle and asks the shared template for an object. The
 * plain variants hand out a raw pointer, the shared ones a shared_ptr built with the matching
 * Destroy function.
 */
#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/entry_call.h"
#include "core/shared_through_destroy.h"
#include "core/trace_logger.h"
#include "email/jxmail.h"
#include "service/service.h"
#include "serviceuser/lent_service_user.h"
#include "voicemail/voicemail.h"

namespace jexobase {

namespace {

// A new Object working as the service's user with the service's device key;
// null when the service is not initialised or the object cannot be made.
template <typename Object>
std::unique_ptr<Object> makeOverServiceUser(Service& service, const std::string& func) {
  GlobalContext* gctx = service.GetGCtx();
  DeviceKeyProvider* provider = service.GetDeviceKeyProvider();
  // The loan is taken before the checks, so an early return simply drops this reference to it.
  std::shared_ptr<LentServiceUser> loan = service.LentUser();
  if (gctx == nullptr || provider == nullptr || !loan) return nullptr;
  try {
    const TraceLogger trace(Context::NewMainThreadContext(Context::NONE), "", &service, func,
                            __LINE__);
    auto object = std::make_unique<Object>();
    // Borrow takes the loan by move and comes before the setters; if it refuses, the unique_ptr
    // destroys the unfinished object.
    if (!object->Borrow(std::move(loan))) return nullptr;
    object->SetGlobalContext(gctx);
    object->SetDeviceKeyProvider(provider);
    return object;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

jxmail::IJxmail* Service::CreateJxmail() {
  const EntryCall call(lifecycle_);
  // release() passes ownership to the caller and yields nullptr when nothing was made.
  return makeOverServiceUser<jxmail::Jxmail>(*this, __func__).release();
}

std::shared_ptr<jxmail::IJxmail> Service::CreateJxmailShared() {
  const EntryCall call(lifecycle_);
  return SharedThroughDestroy<jxmail::IJxmail>(
      makeOverServiceUser<jxmail::Jxmail>(*this, __func__).release(), DestroyJxmail);
}

voicemail::IVoicemail* Service::CreateVoicemail() {
  const EntryCall call(lifecycle_);
  return makeOverServiceUser<voicemail::Voicemail>(*this, __func__).release();
}

std::shared_ptr<voicemail::IVoicemail> Service::CreateVoicemailShared() {
  const EntryCall call(lifecycle_);
  return SharedThroughDestroy<voicemail::IVoicemail>(
      makeOverServiceUser<voicemail::Voicemail>(*this, __func__).release(), DestroyVoicemail);
}

}  // namespace jexobase
