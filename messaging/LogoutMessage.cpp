// LostUserMessage's trace text.
#include "messaging/LogoutMessage.h"

// Builds the full text before cutting it, so prefixes over 45 characters lose the end of the
// 18-character suffix.
HVNString LostUserMessage::describe(const HVNString& prefix) {
  HVNString text = prefix;
  text += " : LostUserMessage";
  return text.substr(0, kDescribeLimit);
}
