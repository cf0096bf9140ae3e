/*
 * Wraps POSIX descriptor calls for whole-file work. File owns one descriptor, and every operation
 * returns a FileStatus carrying errno and the failing call's name instead of throwing; the free
 * functions act on paths. Read and Write loop over short transfers and EINTR, so callers see
 * either a complete transfer or an error.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace platform {
namespace {

// Reads errno, so it must be called right after the failing call.
FileStatus Failed(const char* call) { return {errno, call}; }

// Owns an open descriptor and closes it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Gives "call: message", e.g. "open: No such file or directory".
std::string FileStatus::ToString() const {
  if (ok()) return "ok";
  char text[256];
  // The GNU strerror_r returns its text, which may or may not be the buffer.
  const char* message = strerror_r(error, text, sizeof text);
  return std::string(call) + ": " + message;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// On failure `out` keeps what it held.
FileStatus File::OpenForReading(const std::string& path, File& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failed("open");
  out = File(fd);
  return {};
}

// Truncates an existing file and fails on a symbolic link as the last path component. If fchmod
// fails, the local File closes the descriptor and `out` is left untouched.
FileStatus File::CreateForWriting(const std::string& path, File& out) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failed("open");
  File file(fd);
  // O_CREAT's mode is filtered by the umask and does not apply to a file that already existed.
  if (::fchmod(fd, 0600) != 0) return Failed("fchmod");
  out = std::move(file);
  return {};
}

FileStatus File::Size(uint64_t& size) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Failed("fstat");
  size = static_cast<uint64_t>(st.st_size);
  return {};
}

// Stops early only at end of file: an ok status with `got` < `size` means the file ended, e.g.
// `got` is 10 for a 10-byte file read with size 16.
FileStatus File::Read(void* buffer, size_t size, size_t& got) {
  auto* p = static_cast<char*>(buffer);
  got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd_, p + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("read");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return {};
}

FileStatus File::Write(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("write");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

FileStatus File::Flush() {
  if (::fsync(fd_) != 0) return Failed("fsync");
  return {};
}

FileStatus File::Close() {
  const int fd = std::exchange(fd_, -1);
  // Linux frees the descriptor even when close reports an error, so it is never retried.
  if (::close(fd) != 0) return Failed("close");
  return {};
}

// Fails with EEXIST instead of overwriting an existing `to`.
FileStatus RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return Failed("renameat2");
  return {};
}

FileStatus DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Failed("unlink");
  return {};
}

// lstat does not follow a final symbolic link, so a dangling link counts as existing; any stat
// error reads as absent.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The descriptor is closed whether or not fsync fails; the fsync error is the one returned.
FileStatus FlushFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failed("open");
  FileStatus status;
  if (::fsync(fd) != 0) status = Failed("fsync");
  ::close(fd);
  return status;
}

// Cuts at the last slash: "a/b/c" gives "a/b", "c" gives ".", "/c" gives "/", and "a/b/" gives
// "a/b".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Nullopt when the path cannot be opened, is not a regular file or a read fails; an empty file
// gives an empty string. Reading goes on until read returns 0, not just up to the size fstat saw.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is then refused as not regular.
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data;
  char chunk[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace platform
