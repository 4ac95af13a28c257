// Host-side tests that run a host in a forked child: the child reports each
// step and each problem to the parent through a pipe as it goes, so that a
// hang shows where it was; alarm() ends a child that hangs and, failing that,
// the parent kills it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "host_bundle.h"

namespace orvo_host {

// Writes all of s; false when the descriptor refuses.
inline bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A pipe from the child to the parent.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// The child's side: each step and each problem goes to the parent as it
// happens, so a hang shows where it was. The run is bounded: a hang ends
// the child with SIGALRM.
class Child {
 public:
  explicit Child(Pipe& p, unsigned limit_s = 60) : fd_(p.fd[1]) { alarm(limit_s); }
  void step(const std::string& what) { send("at " + what + "\n"); }
  // Reports `what` as a problem unless `ok`; returns ok.
  bool check(bool ok, const std::string& what) {
    if (!ok) {
      failed_ = true;
      send("! " + what + "\n");
    }
    return ok;
  }
  void expect_eq(const std::string& got, const std::string& want, const std::string& what) {
    if (got == want) return;
    failed_ = true;
    send("! " + what + ": got " + got + ", want " + want + "\n");
  }
  // The descriptor the reports go out on (a host that closes descriptors
  // must leave it open).
  int fd() const { return fd_; }
  // Ends without running the parent's exit handlers or flushing its buffers.
  [[noreturn]] void end() { _exit(failed_ ? 1 : 0); }

 private:
  void send(const std::string& t) { write_all(fd_, t); }
  int fd_;
  bool failed_ = false;
};

// Every request on m fails at once with `message` (and the streaming callback
// never runs); `name` names the handle in the reports.
inline void expect_every_call_fails(Child& child, OrvoModel* m, const std::string& message,
                                    const std::string& name) {
  int callbacks = 0;
  auto count = [](const char*, void* user) { ++*static_cast<int*>(user); };
  char buf[1 << 12];
  const uint8_t pcm[4] = {1, 0, 2, 0};
  struct Call {
    const char* name;
    std::function<int()> run;
  };
  const Call calls[] = {
      {"complete", [&] { return orvo_complete(m, kMessages, kOptions, nullptr, buf, sizeof buf); }},
      {"complete_stream",
       [&] {
         return orvo_complete_stream(m, kMessages, kOptions, nullptr, buf, sizeof buf, count,
                                     &callbacks);
       }},
      {"embed", [&] { return orvo_embed(m, "hello", buf, sizeof buf); }},
      {"transcribe", [&] { return orvo_transcribe(m, pcm, sizeof pcm, 0, buf, sizeof buf); }},
  };
  for (const Call& c : calls) {
    child.step(std::string(c.name) + " on " + name);
    const int got = c.run();
    child.expect_eq(std::to_string(got) + " " + last_error(), "-1 " + message,
                    std::string(c.name) + " on " + name);
  }
  child.expect_eq(std::to_string(callbacks), "0", "callbacks from " + name);
}

// What arrives on fd until every writer has closed it, for two minutes at
// most; `eof` tells whether they did.
inline std::string read_until_eof(int fd, bool& eof) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  eof = false;
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else {
      eof = true;
    }
  }
  return got;
}

// Polls done() every millisecond for a minute at most; its last answer.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}

// The parent's side: the child's problems, or why it did not end well (with
// the step it was at). A child still running after the bound is killed.
inline std::string await_child(pid_t pid, Pipe& p) {
  close(p.fd[1]);
  p.fd[1] = -1;
  bool eof = false;
  const std::string lines = read_until_eof(p.fd[0], eof);
  std::string report, at = "start";
  for (size_t b = 0, e; b < lines.size(); b = e + 1) {
    e = lines.find('\n', b);
    if (e == std::string::npos) e = lines.size();
    const std::string line = lines.substr(b, e - b);
    if (line.rfind("at ", 0) == 0) {
      at = line.substr(3);
    } else if (!line.empty()) {
      report += line + "\n";
    }
  }
  if (!eof) {
    kill(pid, SIGKILL);
    report += "child did not finish; killed at " + at + "\n";
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return report + "waitpid failed\n";
  if (WIFSIGNALED(status) && eof) {
    report += "child ended by signal " + std::to_string(WTERMSIG(status)) +
              (WTERMSIG(status) == SIGALRM ? " (hung)" : "") + " at " + at + "\n";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && report.empty()) {
    report += "child exited with " + std::to_string(WEXITSTATUS(status)) + "\n";
  }
  return report;
}

// Runs body in a forked child bounded by `limit_s` (see Child) and returns
// its report (see await_child).
inline std::string run_in_child(unsigned limit_s, const std::function<void(Child&)>& body) {
  Pipe p;
  const pid_t pid = fork();
  if (pid == 0) {
    Child child(p, limit_s);
    body(child);
    child.end();
  }
  if (pid < 0) return "fork failed\n";
  return await_child(pid, p);
}

}  // namespace orvo_host
