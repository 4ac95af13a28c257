// A model bundle's directory, opened once per model open. Every file of the
// open is read relative to this one handle, so a directory replaced meanwhile
// (its path a symbolic link that an updater switches with rename) gives the
// open one version whole, never files of two.
#pragma once

#include <filesystem>

namespace orvo {

class BundleDir {
 public:
  // Follows a symbolic link at this moment. Never fails: a path that is no
  // directory, or cannot be opened, holds no handle, and every file in it
  // then counts as missing.
  explicit BundleDir(std::filesystem::path path);
  BundleDir(const BundleDir&) = delete;
  BundleDir& operator=(const BundleDir&) = delete;
  ~BundleDir();

  // The path as given (for messages).
  const std::filesystem::path& path() const { return path_; }
  // Whether `name` is a regular file: symbolic links inside are followed, and
  // an entry whose metadata cannot be read counts as missing.
  bool has_regular_file(const char* name) const;
  // `name` opened read-only (close-on-exec); -1 with errno set on failure.
  int open_file(const char* name) const;
  // The handle, for openat; -1 when the directory could not be opened.
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace orvo
