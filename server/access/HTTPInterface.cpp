// HTTPInterface: page look-up, submissions with their bounded waits, field substitution and the
// page cache.
#include "server/access/HTTPInterface.h"

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/LoginMessage.h"
#include "messaging/OVMessage.h"
#include "server/access/PageFiles.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/ServerConfig.h"

namespace {

// Serves a block's pages to HTTP clients and lets their form fields reach the running event.
// handleRequest finds the page first, then passes a submission to the event through a session,
// waits if the type is a blocking one, and puts the reply's fields into the page. Sessions are
// born in handleLogin and found again by id in submitMessage, so a client must log in before it
// submits anything else. Pages come from a cache that writePage fills, with the page files behind
// it. References are counted by hand: each path that obtains an event, session or proxy releases
// it before returning.
constexpr char kNotFoundPage[] = "FileNotFoundError";
constexpr char kServerErrorPage[] = "InternalServerError";

// Held for the whole of instance() and destroy(), so two first callers cannot both build the
// singleton.
std::mutex gInstanceLock;
HTTPInterface* gInstance = nullptr;  // guarded by gInstanceLock

// The parameter read as a number; false when it is absent or is not one.
bool intParameter(FieldList& parameters, const char* name, int32_t& value) {
  const GenericValue* field = findField(parameters, {name});
  if (field == nullptr) return false;
  try {
    value = field->asInt();
    return true;
  } catch (const OVException&) {
    return false;  // a value that is not a number names no type and no session
  }
}

// Text for a page by the value's type. Floating values use "%e", so 1.5 appears as 1.500000e+00; a
// field without a value gives an empty text.
HVNString fieldText(GenericValue& value) {
  HVNString text;
  switch (value.getType()) {
    case GenericValue::kInt:
    case GenericValue::kLong:
      text.format("%d", value.asLong());
      return text;
    case GenericValue::kDouble:
    case GenericValue::kFloat:
      text.format("%e", value.asDouble());
      return text;
    case GenericValue::kString:
      return HVNString(value.asString());
    case GenericValue::kNone:
      break;
  }
  return HVNString("");
}

// The first place of needle in text[from, to), in any letter case; npos when there is none.
size_t findNoCase(std::string_view text, const char* needle, size_t from, size_t to) {
  const size_t length = std::char_traits<char>::length(needle);
  for (size_t at = from; at + length <= to; ++at) {
    size_t i = 0;
    while (i < length && std::tolower(static_cast<unsigned char>(text[at + i])) ==
                             std::tolower(static_cast<unsigned char>(needle[i]))) {
      ++i;
    }
    if (i == length) return at;
  }
  return std::string_view::npos;
}

}  // namespace

// Adds the block id and the folded characters: block 7 with the name "Ab" gives 7 + 97 + 98 = 202,
// bucket 2 of 100. The sum is unsigned so that overflow wraps.
int HTTPInterface::HTTPContentHashFunc::hash(const HTTPContentKey& key, int bucketCount) const {
  // Folded to lower case, so that names that compare equal share their bucket.
  uint32_t sum = static_cast<uint32_t>(key.getBlockId());
  const HVNString& name = key.getName();
  for (uint32_t i = 0; i < name.length(); ++i) {
    sum += static_cast<uint32_t>(
        static_cast<int8_t>(std::tolower(static_cast<unsigned char>(name[i]))));
  }
  // The signed remainder takes the sign of the sum, so it can be negative: block -105 with an
  // empty name gives -5, which becomes bucket 95.
  const int remainder = static_cast<int>(static_cast<int32_t>(sum) % bucketCount);
  return remainder < 0 ? remainder + bucketCount : remainder;
}

HTTPInterface* HTTPInterface::instance() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  if (gInstance == nullptr) {
    // Without a configuration the directory is empty, which turns page files off and leaves the
    // cache as the one source of pages.
    ServerConfig* config = ServerConfig::getInstance();
    gInstance = new HTTPInterface(config != nullptr ? config->getAtvefContentDir() : HVNString(""),
                                  Limits());
    if (Management* management = Management::instance()) {
      gInstance->node_ =
          management->rootNode()->createChild("HTTP Interface", "http_interface", "");
    }
  }
  return gInstance;
}

void HTTPInterface::destroy() {
  // Pointers handed out by instance() dangle after this, so requests and stores must have ended. A
  // later instance() call would build a new singleton.
  std::lock_guard<std::mutex> guard(gInstanceLock);
  delete gInstance;
  gInstance = nullptr;
}

HTTPInterface::HTTPInterface(const HVNString& contentDirectory, const Limits& limits)
    : contentDirectory_(contentDirectory.c_str()),
      limits_(limits),
      sessions_(std::make_shared<ATVEFSessionTable>()) {}

HTTPInterface::~HTTPInterface() {
  // Null for an instance made directly or without a Management; only instance() sets the node.
  if (node_ != nullptr) node_->destroy();
  sessions_->clear();
}

int HTTPInterface::handleRequest(int32_t blockId, int32_t playtimeId, const NoCaseHVNString& page,
                                 FieldList& parameters, NoCaseHVNString& body,
                                 NoCaseHVNString& contentType) {
  if (readPage(blockId, playtimeId, page, body, contentType) != 0) {
    // The name comes from the URL and the text goes out as HTML: escaped, it adds no markup.
    HVNString text;
    text.format(
        "Unable to find file %s.hvn for show %d in block %d\nand no FileNotFoundError.hvn file "
        "exists.",
        page.escapeXml().c_str(), playtimeId, blockId);
    errorPage(blockId, playtimeId, kNotFoundPage, text, body, contentType);
    return 404;
  }
  if (parameters.count() == 0) return 0;  // a plain page request never touches the event

  int32_t type = 0;
  if (!intParameter(parameters, "type", type)) type = 0;
  const bool blocking = type == OVMessage::kLogin || type == OVMessage::kPulledContentRequest;
  int32_t sessionId = 0;
  OVMessage* reply = nullptr;
  if (EventLogic* event = EventRegistry::retrieveRunningEvent(blockId)) {
    reply = handleSubmission(event, blockId, type, parameters, blocking, sessionId);
    event->release();
  } else {
    reply = createOfflineReply(type);
  }
  if (reply != nullptr) {
    MessagePtr held(reply);
    FieldList fields;
    if (reply->toFieldList(fields) >= 0) {
      tryInsertField(fields, HVNString("SessionID"), GenericValue(sessionId));
      substituteFields(body, fields);
    }
    return 0;
  }
  if (!blocking) return 0;
  errorPage(blockId, playtimeId, kServerErrorPage,
            HVNString("The server failed to respond to a blocking submission\nand no "
                      "InternalServerError.hvn file exists."),
            body, contentType);
  return -500;
}

void HTTPInterface::errorPage(int32_t blockId, int32_t playtimeId, const char* page,
                              const HVNString& text, NoCaseHVNString& body,
                              NoCaseHVNString& contentType) {
  // readPage leaves body and contentType alone when it fails, so the fixed text below replaces
  // whatever the caller had.
  if (readPage(blockId, playtimeId, NoCaseHVNString(HVNString(page)), body, contentType) == 0) {
    return;
  }
  body = text;
  contentType = HVNString(PageFiles::kDefaultContentType);
}

// A login makes its own session, while the other types need an existing one, hence the two paths.
OVMessage* HTTPInterface::handleSubmission(EventLogic* event, int32_t blockId, int32_t type,
                                           FieldList& parameters, bool blocking,
                                           int32_t& sessionId) {
  if (type == OVMessage::kLogin) return handleLogin(event, blockId, parameters, sessionId);
  return submitMessage(event, blockId, type, parameters, blocking, sessionId);
}

OVMessage* HTTPInterface::handleLogin(EventLogic* event, int32_t blockId, FieldList& parameters,
                                      int32_t& sessionId) {
  MessagePtr message(factory_.create(OVMessage::kLogin));
  if (message == nullptr) return nullptr;
  message->fromFieldList(parameters);
  // The new session starts with this function's reference, given back at the end; the table gets a
  // second one. After a successful login the table's reference keeps the session for later
  // submissions.
  auto* session = new ATVEFUserSession(blockId, sessions_);
  session->addRef();  // the table's, taken over by insert
  // In the table before the event sees the message, as the event may answer from its own thread at
  // once.
  sessions_->insert(session);
  event->handleMessage(message.get(), session);
  // Blocks this request thread for up to loginWaitMs. A reply that arrives passes to the caller,
  // which must free it.
  OVMessage* reply = session->waitForReply(limits_.loginWaitMs);
  if (reply == nullptr) {
    // The client never learns this session's id: it goes now, and a late answer finds it gone.
    session->teardown();
  } else {
    sessionId = session->getSessionId();
  }
  session->release();
  return reply;
}

OVMessage* HTTPInterface::submitMessage(EventLogic* event, int32_t blockId, int32_t type,
                                        FieldList& parameters, bool blocking, int32_t& sessionId) {
  MessagePtr message(factory_.create(type));
  if (message == nullptr) return nullptr;
  message->fromFieldList(parameters);
  // Fails on a missing or non-numeric id. The parsed id also goes back to handleRequest, which
  // puts it into the page with the reply.
  if (!intParameter(parameters, "sessionid", sessionId)) return nullptr;
  // A session that is found comes with a reference, so a teardown elsewhere cannot free it while
  // it is in use; the release below pairs with it.
  ATVEFUserSession* session = sessions_->find(sessionId);
  if (session == nullptr) return nullptr;
  OVMessage* reply = nullptr;
  // A session speaks only to its own block's event: another event's thread must never reach
  // this user's record.
  if (session->getBlockId() == blockId) {
    // Only blocking types wait; the others hand the message over and return null, as does a
    // session of another block.
    if (blocking) {
      reply = submitAndWait(event, message.get(), session);
    } else {
      event->handleMessage(message.get(), session);
    }
  }
  session->release();
  return reply;
}

OVMessage* HTTPInterface::submitAndWait(EventLogic* event, OVMessage* message,
                                        ATVEFUserSession* session) {
  // Each blocking submission waits on a proxy of its own rather than on the shared session, so
  // that two requests of one user do not wait on the same object.
  auto* proxy = new ATVEFUserSessionProxy(session);
  event->handleMessage(message, proxy);
  OVMessage* reply = proxy->waitForReply(limits_.blockingWaitMs);
  // Gives up this function's reference whether or not a reply came within blockingWaitMs.
  proxy->release();
  return reply;
}

OVMessage* HTTPInterface::createOfflineReply(int32_t type) {
  // With no event running, a login still gets a response message, so its page is filled in rather
  // than failing. Other types get null, which handleRequest turns into -500 for pulled content.
  return type == OVMessage::kLogin ? factory_.create(OVMessage::kLoginResponse) : nullptr;
}

int HTTPInterface::readPage(int32_t blockId, int32_t playtimeId, const NoCaseHVNString& page,
                            NoCaseHVNString& body, NoCaseHVNString& contentType) {
  {
    const HTTPContentKey key(page, blockId);
    // The inner block ends the read lock before the file is read, so slow disk access never holds
    // up a writePage.
    ReadLockGuard guard(pageLock_);
    if (pageCache_.contains(key)) {
      // A reference into the cache, valid only under the lock: a writePage of the same key removes
      // the record.
      const PageRecord& record = pageCache_.lookup(key);
      body = record.text;
      contentType = record.contentType;
      return 0;
    }
  }
  // Reached on a cache miss. What is read is not put into the cache, so the file is read again
  // next time. Unlike the cache key, the file's path includes the playtime.
  return PageFiles::readPage(contentDirectory_, blockId, playtimeId,
                             std::string_view(page.c_str(), page.length()), body, contentType)
             ? 0
             : -1;
}

HTTPInterface::StoreResult HTTPInterface::writePage(int32_t blockId, int32_t playtimeId,
                                                    std::string_view page, std::string_view text,
                                                    std::string_view contentType) {
  // Both refusals come before the cache is touched. The name is checked here because a cached page
  // would otherwise never pass PageFiles' own check.
  if (!PageFiles::isSafeName(page)) return kBadName;
  if (text.size() > limits_.maxPageBytes) return kTooLarge;
  const NoCaseHVNString name(HVNString(page.data(), static_cast<int>(page.size())));
  const HTTPContentKey key(name, blockId);
  PageRecord record{HVNString(text.data(), static_cast<int>(text.size())),
                    PageFiles::headerSafeContentType(contentType)};
  {
    WriteLockGuard guard(pageLock_);
    // A replacement leaves the block's count as it is, so a block at its limit can still update
    // its pages: with 1000 stored, a new name is refused but a known one is accepted.
    if (pageCache_.contains(key)) {
      pageCache_.remove(key);
    } else if (pagesPerBlock_[blockId] >= limits_.maxPagesPerBlock) {
      // Returns before the insert and the file write, so a refused page leaves neither behind.
      return kTooManyPages;
    } else {
      ++pagesPerBlock_[blockId];
    }
    pageCache_.insert(key, record);
  }
  // A page file that cannot be written is not reported: the cache serves the page.
  PageFiles::writePage(contentDirectory_, blockId, playtimeId, page, text,
                       std::string_view(record.contentType.c_str(), record.contentType.length()));
  return kStored;
}

void HTTPInterface::clearPages(int32_t blockId) {
  WriteLockGuard guard(pageLock_);
  std::vector<HTTPContentKey> keys;
  for (pageCache_.first(); !pageCache_.isDone(); pageCache_.Step()) {
    const HTTPContentKey& key = pageCache_.iterator().key;
    if (key.getBlockId() == blockId) keys.push_back(key);
  }
  for (const HTTPContentKey& key : keys) pageCache_.remove(key);
  pagesPerBlock_.erase(blockId);
}

void HTTPInterface::substituteFields(NoCaseHVNString& page, FieldList& fields) {
  // One pass over the page as stored, the result built beside it: a page of many field
  // comments costs its length, not its length for each comment.
  const std::string_view text(page.c_str(), page.length());
  std::string result;
  size_t copied = 0;  // the page up to here is in result
  bool replaced = false;
  size_t open = text.find("<!--");
  while (open != std::string_view::npos) {
    const size_t close = text.find("-->", open);
    if (close == std::string_view::npos) break;
    // Only within this comment: a page of many plain comments is scanned once.
    const size_t prefix = findNoCase(text, "HVN.", open, close);
    if (prefix != std::string_view::npos) {
      size_t end = prefix + 4;
      while (end < close && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      const NoCaseHVNString name(
          HVNString(text.data() + prefix + 4, static_cast<int>(end - prefix - 4)));
      if (fields.contains(name)) {
        const HVNString value = fieldText(fields.lookup(name));
        result.append(text, copied, open - copied);
        result.append(value.c_str(), value.length());
        copied = close + 3;
        replaced = true;
      }
    }
    // The search goes on in the page as stored, so an inserted value is never scanned.
    open = text.find("<!--", close + 3);
  }
  if (!replaced) return;
  result.append(text, copied);
  page = HVNString(result.data(), static_cast<int>(result.size()));
}
