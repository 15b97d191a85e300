#include "api/i_jexobase.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IJexobase::~IJexobase() = default;

bool IJexobase::Init(IJexoApp*, ISecretStore*, IMemoryStore*) {
  jexobase_throw_error("IJexobase::Init not implemented");
}

bool IJexobase::IsInited() { jexobase_throw_error("IJexobase::IsInited not implemented"); }

bool IJexobase::GetHasDeviceKeyInSecretStore(UserID const&, std::string const&) {
  jexobase_throw_error("IJexobase::GetHasDeviceKeyInSecretStore not implemented");
}

ErrorOrResult<std::shared_ptr<IMeeting>> IJexobase::CreateMeeting(UserID const&, std::string const&,
                                                                  MeetingDesc const&,
                                                                  IJexoMeetingApp*) {
  jexobase_throw_error("IJexobase::CreateMeeting not implemented");
}

void IJexobase::OnUserCompletedInputAuthInfo(JxLxProxyServer const&, bool) {}

void IJexobase::Logout(UserID const&, std::string const&) {
  jexobase_throw_error("IJexobase::Logout is not implemented");
}

}  // namespace jexobase
