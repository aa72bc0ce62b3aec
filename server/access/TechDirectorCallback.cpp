// TechDirectorCallback: one command's reply, handed from the event's thread to the request.
#include "server/access/TechDirectorCallback.h"

void TechDirectorCallback::handleXml(const HVNString& text) {
  reply_ = text;
  replyEvent_.set();
}

bool TechDirectorCallback::wait(uint32_t limitMs) { return replyEvent_.wait(limitMs); }
