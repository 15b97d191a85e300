#include "core/sigchain_server_error.h"

#include <utility>

namespace jexobase {
namespace {

int CodeForApiCode(RaradiverErrorCode api_code) { return api_code == 27 || api_code == 35 ? 2 : 1; }

}  // namespace

SigchainServerError::SigchainServerError(RaradiverErrorCode api_code, const std::string& msg)
    : SigchainServerError(api_code, msg, std::make_shared<SigchainServerErrorInfo>(api_code)) {}

SigchainServerError::SigchainServerError(RaradiverErrorCode api_code, const std::string& msg,
                                         ExceptionType const& exception_type)
    : SigchainServerError(api_code, msg,
                          std::make_shared<SigchainServerErrorInfo>(exception_type, api_code)) {}

SigchainServerError::SigchainServerError(RaradiverErrorCode api_code, const std::string& msg,
                                         std::shared_ptr<SigchainServerErrorInfo> info)
    : WithOwnCopy(CodeForApiCode(api_code), msg, info), sigchain_info_(std::move(info)) {}

SigchainServerError::~SigchainServerError() = default;

}  // namespace jexobase
