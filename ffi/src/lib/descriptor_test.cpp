// Descriptors as a daemon host treats them: between calls it may close every
// descriptor from 3 upwards and open files of its own, which take the freed
// numbers. An open model holds no descriptor, so nothing the library does
// afterwards (a request, another open, a destroy) touches the host's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/host_bundle.h"
#include "../../tests/host_child.h"
#include "orvo.h"

namespace fs = std::filesystem;

namespace {

using orvo_host::Child;
using orvo_host::write_all;

bool complete_once(OrvoModel* m) {
  std::vector<char> out(1 << 16);
  return orvo_complete(m, "[{\"role\":\"user\",\"content\":\"Hi\"}]", "{\"max_tokens\":4}", nullptr,
                       out.data(), out.size()) == 0;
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

// The host's side, in a forked child; a step that goes wrong ends it.
[[noreturn]] void host_child(Child& c, const fs::path& bundle, const fs::path& files_dir) {
  c.step("first model open");
  OrvoModel* first = orvo_model_init(bundle.c_str());
  if (!c.check(first != nullptr, "first model open failed")) c.end();
  if (!c.check(complete_once(first), "completion before the descriptors were closed failed"))
    c.end();

  c.step("closing every descriptor from 3 up");
  for (int fd = 3; fd <= 1024; ++fd)
    if (fd != c.fd()) ::close(fd);
  constexpr int kFiles = 12;
  int fds[kFiles];
  std::vector<fs::path> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(files_dir / ("host_" + std::to_string(i) + ".txt"));
    fds[i] = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!c.check(fds[i] >= 0, "the host could not open its files") ||
        !c.check(write_all(fds[i], "first " + std::to_string(i) + "\n"),
                 "the host's first write failed"))
      c.end();
  }

  c.step("requests after the host reopened its files");
  if (!c.check(complete_once(first), "completion after the host reopened its files failed"))
    c.end();
  OrvoModel* second = orvo_model_init(bundle.c_str());
  if (!c.check(second != nullptr, "second model open failed")) c.end();
  orvo_model_destroy(second);
  orvo_model_destroy(first);

  c.step("the host's files after the destroys");
  for (int i = 0; i < kFiles; ++i) {
    if (!c.check(write_all(fds[i], "second " + std::to_string(i) + "\n"),
                 "a host write after the destroys failed (descriptor closed?)"))
      c.end();
    struct stat by_fd, by_path;
    if (!c.check(::fstat(fds[i], &by_fd) == 0 && ::stat(paths[i].c_str(), &by_path) == 0 &&
                     by_fd.st_ino == by_path.st_ino && by_fd.st_dev == by_path.st_dev,
                 "a host descriptor names another file after the destroys"))
      c.end();
  }
  for (int i = 0; i < kFiles; ++i) ::close(fds[i]);
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    c.expect_eq(read_file(paths[i]), "first " + n + "\nsecond " + n + "\n",
                "host file " + n + " contents");
  }
  c.end();
}

TEST(HostDescriptors, ClosingEveryDescriptorBetweenCallsLeavesTheHostsFilesAlone) {
  const fs::path root = orvo_host::scratch_dir("orvo_descriptor_test_");
  const fs::path bundle = orvo_host::small_bundle(root);
  const fs::path files = root / "host_files";
  fs::create_directories(files);

  // The library is first used in the child, so no worker thread is lost to the fork.
  EXPECT_EQ(orvo_host::run_in_child(120, [&](Child& c) { host_child(c, bundle, files); }), "");
  fs::remove_all(root);
}

}  // namespace
