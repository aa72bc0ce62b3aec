// ErrorsLogFile: naming, tearing and writing the errors log.
#include "server/cluster/ErrorsLogFile.h"

#include <cerrno>
#include <cstring>

#include "runtime/HVNString.h"
#include "runtime/SystemTime.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/engine/ServerConfig.h"

// Keeps at most one errors log open: tear() finishes the current file and creates the next in the
// temporary directory, writeRecord() appends to it, and close() adds the footer and moves it to
// the done directory. Whether file_ is open steers these calls, so records that arrive after a
// failed tear() are dropped.
ErrorsLogFile::Settings ErrorsLogFile::Settings::from(const ServerConfig& config) {
  return {config.getServerId(), config.getTempLogDir().c_str(), config.getErrorLogDir().c_str(),
          config.getErrorLogHeader().c_str(), config.getErrorLogFooter().c_str()};
}

ErrorsLogFile::~ErrorsLogFile() { close(); }

std::string ErrorsLogFile::fileName(int32_t serverId, const SystemTime& when) {
  return "Server" + std::to_string(serverId) + "_" + when.text(1).c_str() + "_Errors.log";
}

void ErrorsLogFile::tear() {
  close();
  if (!file_.create(settings_.tempDir, fileName(settings_.serverId, SystemTime::now()))) {
    traceLog(std::string("ErrorsLogFile::tear() - No errors log until the next tear: ") +
                 (settings_.tempDir.empty() ? "no temporary log directory is configured"
                                            : std::strerror(errno)),
             3);
    return;
  }
  if (!settings_.header.empty()) file_.write(settings_.header);
}

void ErrorsLogFile::close() {
  // Nothing to finish on the first tear, or when the destructor follows an explicit close().
  if (!file_.isOpen()) return;
  file_.write(settings_.footer);
  file_.close();
  // A file that cannot be moved stays where it is, still complete.
  file_.moveTo(settings_.doneDir);
}

void ErrorsLogFile::writeRecord(AdvXMLParser::Element* record) {
  if (!file_.isOpen()) return;
  HVNString text;
  // The writer begins the element's text with a line feed, which puts each record on its own line.
  record->write(text);
  file_.write(std::string_view(text.c_str(), text.length()));
}
