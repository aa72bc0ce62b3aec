// LogFile: exclusive creation with mode 0640, and moves that never replace a file.
#include "runtime/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr mode_t kLogFileMode = 0640;

std::string joinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The name itself for 0, else "-n" before its last dot (or at its end without one).
std::string suffixedName(const std::string& name, int n) {
  if (n == 0) return name;
  const std::string suffix = "-" + std::to_string(n);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// A descriptor of a new file at path, or -1 (EEXIST when the path is taken).
int createNew(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
  // The umask may have taken bits away; the mode is part of what the file promises.
  if (fd >= 0) ::fchmod(fd, kLogFileMode);
  return fd;
}

// Closes fd, keeping the errno of an earlier failure.
void closeKeepingErrno(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
}

bool copyAll(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += put;
    }
  }
}

// Copies the file at from to a new file at to; false (EEXIST when to is taken) leaves no copy.
bool copyToNewFile(const std::string& from, const std::string& to) {
  const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return false;
  const int target = createNew(to);
  if (target < 0) {
    closeKeepingErrno(source);
    return false;
  }
  bool copied = copyAll(source, target);
  closeKeepingErrno(source);
  // A failed close of the copy can mean lost data (a full disk on some file systems).
  if (::close(target) != 0) copied = false;
  if (!copied) {
    const int error = errno;
    ::unlink(to.c_str());
    errno = error;
  }
  return copied;
}

// Moves from to to unless to exists (EEXIST).
bool moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // EXDEV: another file system. EINVAL: one that cannot rename without replacing.
  if (errno != EXDEV && errno != EINVAL) return false;
  if (!copyToNewFile(from, to)) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

LogFile::~LogFile() { close(); }

bool LogFile::create(const std::string& directory, const std::string& name) {
  close();
  if (directory.empty()) {
    errno = EINVAL;
    return false;
  }
  for (int n = 0; n <= kMaxSuffix; ++n) {
    const std::string candidate = suffixedName(name, n);
    const std::string path = joinPath(directory, candidate);
    const int fd = createNew(path);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
      const int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      errno = error;
      return false;
    }
    requestedName_ = name;
    name_ = candidate;
    path_ = path;
    return true;
  }
  errno = EEXIST;
  return false;
}

size_t LogFile::write(std::string_view text) {
  if (file_ == nullptr || text.empty()) return 0;
  return std::fwrite(text.data(), 1, text.size(), file_);
}

void LogFile::close() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

bool LogFile::moveTo(const std::string& directory) {
  if (file_ != nullptr || path_.empty() || directory.empty()) {
    errno = EINVAL;
    return false;
  }
  if (joinPath(directory, name_) == path_) return true;
  for (int n = 0; n <= kMaxSuffix; ++n) {
    const std::string candidate = suffixedName(requestedName_, n);
    const std::string target = joinPath(directory, candidate);
    if (!moveWithoutReplacing(path_, target)) {
      if (errno == EEXIST) continue;
      return false;
    }
    name_ = candidate;
    path_ = target;
    return true;
  }
  errno = EEXIST;
  return false;
}
