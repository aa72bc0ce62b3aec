// MessageHandler: what executes a user message on its event's thread.
#pragma once

class OVMessage;
class UserSession;

// The running event implements this (EventLogic lives in the server, which depends on the
// message model and not the other way round), so OVMessage::execute reaches it through here.
class MessageHandler {
 public:
  // Runs on the handler's own thread. Takes over the session reference that the message held
  // (it may be null) and releases it.
  virtual void processUserMessage(OVMessage* message, UserSession* session) = 0;

 protected:
  ~MessageHandler() = default;
};
