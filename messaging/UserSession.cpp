// UserSession's reference counting.
#include "messaging/UserSession.h"

void UserSession::addRef() { referenceCount_.fetch_add(1, std::memory_order_relaxed); }

void UserSession::release() {
  // acq_rel so that every holder's writes are seen by the deleting thread.
  if (referenceCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}
