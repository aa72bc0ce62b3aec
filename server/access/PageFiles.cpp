// PageFiles: safe page names, and page files read and written inside the content directory.
#include "server/access/PageFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

std::string trimmedDirectory(const HVNString& directory) {
  std::string text(directory.c_str(), directory.length());
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The page's file, relative to the content directory.
std::string relativePagePath(int32_t blockId, int32_t playtimeId, std::string_view name) {
  return std::to_string(blockId) + "/" + std::to_string(playtimeId) + "/" + std::string(name) +
         ".hvn";
}

// The file opened through a resolution the kernel keeps beneath the directory: a ".." or a
// symbolic link that would lead out, or any absolute link, fails. One call per request, which
// matters since page files are read on every request. -1 when it fails.
int openBeneath(const std::string& directory, const std::string& relative, int flags,
                mode_t mode = 0) {
  const int directoryFd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) return -1;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, directoryFd, relative.c_str(), &how, sizeof how);
  ::close(directoryFd);
  return static_cast<int>(fd);
}

bool makeDirectory(const std::string& path) {
  return ::mkdir(path.c_str(), 0750) == 0 || errno == EEXIST;
}

bool readWhole(int fd, std::string& text) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  text.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // a file that shrank meanwhile ends where its bytes end
    done += static_cast<size_t>(got);
  }
  text.resize(done);
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

}  // namespace

namespace PageFiles {

bool isSafeName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

HVNString headerSafeContentType(std::string_view text) {
  const size_t end = text.find_first_of("\r\n");
  const std::string_view line = text.substr(0, end);
  // A NUL would end the text early anyway; an HVNString ends at it.
  return HVNString(line.data(), static_cast<int>(line.size()));
}

bool readPage(const HVNString& directory, int32_t blockId, int32_t playtimeId,
              std::string_view name, NoCaseHVNString& body, NoCaseHVNString& contentType) {
  if (directory.length() == 0 || !isSafeName(name)) return false;
  const int fd = openBeneath(trimmedDirectory(directory),
                             relativePagePath(blockId, playtimeId, name), O_RDONLY);
  if (fd < 0) return false;
  std::string text;
  const bool read = readWhole(fd, text);
  ::close(fd);
  if (!read) return false;
  const size_t lineEnd = text.find('\n');
  if (lineEnd == std::string::npos) {
    contentType = HVNString(PageFiles::kDefaultContentType);
    body = HVNString(text.data(), static_cast<int>(text.size()));
  } else {
    contentType = headerSafeContentType(std::string_view(text).substr(0, lineEnd));
    body = HVNString(text.data() + lineEnd + 1, static_cast<int>(text.size() - lineEnd - 1));
  }
  return true;
}

bool writePage(const HVNString& directory, int32_t blockId, int32_t playtimeId,
               std::string_view name, std::string_view text, std::string_view contentType) {
  if (directory.length() == 0 || !isSafeName(name)) return false;
  const std::string base = trimmedDirectory(directory);
  const std::string blockDirectory = base + "/" + std::to_string(blockId);
  const std::string pageDirectory = blockDirectory + "/" + std::to_string(playtimeId);
  if (!makeDirectory(blockDirectory) || !makeDirectory(pageDirectory)) return false;
  const int fd = openBeneath(base, relativePagePath(blockId, playtimeId, name),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  const HVNString type = headerSafeContentType(contentType);
  const bool written = writeAll(fd, std::string_view(type.c_str(), type.length())) &&
                       writeAll(fd, "\n") && writeAll(fd, text);
  ::close(fd);
  return written;
}

}  // namespace PageFiles
