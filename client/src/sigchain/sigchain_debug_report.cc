#include "sigchain/sigchain_debug_report.h"

#include <sstream>

#include "core/enum_names.h"
#include "core/hex.h"
#include "core/link_type.h"
#include "core/proto_parse.h"
#include "raradiver/v1/link_envelope.pb.h"
#include "raradiver/v1/user_links.pb.h"
#include "sigchain/link_type_conversions.h"
#include "sigchain/parse_stored_types.h"
#include "zududur/cpp/device_type_names.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;
using Links = google::protobuf::RepeatedPtrField<v1::LinkGeneric>;

void writeSigner(std::ostream& out, const v1::UserInnerLinkBase& base) {
  const std::string& kid = base.kid().key_bytes();
  if (kid.empty()) {
    out << " (no kid)";
  } else {
    out << " (kid: " << hexEncodeUnchecked(kid) << ")";
  }
}

// The device id, type and name of a link that brings in a device.
template <typename Inner>
void writeNewDevice(std::ostream& out, const v1::LinkGeneric& link, const Inner& inner) {
  out << " device_id:" << hexEncodeUnchecked(inner.device_id().device_id())
      << " device_type:" << to_string(parse_device_type(inner.device_type().enum_value()))
      << " device_name:" << link.preimages().device().value().name();
}

void writeToRevoke(std::ostream& out,
                   const google::protobuf::RepeatedPtrField<v1::DeviceID>& to_revoke) {
  out << " to_revoke:{" << hex_encode_and_join(to_revoke) << "}";
}

// What the link's inner link says about who made it and what it changes;
// nothing for a type outside the user chain's first nine.
void writeUserLinkDetails(std::ostream& out, const v1::LinkGeneric& link) {
  const std::string& bytes = link.inner();
  switch (static_cast<LinkType>(link.outer().type().enum_value())) {
    case LinkType::USER_ROOT: {
      const auto inner = protoParseFromString<v1::InnerLinkUserRoot>(bytes);
      writeSigner(out, inner.base());
      writeNewDevice(out, link, inner);
      break;
    }
    case LinkType::USER_DEVICE_ADD: {
      const auto inner = protoParseFromString<v1::InnerLinkDeviceAdd>(bytes);
      writeSigner(out, inner.base());
      writeNewDevice(out, link, inner);
      writeToRevoke(out, inner.to_revoke());
      break;
    }
    case LinkType::USER_DEVICE_APPROVE: {
      const auto inner = protoParseFromString<v1::InnerLinkDeviceApprove>(bytes);
      writeSigner(out, inner.base());
      writeToRevoke(out, inner.to_revoke());
      break;
    }
    case LinkType::USER_DEVICE_REVOKE: {
      const auto inner = protoParseFromString<v1::InnerLinkDeviceRevoke>(bytes);
      writeSigner(out, inner.base());
      writeToRevoke(out, inner.to_revoke());
      break;
    }
    case LinkType::USER_DEVICE_ROTATE: {
      const auto inner = protoParseFromString<v1::InnerLinkDeviceRotate>(bytes);
      writeSigner(out, inner.base());
      out << " to_rotate:" << hexEncodeUnchecked(inner.to_rotate().device_id());
      break;
    }
    case LinkType::USER_PER_USER_KEY_ROTATE:
      writeSigner(out, protoParseFromString<v1::InnerLinkPerUserKeyRotate>(bytes).base());
      break;
    case LinkType::USER_EMAIL_CHANGE:
      writeSigner(out, protoParseFromString<v1::InnerLinkEmailChange>(bytes).base());
      break;
    case LinkType::USER_ACCOUNT_CHANGE:
      writeSigner(out, protoParseFromString<v1::InnerLinkAccountChange>(bytes).base());
      break;
    case LinkType::USER_DEVICE_RENAME: {
      const auto inner = protoParseFromString<v1::InnerLinkDeviceRename>(bytes);
      writeSigner(out, inner.base());
      out << " device_name:" << link.preimages().device().value().name();
      break;
    }
    default:
      break;
  }
}

void writeLinkStart(std::ostream& out, const v1::LinkGeneric& link) {
  out << "  seqno:" << link.outer().seqno().seqno()
      << " type:" << sigchain_utils::link_type_pb_to_string(link.outer().type());
}

// The heading of a side chain and its links, with no details.
void writeChain(std::ostream& out, const char* name, const Links& links) {
  if (links.empty()) {
    out << "<empty " << name << " chain>\n";
    return;
  }
  out << name << "_chain: \n";
  for (const auto& link : links) {
    writeLinkStart(out, link);
    out << "\n";
  }
}

// The first six hex digits of a key: enough to tell keys apart in a report.
std::string keyPrefix(const v1::KID& key) {
  return hexEncodeUnchecked(key.key_bytes()).substr(0, 6);
}

void writeBox(std::ostream& out, const v1::UserKeyBox& box) {
  if (box.has_ad()) {
    out << "  puk box gen:" << box.ad().g().generation();
  } else if (box.has_escrow_ad()) {
    out << "  escrow box for seqno:" << box.escrow_ad().escrowed_user_seqno().seqno();
  } else {
    out << "  unknown box";
  }
  out << " " << keyPrefix(box.sender_key()) << " -> " << keyPrefix(box.receiver_key());
}

}  // namespace

std::string hex_encode_and_join(
    const google::protobuf::RepeatedPtrField<raradiver::v1::DeviceID>& ids) {
  std::string out;
  for (int i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += hexEncodeUnchecked(ids[i].device_id());
  }
  return out;
}

std::string sigchain_debug_report(const UserID& uid,
                                  const raradiver::v1::GetSigchainResponse& response) {
  std::ostringstream out;
  out << "uid: " << uid << "\n";
  if (response.user_chain().empty()) {
    out << "<empty user chain>\n";
  } else {
    out << "user chain: \n";
    for (const auto& link : response.user_chain()) {
      writeLinkStart(out, link);
      writeUserLinkDetails(out, link);
      out << "\n";
    }
  }
  writeChain(out, "email", response.email_chain());
  writeChain(out, "account", response.account_chain());
  writeChain(out, "adn", response.adn_chain());
  writeChain(out, "membership", response.membership_chain());
  out << "user key boxes: " << response.puk_seeds_size();
  for (const auto& box : response.puk_seeds()) writeBox(out, box);
  return out.str();
}

}  // namespace jexobase
