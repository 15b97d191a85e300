#pragma once

#include <string>

// Prefixes under which the library's components file their records in the
// key-value tables. Each key is its prefix followed by the rest of the key.
namespace jexobase {

// kv_store_cache: a user's verified signature chain, prefix + user id.
inline const std::string UserSigchainKeyPrefix = "us_";
// kv_store_cache: the group of an e-mail address, prefix + address.
inline const std::string GroupForEmailKeyPrefix = "gremail_";
// kv_store_permanent: a chain tail, prefix + "-" + chain type in decimal +
// "-" + chain identifier.
inline const std::string SigchainTailKeyPrefix = "tail_";
// kv_store_permanent: the identity-change inbox, prefix + user id + "-" +
// device id.
inline const std::string SigchainInboxKeyPrefix = "si_";
// kv_store_permanent: the last need-backup-key notice, prefix + "-" + user
// id + "-" + device id.
inline const std::string NeedBackupKeyNotificationPrefix = "bak_notif_";
// Reserved; no component reads or writes records under these.
inline const std::string GroupSigchainKeyPrefix = "gr_";
inline const std::string EmailInfoKeyPrefix = "email_info_";
inline const std::string JTTVerifierRootPrefix = "jttv_root_";

}  // namespace jexobase
