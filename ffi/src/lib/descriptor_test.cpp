// Descriptors as a daemon host treats them: between calls it may close every
// descriptor from 3 upwards and open files of its own, which take the freed
// numbers. An open model holds no descriptor, so nothing the library does
// afterwards (a request, another open, a destroy) touches the host's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/host_bundle.h"
#include "orvo.h"

namespace fs = std::filesystem;

namespace {

// What the child reports through its exit status.
enum Step : int {
  kOk = 0,
  kFirstOpen = 10,
  kFirstComplete,
  kHostOpen,
  kHostFirstWrite,
  kSecondComplete,
  kSecondOpen,
  kHostSecondWrite,
  kHostFileMoved,
  kHostContents,
};

const char* step_name(int s) {
  switch (s) {
    case kFirstOpen: return "first model open failed";
    case kFirstComplete: return "completion before the descriptors were closed failed";
    case kHostOpen: return "the host could not open its files";
    case kHostFirstWrite: return "the host's first write failed";
    case kSecondComplete: return "completion after the host reopened its files failed";
    case kSecondOpen: return "second model open failed";
    case kHostSecondWrite: return "a host write after the destroys failed (descriptor closed?)";
    case kHostFileMoved: return "a host descriptor names another file after the destroys";
    case kHostContents: return "a host file's contents changed";
    default: return "unknown step";
  }
}

bool complete_once(OrvoModel* m) {
  std::vector<char> out(1 << 16);
  return orvo_complete(m, "[{\"role\":\"user\",\"content\":\"Hi\"}]", "{\"max_tokens\":4}",
                       nullptr, out.data(), out.size()) == 0;
}

bool write_all(int fd, const std::string& s) {
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

std::string read_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The host's side, in a forked child; a step that goes wrong ends it with
// that step's status.
[[noreturn]] void host_child(const fs::path& bundle, const fs::path& files_dir) {
  ::alarm(120);  // a hang fails the test instead of holding it
  OrvoModel* first = orvo_model_init(bundle.c_str());
  if (first == nullptr) ::_exit(kFirstOpen);
  if (!complete_once(first)) ::_exit(kFirstComplete);

  for (int fd = 3; fd <= 1024; ++fd) ::close(fd);
  constexpr int kFiles = 12;
  int fds[kFiles];
  std::vector<fs::path> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(files_dir / ("host_" + std::to_string(i) + ".txt"));
    fds[i] = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fds[i] < 0) ::_exit(kHostOpen);
    if (!write_all(fds[i], "first " + std::to_string(i) + "\n")) ::_exit(kHostFirstWrite);
  }

  if (!complete_once(first)) ::_exit(kSecondComplete);
  OrvoModel* second = orvo_model_init(bundle.c_str());
  if (second == nullptr) ::_exit(kSecondOpen);
  orvo_model_destroy(second);
  orvo_model_destroy(first);

  for (int i = 0; i < kFiles; ++i) {
    if (!write_all(fds[i], "second " + std::to_string(i) + "\n")) ::_exit(kHostSecondWrite);
    struct stat by_fd, by_path;
    if (::fstat(fds[i], &by_fd) != 0 || ::stat(paths[i].c_str(), &by_path) != 0 ||
        by_fd.st_ino != by_path.st_ino || by_fd.st_dev != by_path.st_dev)
      ::_exit(kHostFileMoved);
  }
  for (int i = 0; i < kFiles; ++i) ::close(fds[i]);
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    if (read_file(paths[i]) != "first " + n + "\nsecond " + n + "\n") ::_exit(kHostContents);
  }
  ::_exit(kOk);
}

TEST(HostDescriptors, ClosingEveryDescriptorBetweenCallsLeavesTheHostsFilesAlone) {
  const fs::path root = orvo_host::scratch_dir("orvo_descriptor_test_");
  const fs::path bundle = orvo_host::run_make_bundle(
      "qwen/qwen3-0.6b", root / "qwen3-0.6b",
      "--hidden 64 --layers 2 --heads 2 --kv-heads 1 --head-dim 32 --intermediate 128 "
      "--vocab 512 --tokenizer --seed 1 --scale 2");
  const fs::path files = root / "host_files";
  fs::create_directories(files);

  // The library is first used in the child, so no worker thread is lost to the fork.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << errno;
  if (pid == 0) host_child(bundle, files);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status)
                                 << (WTERMSIG(status) == SIGALRM ? " (hung)" : "");
  EXPECT_EQ(WEXITSTATUS(status), kOk) << step_name(WEXITSTATUS(status));
  fs::remove_all(root);
}

}  // namespace
