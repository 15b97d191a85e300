#include "key_server_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace {

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + " failed: errno " + std::to_string(errno));
}

// Reads one line from fd, without its newline; false at the end of input.
bool readLine(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return true;
    }
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

KeyServerProcess::KeyServerProcess(const std::string& program, const std::string& user) {
  int requests[2];
  int answers[2];
  if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
    throw systemError("pipe2");
  }
  pid_ = fork();
  if (pid_ < 0) throw systemError("fork");
  if (pid_ == 0) {
    dup2(requests[0], STDIN_FILENO);
    dup2(answers[1], STDOUT_FILENO);
    execl(program.c_str(), program.c_str(), user.c_str(), static_cast<char*>(nullptr));
    std::perror(program.c_str());
    _exit(127);
  }
  close(requests[0]);
  close(answers[1]);
  to_child_ = requests[1];

  std::string buffer;
  if (!readLine(answers[0], buffer, address_)) {
    close(answers[0]);
    Finish();
    throw std::runtime_error("the key server ended before it named its address");
  }
  reader_ = std::thread([this, fd = answers[0], buffer = std::move(buffer)]() mutable {
    std::string line;
    while (readLine(fd, buffer, line)) {
      std::lock_guard<std::mutex> lock(answers_mutex_);
      answers_.push_back(std::move(line));
    }
    close(fd);
  });
}

KeyServerProcess::~KeyServerProcess() { Finish(); }

void KeyServerProcess::Send(const std::string& request) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (to_child_ < 0) return;
  std::string line = request + '\n';
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t put = write(to_child_, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // the key server is gone; the library's wait times out
    data += put;
    left -= static_cast<std::size_t>(put);
  }
}

std::vector<std::string> KeyServerProcess::TakeAnswers() {
  std::lock_guard<std::mutex> lock(answers_mutex_);
  std::vector<std::string> taken(std::make_move_iterator(answers_.begin()),
                                 std::make_move_iterator(answers_.end()));
  answers_.clear();
  return taken;
}

int KeyServerProcess::Finish() {
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}
