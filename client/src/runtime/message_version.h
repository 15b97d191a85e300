#pragma once

// The one-byte version in front of every payload participants exchange
// through the host (bulletin-board posts, meeting values). Only one version
// exists, and it is the only one accepted when reading.

#include <vector>

#include "api/bulletin_board_item.h"

namespace jexobase {

inline constexpr unsigned char VERSION_INITIAL = 1;

// The bytes with the version byte inserted in front.
std::vector<unsigned char> prependLatestVersion(std::vector<unsigned char> bytes);

// Removes the version byte in place and returns it. An empty payload or an
// unknown version throws ProtoMessageVersionException (version 0 for empty)
// and leaves the bytes as they were.
unsigned char getAndStripVersion(std::vector<unsigned char>* bytes);

// A copy without the version byte; throws as getAndStripVersion.
std::vector<unsigned char> checkAndStripVersion(const std::vector<unsigned char>& bytes);

// Empty for an empty payload (an absent meeting value), else as
// checkAndStripVersion.
std::vector<unsigned char> checkAndStripVersionAllowEmpty(const std::vector<unsigned char>& bytes);

// A new item with the same author and category and the payload stripped of
// its version byte; its flag is false whatever the host set.
BulletinBoardItem checkAndStripVersion(const BulletinBoardItem& item);

}  // namespace jexobase
