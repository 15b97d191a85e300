#include "keymaterial/email/service_entity_addresses.h"

namespace jexobase::jxmail {

// The build sets the values (cmake/EmailServiceAddresses.cmake).
const char CSMSEntityID[] = JEXOBASE_CSMS_ENTITY_ID;
const char CSMSEntityIDLegacy[] = JEXOBASE_CSMS_ENTITY_ID_LEGACY;
const char ServerDHEntityID[] = JEXOBASE_SERVER_DH_ENTITY_ID;

}  // namespace jexobase::jxmail
