// HTTPInterface: the page interface of HTTP (ATVEF) clients: pages from the cache or the page
// files, form submissions to the block's event, and the reply's fields in the page.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "messaging/FieldList.h"
#include "messaging/MessageFactory.h"
#include "runtime/HVNString.h"
#include "runtime/MRSWLock.h"
#include "runtime/THashTable.h"
#include "server/access/ATVEFUserSession.h"

class EventLogic;
class MgmtNode;
class OVMessage;

// Requests run on many web server threads at once, stores on the content generators' threads;
// both tables lock for themselves. No wait on an event holds a request thread past its limit.
class HTTPInterface {
 public:
  // The page cache's key: a page serves every playtime of its block, so the playtime is no part
  // of it; names compare and hash without regard to letter case.
  class HTTPContentKey {
   public:
    HTTPContentKey(const NoCaseHVNString& name, int32_t blockId) : name_(name), blockId_(blockId) {}
    virtual ~HTTPContentKey() = default;
    bool operator==(const HTTPContentKey& other) const {
      return blockId_ == other.blockId_ && name_ == other.name_;
    }
    const NoCaseHVNString& getName() const { return name_; }
    int32_t getBlockId() const { return blockId_; }

   private:
    NoCaseHVNString name_;
    int32_t blockId_;
  };

  class HTTPContentHashFunc : public THashFunc<HTTPContentKey> {
   public:
    int hash(const HTTPContentKey& key, int bucketCount) const override;
  };

  struct PageRecord {
    NoCaseHVNString text;
    NoCaseHVNString contentType;
  };

  struct Limits {
    // A login waits this long for its event's answer, other blocking submissions (pulled
    // content) as long.
    int32_t loginWaitMs = 60000;
    int32_t blockingWaitMs = 60000;
    // What the content generators may store, per block: a page's bytes, and the pages the
    // cache holds for it (a page stored again counts once).
    uint32_t maxPageBytes = 1024 * 1024;
    int32_t maxPagesPerBlock = 1000;
  };

  // writePage's results.
  enum StoreResult : int { kStored = 0, kBadName = -1, kTooLarge = -2, kTooManyPages = -3 };

  static constexpr int kPageBuckets = 100;

  // The singleton, made on first use with the configured content directory and the node
  // "HTTP Interface" ("http_interface") under the root node.
  static HTTPInterface* instance();
  // Shut-down: deletes the singleton; its sessions are released.
  static void destroy();

  // For the singleton and for tests: pages under contentDirectory (empty: no page files).
  HTTPInterface(const HVNString& contentDirectory, const Limits& limits);
  virtual ~HTTPInterface();
  HTTPInterface(const HTTPInterface&) = delete;
  HTTPInterface& operator=(const HTTPInterface&) = delete;

  // One page request: 0, 404 (a missing page, body and type set to the error page or text), or
  // -500 (a blocking submission got no answer; the body is the error page or text).
  int handleRequest(int32_t blockId, int32_t playtimeId, const NoCaseHVNString& page,
                    FieldList& parameters, NoCaseHVNString& body, NoCaseHVNString& contentType);
  // 0 with body and type from the cache or the page file, -1 when there is no such page.
  int readPage(int32_t blockId, int32_t playtimeId, const NoCaseHVNString& page,
               NoCaseHVNString& body, NoCaseHVNString& contentType);
  // Content generator's thread: caches the page (replacing one of the same block and name) and
  // writes its page file. A refused page changes nothing.
  StoreResult writePage(int32_t blockId, int32_t playtimeId, std::string_view page,
                        std::string_view text, std::string_view contentType);
  // Content generator's thread, as a run of the block's event begins: the block's cached pages
  // from an earlier run go, and with them their share of the block's budget. Page files stay.
  void clearPages(int32_t blockId);
  // Every field comment ("<!--" ... "HVN.name" ... "-->") whose name the fields hold becomes
  // the field's value; the others stay.
  static void substituteFields(NoCaseHVNString& page, FieldList& fields);

  int32_t sessionCount() { return sessions_->count(); }
  // The live session with that id, with a reference for the caller, or null.
  ATVEFUserSession* findSession(int32_t sessionId) { return sessions_->find(sessionId); }

 private:
  OVMessage* handleSubmission(EventLogic* event, int32_t blockId, int32_t type,
                              FieldList& parameters, bool blocking, int32_t& sessionId);
  OVMessage* handleLogin(EventLogic* event, int32_t blockId, FieldList& parameters,
                         int32_t& sessionId);
  OVMessage* submitMessage(EventLogic* event, int32_t blockId, int32_t type, FieldList& parameters,
                           bool blocking, int32_t& sessionId);
  OVMessage* submitAndWait(EventLogic* event, OVMessage* message, ATVEFUserSession* session);
  OVMessage* createOfflineReply(int32_t type);
  // The error page of the block, or the fixed text.
  void errorPage(int32_t blockId, int32_t playtimeId, const char* page, const HVNString& text,
                 NoCaseHVNString& body, NoCaseHVNString& contentType);

  const HVNString contentDirectory_;
  const Limits limits_;
  HTTPContentHashFunc pageHashFunc_;
  MRSWLock pageLock_;
  THashTable<HTTPContentKey, PageRecord> pageCache_{&pageHashFunc_, kPageBuckets};
  std::unordered_map<int32_t, int32_t> pagesPerBlock_;  // guarded by pageLock_
  std::shared_ptr<ATVEFSessionTable> sessions_;
  MessageFactory factory_;
  MgmtNode* node_ = nullptr;  // the singleton's, under the root node
};
