#include "runtime/message_version.h"

#include "core/proto_message_version_exception.h"

namespace jexobase {

std::vector<unsigned char> prependLatestVersion(std::vector<unsigned char> bytes) {
  bytes.insert(bytes.begin(), VERSION_INITIAL);
  return bytes;
}

unsigned char getAndStripVersion(std::vector<unsigned char>* bytes) {
  if (bytes->empty()) throw ProtoMessageVersionException(0);
  const unsigned char version = bytes->front();
  if (version != VERSION_INITIAL) throw ProtoMessageVersionException(version);
  bytes->erase(bytes->begin());
  return version;
}

std::vector<unsigned char> checkAndStripVersion(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> copy = bytes;
  getAndStripVersion(&copy);
  return copy;
}

std::vector<unsigned char> checkAndStripVersionAllowEmpty(const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return {};
  return checkAndStripVersion(bytes);
}

BulletinBoardItem checkAndStripVersion(const BulletinBoardItem& item) {
  return BulletinBoardItem(item.author, item.category, checkAndStripVersion(item.payload));
}

}  // namespace jexobase
