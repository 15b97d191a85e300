// What the host leaves SQLite to open a connection's file with: something
// other than a file put at the name, and a standard stream's descriptor left
// free, so that SQLite's open would take it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db_test_support.h"
#include "support/marker_rows.h"

namespace jexobase {
namespace {

using testing::Bytes;
using testing::IsTheFileAt;
using testing::TempDir;

const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");

// Binds a unix socket at `path`; the returned descriptor holds it.
int bindSocketAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

// A pipe, a socket or a directory at the name: neither the first open nor a
// later one (a rekey's fresh read) waits on it or takes it for the file, and
// the connection runs on its own file once that is back.
TEST(DBConnOddFileTest, WhatIsNoFileAtTheNameIsRefusedAtOnce) {
  struct Case {
    const char* name;
    // Puts the thing at `path`; what it returns is closed after.
    std::function<int(const std::string& path)> put;
  };
  const std::vector<Case> cases = {
      {"APipe",
       [](const std::string& path) {
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return -1;
       }},
      {"ASocket", bindSocketAt},
      {"ADirectory",
       [](const std::string& path) {
         std::filesystem::create_directory(path);
         return -1;
       }},
  };
  for (const Case& c : cases) {
    for (const bool again : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (again ? "/OpenedAgain" : "/AtTheFirstOpen"));
      const TempDir dir;
      const std::string name = db::DatabaseFileName(dir.str() + "/a.db");
      const std::string aside = dir.str() + "/aside.db";
      if (!again) {
        const int held = c.put(name);
        EXPECT_THROW(db::Conn(name.c_str(), kKey), db::Error);
        if (held >= 0) ::close(held);
        continue;
      }
      db::Conn conn(name.c_str(), kKey);
      testing::WriteMarker(conn, "the connection's");
      std::filesystem::rename(name, aside);
      const int held = c.put(name);
      EXPECT_THROW(conn.Rekey(kKey), db::Error);
      if (held >= 0) ::close(held);
      std::filesystem::remove(name);
      std::filesystem::rename(aside, name);
      EXPECT_TRUE(IsTheFileAt(conn.File().opened, name));
      EXPECT_NO_THROW(conn.Rekey(kKey));
      EXPECT_EQ(testing::Markers(conn), std::vector<std::string>{"the connection's"});
    }
  }
}

// With the standard input's descriptor free, SQLite's own open of the file
// would take it: the connection is told the file all the same, opens it
// again, and the descriptor is left to no file of the connection's.
TEST(DBConnOddFileTest, AStandardStreamsDescriptorLeftFreeIsNeverTheFiles) {
  const TempDir dir;
  const std::string name = db::DatabaseFileName(dir.str() + "/a.db");
  const int kept = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(kept, 3);
  ::close(STDIN_FILENO);
  {
    db::Conn conn(name.c_str(), kKey);
    testing::WriteMarker(conn, "the connection's");
    EXPECT_TRUE(IsTheFileAt(conn.File().opened, name));
    ::close(STDIN_FILENO);
    EXPECT_NO_THROW(conn.Rekey(kKey));
    EXPECT_EQ(testing::Markers(conn), std::vector<std::string>{"the connection's"});
    struct stat standard {};
    struct stat file {};
    ASSERT_EQ(::stat(name.c_str(), &file), 0);
    if (::fstat(STDIN_FILENO, &standard) == 0) {
      EXPECT_FALSE(standard.st_dev == file.st_dev && standard.st_ino == file.st_ino);
    }
  }
  ASSERT_EQ(::dup2(kept, STDIN_FILENO), STDIN_FILENO);
  ::close(kept);
}

}  // namespace
}  // namespace jexobase
