// UserSession: the abstract connection of one user, through which an event reaches its client.
#pragma once

#include <atomic>
#include <cstdint>

class HVNString;
class OVMessage;
class UserData;

// Implemented by the TCP, UDP and HTTP sessions. Reference counted from any thread (I/O
// workers, web server request threads, event threads); the user data pointer is set and read
// on the event's thread only.
class UserSession {
 public:
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  // Binds the user record; no reference is taken (the record holds one to the session).
  virtual void setUserData(UserData* userData) { userData_ = userData; }
  virtual UserData* getUserData() { return userData_; }
  // Sends one message to the client; the result is not examined by the event.
  virtual int sendMessage(OVMessage* message) = 0;
  // Closes the session from the server's side.
  virtual void teardown() = 0;
  // The kind of session, for trace lines.
  virtual const HVNString& getTypeString() = 0;
  // The three have bodies, reached only by a qualified call from a subclass: each traces the
  // call at level 3; sendMessage gives -1, getTypeString an empty text.
  virtual void addRef();
  // The last release deletes the session.
  virtual void release();
  virtual ~UserSession() = default;

 protected:
  UserSession() = default;

 private:
  UserData* userData_ = nullptr;
  std::atomic<int32_t> referenceCount_{1};  // last, so a subclass's first field fills the padding
};
