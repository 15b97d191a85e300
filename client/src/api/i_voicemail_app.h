#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/can_decrypt_response.h"
#include "api/device_approved_info.h"
#include "api/get_ciphertext_range_result.h"
#include "api/i_app_common.h"
#include "api/i_jx_lx_crypto_proxy.h"
#include "api/read_plaintext_result.h"
#include "core/error_or_result.h"
#include "core/export.h"

namespace jexobase::voicemail {

// The host object of the voicemail library: the answers of IVoicemail's
// asynchronous calls and the library's requests for ciphertext, all on the
// host's main thread.
class JEXOBASE_EXPORT IVoicemailApp : public virtual IAppCommon, public virtual IJxLxCryptoProxy {
 public:
  ~IVoicemailApp() override;

  virtual void OnOpenDecryptionSession(std::string const& session_id,
                                       ErrorOrResult<std::nullptr_t> const& result);
  virtual void OnReadPlaintext(std::string const& session_id, std::string const& call_id,
                               ErrorOrResult<ReadPlaintextResult> const& result);
  // Asks the host for ciphertext bytes; the host answers through
  // IVoicemail::OnReadCiphertext with the same session and call ids.
  virtual void ReadCiphertext(std::string const& session_id, std::string const& call_id,
                              std::uint64_t offset, std::uint64_t length);
  // Withdraws such a request.
  virtual void CancelReadCiphertext(std::string const& session_id, std::string const& call_id);
  virtual void OnGetPlaintextLength(std::string const& session_id, std::string const& call_id,
                                    ErrorOrResult<std::uint64_t> const& result);
  virtual void OnGetCiphertextRange(std::string const& session_id, std::string const& call_id,
                                    ErrorOrResult<GetCiphertextRangeResult> const& result);
  virtual void OnCanDecrypt(std::string const& call_id,
                            ErrorOrResult<CanDecryptResponse> const& result);
  virtual void NotifyDeviceApproved(DeviceApprovedInfo const& info);
};

}  // namespace jexobase::voicemail
