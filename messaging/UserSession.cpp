// UserSession's reference counting and the bodies of its pure operations.
#include "messaging/UserSession.h"

#include "runtime/HVNString.h"
#include "runtime/Trace.h"

int UserSession::sendMessage(OVMessage*) {
  traceLog("Old pure virtual function call: UserSession::sendMessage", 3);
  return -1;
}

void UserSession::teardown() {
  traceLog("Old pure virtual function call: UserSession::teardown", 3);
}

const HVNString& UserSession::getTypeString() {
  traceLog("Old pure virtual function call: UserSession::getTypeString", 3);
  static const HVNString empty;
  return empty;
}

void UserSession::addRef() { referenceCount_.fetch_add(1, std::memory_order_relaxed); }

void UserSession::release() {
  // acq_rel so that every holder's writes are seen by the deleting thread.
  if (referenceCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}
