// Helpers of the message tests: a session that counts its deletion, a recording handler and media
// visitor, a released-on-exit message pointer, XML parsing and the keys of a field list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "messaging/ContentItemMessage.h"
#include "messaging/FieldList.h"
#include "messaging/MessageHandler.h"
#include "messaging/OVMessage.h"
#include "messaging/UserSession.h"
#include "runtime/HVNString.h"
#include "runtime/XmlDocument.h"

// Counts its deletion in *deleted, so a test can tell how often it was released.
class CountingSession : public UserSession {
 public:
  explicit CountingSession(int* deleted) : deleted_(deleted) {}
  ~CountingSession() override { ++*deleted_; }
  int sendMessage(OVMessage*) override { return 0; }
  void teardown() override {}
  const HVNString& getTypeString() override { return type_; }

 private:
  int* deleted_;
  HVNString type_{"1"};
};

// Records what it was given and releases the session reference it takes over.
class RecordingHandler : public MessageHandler {
 public:
  void processUserMessage(OVMessage* message, UserSession* session) override {
    messages.push_back(message);
    sessions.push_back(session);
    sessionHeldDuringCall.push_back(message->getSession());
    if (session != nullptr) session->release();
  }
  std::vector<OVMessage*> messages;
  std::vector<UserSession*> sessions;
  std::vector<UserSession*> sessionHeldDuringCall;
};

inline std::unique_ptr<AdvXMLParser::Document> parse(const char* text) {
  return AdvXMLParser::Document::parse(HVNString(text));
}

// Records each medium it is offered as "path|url|location".
class RecordingVisitor : public ContentMediaIterator {
 public:
  void visit(const HVNString& path, const HVNString& url, int16_t location) override {
    seen.push_back(std::string(path.c_str()) + "|" + url.c_str() + "|" + std::to_string(location));
  }
  std::vector<std::string> seen;
};

// A new message of class M that has read the element of the text.
template <typename M>
M* readXml(const char* text) {
  auto* message = new M();
  message->fromXML(parse(text)->getRoot());
  return message;
}

inline std::vector<std::string> keys(const FieldList& list) {
  std::vector<std::string> names;
  for (FieldList::ConstIterator it(list); !it.isDone(); it.Step()) {
    names.push_back(it.iterator().key.c_str());
  }
  return names;
}
