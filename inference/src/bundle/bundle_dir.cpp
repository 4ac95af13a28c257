#include "bundle/bundle_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvo {

BundleDir::BundleDir(std::filesystem::path path) : path_(std::move(path)) {
  // O_PATH: a directory that may be searched but not listed still opens, as
  // it did when each file was opened by its full path. An empty path names
  // the working directory, as "" / "config.json" did.
  const char* at = path_.empty() ? "." : path_.c_str();
  fd_ = ::open(at, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

BundleDir::~BundleDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool BundleDir::has_regular_file(const char* name) const {
  if (fd_ < 0) return false;
  struct stat st;
  return ::fstatat(fd_, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

int BundleDir::open_file(const char* name) const {
  if (fd_ < 0) {
    errno = ENOENT;
    return -1;
  }
  return ::openat(fd_, name, O_RDONLY | O_CLOEXEC);
}

}  // namespace orvo
