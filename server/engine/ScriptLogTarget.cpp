// ScriptLogTarget: replacing the node and logging on it under its lock.
#include "server/engine/ScriptLogTarget.h"

#include <cstdarg>

#include "server/cluster/MgmtNode.h"

// Keeps one management node behind a lock and writes formatted lines to it. Replacing, removing
// and writing all take that lock, so a line reaches the old node, the new one or none.
void ScriptLogTarget::attach(MgmtNode* parent, const HVNString& name, const HVNString& moniker) {
  ThreadLockGuard guard(lock_);  // recursive: detach takes it again
  detach();
  if (parent != nullptr) node_ = parent->createChild(name, moniker, "");
}

void ScriptLogTarget::detach() {
  ThreadLockGuard guard(lock_);
  if (node_ != nullptr) node_->destroy();
  node_ = nullptr;
}

void ScriptLogTarget::log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logFormatted(level, format, args);
  va_end(args);
}

void ScriptLogTarget::logLimited(LogRateLimit& limit, int level, const char* format, ...) {
  if (!limit.admit([&](const std::string& count) { log(level, "%s", count.c_str()); })) return;
  va_list args;
  va_start(args, format);
  logFormatted(level, format, args);
  va_end(args);
}

void ScriptLogTarget::logFormatted(int level, const char* format, va_list args) {
  HVNString text;
  // Formatted before locking, so the lock is held only for the node's use.
  text.vformat(format, args);
  ThreadLockGuard guard(lock_);
  // Passed through "%s" so that a percent sign in the text is not read as a format.
  if (node_ != nullptr) node_->log(level, "%s", text.c_str());
}
