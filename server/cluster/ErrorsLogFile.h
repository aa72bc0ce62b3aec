// ErrorsLogFile: the server's errors log, one file per tear period.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/LogFile.h"
#include "server/cluster/Management.h"

class ServerConfig;
class SystemTime;

// Written in the temporary log directory and moved to the "error-log" directory when it is
// torn: the header, one record per line (the level elements of MgmtNode::log with their
// "path"), and the footer. Management thread only.
class ErrorsLogFile final : public ErrorLog {
 public:
  struct Settings {
    int32_t serverId = 0;
    std::string tempDir;  // where the open file is written
    std::string doneDir;  // where a closed file goes
    std::string header;
    std::string footer;

    static Settings from(const ServerConfig& config);
  };

  explicit ErrorsLogFile(Settings settings) : settings_(std::move(settings)) {}
  // Closes the open file as close() does.
  ~ErrorsLogFile() override;

  // "Server3_03.05.2008-09.07.02_Errors.log" for server 3 at 2008-03-05 09:07:02 UTC.
  static std::string fileName(int32_t serverId, const SystemTime& when);

  // Closes the open file and starts the next one, named after the current time. When no file
  // can be made, records are dropped until the next tear.
  void tear();
  // Writes the footer, closes the file and moves it to the done directory.
  void close();
  bool isOpen() const { return file_.isOpen(); }
  // The open file's path; empty before the first tear.
  const std::string& path() const { return file_.path(); }

  void writeRecord(AdvXMLParser::Element* record) override;

 private:
  Settings settings_;
  LogFile file_;
};
