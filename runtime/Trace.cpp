// Trace and crash files: one write() per line on an O_APPEND descriptor, so lines from several
// threads never tear, and no lock is taken.
#include "runtime/Trace.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/Threads.h"
#include "runtime/OVException.h"

namespace {

// Static arrays keep one address for the life of the process, so crashFilePath() can return a bare
// pointer. setTraceDirectory() rewrites both in place without a lock.
char gTracePath[PATH_MAX] = "vessik.log";
char gCrashPath[PATH_MAX] = "VessikCrashes.txt";

void setPath(char* target, const std::string& directory, const char* name) {
  std::string path = directory.empty() ? std::string(name) : directory + "/" + name;
  // "logs" gives "logs/vessik.log", an empty directory the bare name. A path longer than the
  // buffer is cut to PATH_MAX - 1 bytes and still terminated.
  std::snprintf(target, PATH_MAX, "%s", path.c_str());
}

void appendLine(const char* path, std::string line) {
  // Joined to the text before writing, because a newline sent by a second write() could land after
  // another thread's line.
  line += '\n';
  // Opening for each line means a file that was renamed or deleted is created again by the next
  // line.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return;  // nothing is written and nothing reported
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace

void setTraceDirectory(const std::string& directory) {
  setPath(gTracePath, directory, "vessik.log");
  setPath(gCrashPath, directory, "VessikCrashes.txt");
}

std::string traceFilePath() { return gTracePath; }

const char* crashFilePath() { return gCrashPath; }

std::string traceTimeText() {
  std::time_t now = std::time(nullptr);
  char text[64] = "";
  if (ctime_r(&now, text) == nullptr) return std::string();
  size_t n = std::strlen(text);
  if (n > 0) text[n - 1] = '\0';  // ctime ends with a newline
  return text;
}

void traceLog(const std::string& text, int level) {
  if (text.empty()) return;
  traceLogIfEnabled(text, level);
}

void traceLogIfEnabled(const std::string& text, int level) {
  // Only 0 suppresses the line; negative levels are written like positive ones.
  if (level == 0) return;
  writeTraceLine(text);
}

void writeTraceLine(const std::string& text) {
  appendLine(gTracePath, traceTimeText() + " [" + std::to_string(platform::currentThreadId()) +
                             "] " + text);
}

void traceLogException(const std::string& where, const OVException& e, int level) {
  traceLogIfEnabled(where + " : " + e.getMessage(), level);
}

void traceLogException(const std::string& where, const std::exception& e, int level) {
  traceLogIfEnabled(where + " : " + e.what(), level);
}

void writeCrashLine(const std::string& text) { appendLine(gCrashPath, text); }

void reportMisusedCall(const std::string& text) {
  std::string line =
      traceTimeText() + "[" + std::to_string(platform::currentThreadId()) + "] " + text;
  // Flushed at once, so the report is not left in the stdio buffer if the process dies soon after.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
  writeCrashLine(line);
}
