// EventLogic: the users' messages: logins, scoring of answers and increments, identities,
// departures, pulled content, the reset of points and the mail step.
#include <string>

#include "messaging/ContentItemMessage.h"
#include "messaging/IncrementPointsMessage.h"
#include "messaging/LogUserDataMessage.h"
#include "messaging/LoginMessage.h"
#include "messaging/LoginResponseMessage.h"
#include "messaging/LogoutMessage.h"
#include "messaging/MessageTypes.h"
#include "messaging/PollResponseMessage.h"
#include "messaging/PollResultsMessage.h"
#include "messaging/PulledContentRequest.h"
#include "messaging/QuestionMessage.h"
#include "messaging/QuestionResponseMessage.h"
#include "messaging/ResetPointsMessage.h"
#include "messaging/UserSession.h"
#include "runtime/Trace.h"
#include "server/engine/EventLogic.h"
#include "server/engine/MailMessage.h"
#include "server/engine/Mailer.h"

// Carries a named assignment from the calling thread to the event's own thread. The name and
// identifier are held by value, so the caller's objects may be gone when it runs. It deletes
// itself in execute and in cancel alike, so whoever queues one must not touch it afterwards.
class EventLogic::AssignPulledContentTask : public Task {
 public:
  AssignPulledContentTask(EventLogic* event, const HVNString& name,
                          const ContentIdentifier& identifier)
      : event_(event), name_(name.c_str()), identifier_(identifier) {}
  void execute() override {
    event_->doAssignPulledContent(name_, identifier_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
  NoCaseHVNString name_;
  ContentIdentifier identifier_;
};

// Maps each message type to its handler. processUserMessage scans it in order and stops at the
// first match, so each type needs one row only; a type without a row is passed over without a log
// entry.
const EventLogic::HandlerEntry EventLogic::kHandlers[] = {
    {OVMessage::kLogin, &EventLogic::handleLoginMessage},
    {OVMessage::kPollResponse, &EventLogic::handlePollResponseMessage},
    {OVMessage::kQuestionResponse, &EventLogic::handleQuestionResponseMessage},
    {OVMessage::kLogUserData, &EventLogic::handleLogUserDataMessage},
    {OVMessage::kLogout, &EventLogic::handleLogoutMessage},
    {OVMessage::kIncrementPoints, &EventLogic::handleIncrementPointsMessage},
    {OVMessage::kLostUser, &EventLogic::handleLostUserMessage},
    {OVMessage::kUpdateIdentity, &EventLogic::handleIdentityUpdateMessage},
    {OVMessage::kPulledContentRequest, &EventLogic::handlePulledContentRequestMessage},
};

// The reference added here keeps the session alive while the message waits in the queue;
// processUserMessage gives it back once the handler is done. A null session is let through and
// reaches no handler.
void EventLogic::handleMessage(OVMessage* message, UserSession* session) {
  if (session != nullptr) session->addRef();
  // The context has to be set before the message is queued, because the event's thread may take it
  // up at once.
  message->setContext(session, this);
  queueTask(message);
}

void EventLogic::assignPulledContent(const HVNString& name, const ContentIdentifier& identifier) {
  queueTask(new AssignPulledContentTask(this, name, identifier));
}

// Runs on the event's own thread, which is why the handlers use users_ and pulledContent_ without
// a lock.
void EventLogic::processUserMessage(OVMessage* message, UserSession* session) {
  assertOnOwnerThread();
  if (session != nullptr) {
    for (const HandlerEntry& entry : kHandlers) {
      if (entry.type == message->getType()) {
        (this->*entry.handler)(message, session);
        break;
      }
    }
    // Released here and not in the handlers, so they can return early at any point and still use
    // the session up to their last line, even after a teardown.
    session->release();
  }
}

UserData* EventLogic::findUser(uint32_t uniqueId) {
  return users_.contains(uniqueId) ? users_.lookup(uniqueId) : nullptr;
}

void EventLogic::stampMessage(OVMessage* message) {
  int32_t mode;
  SystemTime start;
  {
    // Mode and start time are copied under one lock so that they belong together; the clock is
    // read and the message stamped after the lock is dropped.
    ThreadLockGuard guard(getLock());
    mode = mode_;
    start = modeStart_;
  }
  // Whole seconds, towards zero: a mode announced ahead gives negative seconds.
  const int64_t seconds = SystemTime::now().millisecondsSince(start) / 1000;
  // The narrowing to 16 bits wraps: 3500 ms gives 3, a mode starting in 2500 ms gives -2 and is
  // stamped as 65534, and 70000 seconds are stamped as 4464.
  message->setStamps(static_cast<uint16_t>(mode), static_cast<uint16_t>(seconds));
}

// The caller returns straight after this. The session object itself outlives the teardown, as the
// reference taken in handleMessage is still held.
void EventLogic::rejectUnknownUser(UserSession* session, const char* text) {
  logClientFault(1, text);
  session->teardown();
}

// Undoes both links made at login, the table entry and the session's pointer, before deleting the
// record. The pointer is cleared only if it still names this user. Callers log the departure
// first, since the user is gone on return.
void EventLogic::dropUser(UserData* user) {
  users_.remove(user->getUniqueId());
  UserSession* session = user->getSession();
  if (session->getUserData() == user) session->setUserData(nullptr);
  delete user;
}

void EventLogic::handleLoginMessage(OVMessage* message, UserSession* session) {
  auto* login = dynamic_cast<LoginMessage*>(message);
  if (login == nullptr) return;
  // The lambda makes the search skip ids still in the table. 0 means that none was free, so no
  // user is ever stored under 0.
  const uint32_t uniqueId = uniqueIds_.next([this](uint32_t id) { return users_.contains(id); });
  if (uniqueId == 0) {
    rejectUnknownUser(session, "Unable to log a user in because every unique id is in use");
    return;
  }
  // A session holds one user: a second login replaces the first record, which no logout could
  // reach any more and which would keep the session until the event ends.
  if (UserData* previous = session->getUserData()) {
    logger_.logLogout(*previous, false);
    dropUser(previous);
  }
  auto* user = new UserData(session, uniqueId, login->getUsername(), login->getUserData(),
                            login->getStartScore(), login->getEmail());
  session->setUserData(user);
  users_.insert(uniqueId, user);
  log(2, "Adding user %s.", login->getUsername().c_str());

  // The handler owns one reference to the response and gives it up after sending. Scene, segment,
  // round and offset travel as 16-bit values, so only -32768 to 32767 arrive unchanged.
  auto* response = new LoginResponseMessage();
  response->setInfo(blockConfig_.getBlockId(), eventId_, getPlaytimeId(),
                    static_cast<int16_t>(scene_), static_cast<int16_t>(segment_),
                    static_cast<int16_t>(round_), static_cast<int16_t>(roundOffset_),
                    blockConfig_.getLoginResponse());
  stampMessage(response);
  session->sendMessage(response);
  response->release();
  logger_.logLogin(*login, *user);
}

// Shared end of a logout and a lost connection. Since dropUser clears the session's pointer, a
// second such message for the same session finds no user: nothing is logged twice and only the
// teardown is repeated.
void EventLogic::removeUser(UserSession* session, bool lost) {
  if (UserData* user = session->getUserData()) {
    if (lost) {
      log(2, "Lost user %s.", user->getUsername().c_str());
    } else {
      log(2, "User %s has logged out.", user->getUsername().c_str());
    }
    logger_.logLogout(*user, lost);
    dropUser(user);
  }
  session->teardown();
}

void EventLogic::handleLogoutMessage(OVMessage*, UserSession* session) {
  removeUser(session, false);
}

void EventLogic::handleLostUserMessage(OVMessage*, UserSession* session) {
  removeUser(session, true);
}

void EventLogic::handleIncrementPointsMessage(OVMessage* message, UserSession* session) {
  auto* increment = dynamic_cast<IncrementPointsMessage*>(message);
  UserData* user = session->getUserData();
  // The user is checked before the message's class: an unknown user loses the session, while a
  // message of the wrong class is merely ignored.
  if (user == nullptr) {
    rejectUnknownUser(session, "Received an increment points message from an unknown user");
    return;
  }
  if (increment == nullptr) return;
  user->addPoints(increment->getPoints(), increment->getTime());
  // An increment belongs to no item and no answer, so both are logged as 0.
  logger_.logResponse(*user, 0, OVMessage::kIncrementPoints, 0, increment->getPoints());
}

void EventLogic::handleLogUserDataMessage(OVMessage* message, UserSession* session) {
  auto* data = dynamic_cast<LogUserDataMessage*>(message);
  if (session->getUserData() == nullptr) {
    rejectUnknownUser(session, "Received a log user data message from an unknown user");
    return;
  }
  if (data != nullptr) logger_.logUserData(data->getHeader(), data->getLogString());
}

void EventLogic::handleIdentityUpdateMessage(OVMessage* message, UserSession* session) {
  auto* update = dynamic_cast<UpdateIdentityMessage*>(message);
  UserData* user = session->getUserData();
  if (user == nullptr) {
    rejectUnknownUser(session, "Received an identity update from an unknown user");
    return;
  }
  if (update == nullptr) return;
  // Applied before logging, so the record is written from the user's new identity. The table is
  // keyed by unique id and needs no change.
  user->setIdentity(update->getUsername(), update->getUserData(), update->getEmail());
  logger_.logIdentityUpdate(*update, *user);
}

void EventLogic::handlePollResponseMessage(OVMessage* message, UserSession* session) {
  auto* response = dynamic_cast<PollResponseMessage*>(message);
  UserData* user = session->getUserData();
  // Unlike in the other handlers, a response without a user is dropped here and the session stays
  // up.
  if (user == nullptr || response == nullptr) return;
  PollResultsMessage* results =
      refreshCachedItem(cachedPollResults_, OVMessage::kPollResults, response->getItemID());
  // Without the poll's results the response has no effect at all: no vote, no points, no log
  // record.
  if (results == nullptr) return;
  results->addVote(*response);
  user->addPoints(response->getPoints(), 0);
  if (results->hasAnswerEmail(response->getAnswer())) {
    sendMail(user, results->getAnswerEmail(response->getAnswer()));
  }
  logger_.logResponse(*user, response->getItemID(), OVMessage::kPollResponse, response->getAnswer(),
                      response->getPoints());
}

void EventLogic::handleQuestionResponseMessage(OVMessage* message, UserSession* session) {
  auto* response = dynamic_cast<QuestionResponseMessage*>(message);
  UserData* user = session->getUserData();
  if (user == nullptr) {
    rejectUnknownUser(session, "Received a question response message from an unknown user");
    return;
  }
  if (response == nullptr) return;
  QuestionMessage* question =
      refreshCachedItem(cachedQuestion_, OVMessage::kQuestion, response->getItemID());
  // The question decides whether the response counts and which mail follows; the points themselves
  // come from the message.
  if (question == nullptr) return;
  user->addPoints(response->getPoints(), response->getTime());
  logger_.logResponse(*user, response->getItemID(), OVMessage::kQuestionResponse,
                      response->getAnswer(), response->getPoints());
  if (question->hasAnswerEmail(response->getAnswer())) {
    sendMail(user, question->getAnswerEmail(response->getAnswer()));
  }
}

void EventLogic::handlePulledContentRequestMessage(OVMessage* message, UserSession* session) {
  auto* request = dynamic_cast<PulledContentRequest*>(message);
  if (session->getUserData() == nullptr) {
    rejectUnknownUser(session, "Received a pulled content request from an unknown user");
    return;
  }
  if (request == nullptr) return;
  // The lookup ignores case, but both replies carry the name as the client spelled it, along with
  // its request id.
  const NoCaseHVNString name(request->getContentName());
  OVMessage* reply = nullptr;
  if (!pulledContent_.contains(name)) {
    HVNString text;
    text.format(
        "Received a pulled content request for \"%s\" which doesn't exist in the pulled content "
        "store.",
        name.c_str());
    logClientFault(1, text);
    auto* error = new PulledContentErrorMessage();
    error->setError(PulledContentErrorMessage::kNotFound, request->getContentName(),
                    request->getRequestId());
    reply = error;
  } else {
    // The stored item serves every request, so the name and request id are set on a clone and the
    // store stays unchanged.
    auto* copy = static_cast<ContentItemMessage*>(pulledContent_.lookup(name)->clone());
    if (copy == nullptr) return;
    copy->setPulledContentName(request->getContentName());
    copy->setPulledContentRequestId(request->getRequestId());
    reply = copy;
  }
  // Stamped at reply time, so the client gets the current mode and its age, not those of the
  // moment the content was assigned.
  stampMessage(reply);
  session->sendMessage(reply);
  reply->release();
}

// Looks the item up in the current playtime's store and keeps a clone under the name. If the
// playtime or the item is missing, an entry already under that name stays as it was.
void EventLogic::doAssignPulledContent(const NoCaseHVNString& name,
                                       const ContentIdentifier& identifier) {
  assertOnOwnerThread();
  PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
  if (playtime == nullptr) {
    log(0,
        "Unable to assign content to the pulled content store because there is no active "
        "playtime.");
    return;
  }
  ContentCollection& store = playtime->getContentCollection();
  ContentItemMessage* item = store.borrowReference(identifier);
  if (item == nullptr) return;
  log(2, "Placing %s with id %d in the pulled content store with name \"%s\".",
      getMessageTypeName(identifier.getType()), identifier.getId(), name.c_str());
  if (pulledContent_.contains(name)) {
    // The old copy is released while its entry can still be looked up; removing the entry first
    // would lose the pointer.
    pulledContent_.lookup(name)->release();
    pulledContent_.remove(name);
  }
  auto* copy = static_cast<ContentItemMessage*>(item->clone());
  if (copy != nullptr) {
    copy->setPulledContentName(name);
    pulledContent_.insert(name, copy);
  }
  // Pairs with borrowReference; once the item is found, no path may return before this.
  store.release(item);
}

void EventLogic::resetPoints() {
  assertOnOwnerThread();
  // With no users there is nothing to reset, and the broadcast is skipped too.
  if (users_.count() == 0) return;
  // The list carries its own cursor, so nothing called in this loop may walk or change users_.
  for (users_.first(); !users_.isDone(); users_.Step()) users_.iterator().value->resetPoints();
  auto* reset = new ResetPointsMessage();
  broadcastMessage(reset);
  reset->release();
}

// Does nothing when the user has no address or only the placeholder for none, or when the current
// playtime has no template with this id. A missing mailer, by contrast, leaves a trace line.
void EventLogic::sendMail(UserData* user, int32_t templateId) {
  const HVNString& email = user->getEmail();
  if (email.length() == 0 || email == HVNString(kNoEmailAddress)) return;
  PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
  MailMessage* mail = playtime != nullptr ? playtime->getMailTemplate(templateId) : nullptr;
  if (mail == nullptr) return;
  Mailer* mailer = Mailer::peekInstance();
  if (mailer == nullptr) {
    traceLog("EventLogic::sendMail() - No mailer: mail template " + std::to_string(templateId) +
                 " not sent to user " + std::to_string(user->getUniqueId()),
             1);
    return;
  }
  mailer->send(mail, email);
}
