#pragma once

// The signature-chain inbox record of the signed-in user on this device, as
// the local inbox storage keeps it in the user's database, and the forms an
// older release or another writer may leave it in.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jexobase {
class Context;
class GlobalContext;

namespace testing {

// The record's bytes, or nothing when there is no record.
std::optional<std::string> ReadInboxRecord(GlobalContext* gctx,
                                           const std::shared_ptr<Context>& ctx);
void WriteInboxRecord(GlobalContext* gctx, const std::shared_ptr<Context>& ctx,
                      const std::string& bytes);

// Damaged forms of the record `intact`: short of its last byte, and bytes
// that are no record at all. The first parses no more only when `intact`
// ends inside a field, as a record that holds an item does.
std::vector<std::string> DamagedInboxRecords(const std::string& intact);

}  // namespace testing
}  // namespace jexobase
