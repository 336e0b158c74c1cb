#pragma once
// The few POSIX calls that durable file writing rests on, behind an interface
// so that tests can make any one of them fail (or write short) and check what
// is left on disk. Each method has the system call's contract: a negative
// result with `errno` set on failure. `system_file_io()` passes straight
// through to the system; code takes a `FileIo&` defaulting to it.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error/error.h"

namespace velumi {

class FileIo {
 public:
  virtual ~FileIo() = default;

  virtual int open(const char* path, int flags, mode_t mode);
  virtual int close(int fd);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual ssize_t read(int fd, void* data, std::size_t size);
  // The file's length, or -1.
  virtual off_t size(int fd);
  virtual int fsync(int fd);
  virtual int fdatasync(int fd);
  virtual int ftruncate(int fd, off_t length);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  // Creates a directory from a template ending in "XXXXXX", replacing the
  // Xs in place; returns nullptr on failure.
  virtual char* mkdtemp(char* path_template);
  virtual int rmdir(const char* path);
};

// The pass-through implementation; stateless, shared by all callers.
FileIo& system_file_io();

// Writes every byte to `fd`, retrying writes interrupted by a signal and
// continuing after short writes; a write that accepts no bytes is an error.
// Errors read "failed to write `{path}`: …".
Result<void> write_all(FileIo& io, int fd, std::span<const std::byte> bytes, std::string_view path);

// Makes the entries of `dir` (a created or renamed file) durable.
// Errors read "failed to sync directory `{dir}`: …".
Result<void> sync_directory(FileIo& io, const std::filesystem::path& dir);

}  // namespace velumi
