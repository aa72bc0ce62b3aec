// ScriptLogTarget: the management node a script host logs to.
#pragma once

#include <cstdarg>

#include "runtime/HVNString.h"
#include "runtime/LogRateLimit.h"
#include "runtime/ThreadLock.h"

class MgmtNode;

// The host's thread logs through it while the event's thread replaces or removes the node; the
// lock keeps a line from reaching a node that is being destroyed. Safe from any thread. The
// owner detaches before it goes.
class ScriptLogTarget {
 public:
  ScriptLogTarget() = default;
  ScriptLogTarget(const ScriptLogTarget&) = delete;
  ScriptLogTarget& operator=(const ScriptLogTarget&) = delete;

  // Destroys the present node, if any, and with a parent creates the child that takes its place.
  void attach(MgmtNode* parent, const HVNString& name, const HVNString& moniker);
  void detach();
  // Formats the line and logs it on the node at the level; nothing while there is no node.
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The same under a limit, with the count of the lines held back before the next one let through.
  void logLimited(LogRateLimit& limit, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  void logFormatted(int level, const char* format, va_list args);

  ThreadLock lock_;
  MgmtNode* node_ = nullptr;  // guarded by lock_
};
