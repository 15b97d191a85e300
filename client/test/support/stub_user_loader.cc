#include "support/stub_user_loader.h"

#include "core/client_exception.h"

namespace jexobase::testing {

namespace {

const std::string kNoUsers = "the stub user loader holds no users";

}  // namespace

std::shared_ptr<const User> StubUserLoader::LoadUser(const std::shared_ptr<Context>&,
                                                     const LoadUserArg&) {
  throw ClientException(1, "LoadUser: " + kNoUsers, EXT_CODE_NONE);
}

std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>
StubUserLoader::LoadUserBatch(const std::shared_ptr<Context>&,
                              const std::unordered_map<UserID, LoadUserArg>& args) {
  std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>> out;
  for (const auto& entry : args) {
    out.emplace(entry.first, ErrorDesc(1, "LoadUserBatch: " + kNoUsers));
  }
  return out;
}

std::string StubUserLoader::DebugUser(const std::shared_ptr<Context>&, const UserID&,
                                      const raradiver::v1::SigchainToken&) {
  throw ClientException(1, "DebugUser: " + kNoUsers, EXT_CODE_NONE);
}

}  // namespace jexobase::testing
