// ScriptLogTarget: replacing the node and logging on it under its lock.
#include "server/engine/ScriptLogTarget.h"

#include <cstdarg>

#include "server/cluster/MgmtNode.h"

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
  HVNString text;
  va_list args;
  va_start(args, format);
  text.vformat(format, args);
  va_end(args);
  logText(level, text);
}

void ScriptLogTarget::logLimited(LogRateLimit& limit, int level, const char* format, ...) {
  int32_t heldBack = 0;
  if (!limit.admit(heldBack)) return;
  if (heldBack > 0) logText(level, LogRateLimit::heldBackText(heldBack).c_str());
  HVNString text;
  va_list args;
  va_start(args, format);
  text.vformat(format, args);
  va_end(args);
  logText(level, text);
}

void ScriptLogTarget::logText(int level, const HVNString& text) {
  ThreadLockGuard guard(lock_);
  if (node_ != nullptr) node_->log(level, "%s", text.c_str());
}
