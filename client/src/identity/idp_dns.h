#pragma once

// Delegation records: DNS TXT strings by which an associated domain names the
// identity provider of its users, for one cloud.

#include <cstdint>
#include <string>
#include <utility>

#include "util/fqdn.h"

namespace jexobase::idp_dns {

// The start of every delegation record, its final space included.
inline const std::string kDNSRecordPrefix = "v=jexoadn ";

// The commercial cloud's identifier configured when the library was built:
// the only cloud name a record may carry.
std::string DefaultCommercialCloudID();

// Whether the record begins with kDNSRecordPrefix, byte for byte.
bool HasJexobasePrefix(const std::string& record);

// The (cloud id, delegated domain) of a record "v=jexoadn <cloud>=<domain>".
// The cloud id is always 0, the commercial cloud, whose identifier is
// `commercial_cloud_id`. Throws ClientException on a malformed record.
std::pair<std::uint32_t, FQDN> ParseDelegation(
    const std::string& record, const std::string& commercial_cloud_id = DefaultCommercialCloudID());

}  // namespace jexobase::idp_dns
