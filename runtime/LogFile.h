// LogFile: a log file written in one directory and moved to its final one once closed, never
// over an existing file.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Files are created with mode 0640. A name that is taken, in the directory where the file is
// made or in the one it moves to, gets a numeric suffix before its last dot ("a.xml", "a-1.xml",
// "a-2.xml", ...): log names carry the time to the second, and two files named in the same
// second must not overwrite one another. Directories end in "/" (one is added when missing); an
// empty directory is refused, never read as the working directory or the root. Failures leave
// errno set. One thread at a time.
class LogFile {
 public:
  // Suffixes tried before a name counts as unavailable (EEXIST).
  static constexpr int kMaxSuffix = 9999;

  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // An open file is closed where it is.
  ~LogFile();

  // Closes an open file where it is, then creates directory + name (or a suffixed name) for
  // writing. False when no file could be made.
  bool create(const std::string& directory, const std::string& name);
  bool isOpen() const { return file_ != nullptr; }
  // The bytes written; fewer after a write error, which leaves the file open.
  size_t write(std::string_view text);
  // Write and close errors are not reported: a log must never stop its writer.
  void close();
  // Moves the closed file into directory under the name it was created with (suffixed when
  // taken): a rename that never replaces, or across file systems a copy to a new file and the
  // removal of the old one. True when the file is there, also when it already was; false when
  // it stays where it was.
  bool moveTo(const std::string& directory);

  // The name and path of the file as it is now, suffix included; empty before the first create.
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  std::FILE* file_ = nullptr;
  std::string requestedName_;  // the name asked for, from which moves suffix afresh
  std::string name_;
  std::string path_;
};
