// OVDSSHandle: one running block's publication point in the content subscription service.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/HVNString.h"

class EventLogic;
class MgmtNode;
class OVDSS;
class OVDSSClient;
class Reactor;

// Owned by its event. The event publishes from its own thread; the items reach the subscribers
// on the coordination thread, in the order they were published. The subscriber list is touched
// on the coordination thread only.
class OVDSSHandle {
 public:
  OVDSSHandle(OVDSS* service, Reactor* coordination, EventLogic* event, int32_t blockId,
              const HVNString& name);
  // Not on the coordination thread: the block leaves the service, the coordination thread shuts
  // every subscriber down (their items queued before are sent first), then the node goes.
  virtual ~OVDSSHandle();
  OVDSSHandle(const OVDSSHandle&) = delete;
  OVDSSHandle& operator=(const OVDSSHandle&) = delete;

  // Event's thread: the "OVDSS" node under the event's node (none for null), replacing the one it
  // has; the subscribers' nodes follow it on the coordination thread.
  void setParentNode(MgmtNode* eventNode);
  // Event's thread: an item's XML text is queued for every subscriber; an empty one is not.
  void publish(const HVNString& xml, int32_t type, int32_t id);

  // Coordination thread.
  void doPublish(const HVNString& text, int32_t type, int32_t id);
  // True when the event admits the client's common name; it is then a subscriber.
  bool addClient(OVDSSClient* client);
  // A subscriber that goes; one that is not listed is left alone.
  void removeClient(OVDSSClient* client);

  int32_t getBlockId() const { return blockId_; }
  const HVNString& getName() const { return name_; }
  EventLogic* getEvent() const { return event_; }

  // Under the coordination lock: the service ends before the handle.
  void forgetService() { service_ = nullptr; }

 private:
  class DataPublishHandler;
  class MoveSubscribersTask;

  // Under the coordination lock.
  MgmtNode* node() const;

  std::vector<OVDSSClient*> subscribers_;
  EventLogic* event_;
  int32_t blockId_;
  HVNString name_;
  MgmtNode* node_ = nullptr;  // guarded by the coordination lock
  OVDSS* service_;            // guarded by the coordination lock
  Reactor* reactor_;
};
