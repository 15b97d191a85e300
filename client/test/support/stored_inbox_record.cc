#include "support/stored_inbox_record.h"

#include <cstdint>

#include "runtime/global_context.h"
#include "runtime/localstorage/kv_store_key_prefixes.h"
#include "runtime/localstorage/sqlite_kv_store.h"

namespace jexobase::testing {
namespace {

std::string RecordKey(const GlobalContext& gctx) {
  return SigchainInboxKeyPrefix + static_cast<const std::string&>(gctx.GetUID()) + "-" +
         static_cast<const std::string&>(gctx.GetJBDeviceID());
}

}  // namespace

std::optional<std::string> ReadInboxRecord(GlobalContext* gctx,
                                           const std::shared_ptr<Context>& ctx) {
  std::vector<uint8_t> value;
  if (!localstorage::Permanent(gctx).Get(ctx, RecordKey(*gctx), &value)) return std::nullopt;
  return std::string(value.begin(), value.end());
}

void WriteInboxRecord(GlobalContext* gctx, const std::shared_ptr<Context>& ctx,
                      const std::string& bytes) {
  localstorage::Permanent(gctx).Set(ctx, RecordKey(*gctx),
                                    std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::string> DamagedInboxRecords(const std::string& intact) {
  return {intact.substr(0, intact.empty() ? 0 : intact.size() - 1), std::string("\xff\xff\xff")};
}

}  // namespace jexobase::testing
