#include "sigchain/outer_link_check.h"

#include <string>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "sigchain/link_type_conversions.h"

namespace jexobase::sigchain_utils {
namespace {

[[noreturn]] void refuse(const std::string& what) {
  throw ClientException(20004, "check_outer_link: " + what, EXT_CODE_NONE);
}

}  // namespace

void check_outer_link(const raradiver::v1::OuterLink& link,
                      const std::optional<std::array<uint8_t, 32>>& inner_link_hash,
                      const std::optional<LinkType>& expected_link_type,
                      const ChainType& chain_type, const raradiver::v1::LinkHash& prev,
                      const uint64_t& seqno, const LinkType& root_link_type) {
  if (inner_link_hash.has_value() != expected_link_type.has_value()) {
    throw ClientException(1,
                          "check_outer_link: invalid arguments: both `inner_link_hash` and "
                          "`expected_link_type` have to be none or both have value",
                          static_cast<InternalErrorExtendedCode>(37));
  }
  const std::string type_name = link_type_pb_to_string(link.type());
  const std::string of_type = " (link type: " + type_name + ")";
  const uint64_t link_seqno = link.seqno().seqno();
  if (link_seqno != seqno) {
    refuse("unexpected seqno: " + std::to_string(link_seqno) + " != " + std::to_string(seqno) +
           of_type);
  }
  const bool is_root_type = link.type().enum_value() == static_cast<int64_t>(root_link_type);
  if (link_seqno == 1 && !is_root_type) {
    refuse("first link must be " + to_string(root_link_type) + ", not " + type_name);
  }
  if (link_seqno >= 2 && is_root_type) {
    refuse("unexpected root link " + to_string(root_link_type) + " at seqno " +
           std::to_string(link_seqno));
  }
  if (link.chain_type().enum_value() != static_cast<int64_t>(chain_type)) {
    refuse("unexpected chain type: " + chain_type_pb_to_string(link.chain_type()) +
           " != " + to_string(chain_type) + of_type);
  }
  if (link.prev().hash() != prev.hash()) {
    refuse("unexpected prev: " + hexEncodeUnchecked(link.prev().hash()) +
           " != " + hexEncodeUnchecked(prev.hash()) + of_type);
  }
  if (expected_link_type && link.type().enum_value() != static_cast<int64_t>(*expected_link_type)) {
    refuse("unexpected link type: " + type_name + " != " + to_string(*expected_link_type));
  }
  if (inner_link_hash &&
      link.body().hash() != std::string(inner_link_hash->begin(), inner_link_hash->end())) {
    refuse("unexpected body: " + hexEncodeUnchecked(link.body().hash()) +
           " != " + hexEncodeUnchecked(*inner_link_hash) + of_type);
  }
}

}  // namespace jexobase::sigchain_utils
