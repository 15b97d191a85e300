#include "phone/pkp_poster.h"

#include <stdexcept>

#include "runtime/global_context.h"

namespace jexobase::phone {

// PLACEHOLDER: implemented by the poster's task.
PKPPoster::PKPPoster(GlobalContext* gctx, IOnSendPKPResultSink* sink)
    : Contextified(gctx), LabelingLogger(gctx->GetLog(), "phone::PKPPoster"), sink_(sink) {}
PKPPoster::~PKPPoster() = default;
void PKPPoster::Post(const std::shared_ptr<Context>&, const Call&) {
  throw std::logic_error("PLACEHOLDER");
}
::phone::EncryptionKeyAnnouncement PKPPoster::makeEncryptionKeyAnnouncement(
    const std::shared_ptr<Context>&, const Call&) {
  throw std::logic_error("PLACEHOLDER");
}
::phone::DeviceKeyAnnouncement PKPPoster::makeDeviceKeyAnnouncement(
    const std::shared_ptr<Context>&, const Call&) {
  throw std::logic_error("PLACEHOLDER");
}

}  // namespace jexobase::phone
