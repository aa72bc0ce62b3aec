// runLocked: work done under a lock whose exceptions go to the crash file.
#pragma once

#include <string>

#include "runtime/Trace.h"

// Holds lock through Guard while work runs. An exception from work is caught, the line
// "Exception caught betn locks in <where>" is appended to the crash file, and the lock is
// released all the same. False when work threw.
template <class Guard, class Lock, class Work>
bool runLocked(Lock& lock, const char* where, Work&& work) {
  Guard guard(lock);
  try {
    work();
    return true;
  } catch (...) {
    writeCrashLine(std::string("Exception caught betn locks in ") + where);
    return false;
  }
}
