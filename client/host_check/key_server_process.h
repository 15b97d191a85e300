#pragma once

#include <sys/types.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The key server as a child process that speaks the host's side of the
// web-service bridge, one frame per line: request frames go to its standard
// input, answer frames come back on its standard output. Its first line is
// the address to sign in against. It is told the user whose chain it keeps.
class KeyServerProcess {
 public:
  KeyServerProcess(const std::string& program, const std::string& user);
  // Closes the child's input and waits for it to end.
  ~KeyServerProcess();
  KeyServerProcess(const KeyServerProcess&) = delete;
  KeyServerProcess& operator=(const KeyServerProcess&) = delete;

  const std::string& Address() const { return address_; }
  // Any thread: the library hands in requests from its own threads.
  void Send(const std::string& request);
  // The answers that have arrived since the last call, in order.
  std::vector<std::string> TakeAnswers();
  // Closes the child's input and returns its exit status (0 when it saw
  // nothing wrong).
  int Finish();

 private:
  void readAnswers(int fd);

  pid_t pid_ = -1;
  int to_child_ = -1;
  std::string address_;
  std::mutex send_mutex_;
  std::mutex answers_mutex_;
  std::deque<std::string> answers_;
  std::thread reader_;
  int status_ = -1;
};
