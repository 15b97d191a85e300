#pragma once

// The fixed addresses of the service's own e-mail entities, settings of the
// deployment, already in normalised form. Compared only as whole texts.

namespace jexobase::jxmail {

// The CSMS entity, in the service's internal mail domain.
extern const char CSMSEntityID[];
// The same mailbox in the service's main mail domain.
extern const char CSMSEntityIDLegacy[];
// The key-agreement entity, in the internal mail domain of CSMSEntityID.
extern const char ServerDHEntityID[];

}  // namespace jexobase::jxmail
