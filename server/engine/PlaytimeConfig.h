// PlaytimeConfig: one playtime of a block: identity, delays, scripts, content store, mail
// templates, triggers and timed mode changes.
#pragma once

#include <array>
#include <cstdint>

#include "messaging/OVMessage.h"
#include "runtime/HVNString.h"
#include "runtime/SystemTime.h"
#include "runtime/TList.h"
#include "runtime/TLookupList.h"
#include "server/engine/ContentCollection.h"
#include "server/engine/Playlist.h"

class ChangeMode;
class Command;
class ConfigReporter;
class EventLogic;
class MailMessage;
class MgmtNode;
class PlaylistPlanner;

namespace AdvXMLParser {
class Element;
}  // namespace AdvXMLParser

// No lock of its own: changed and read on the event's thread or under the event's lock. The
// content store locks for itself.
class PlaytimeConfig {
 public:
  static constexpr int32_t kDefaultAnnouncementPeriod = 30;

  PlaytimeConfig();
  // Lets its planning go first, then removes its node, so that no command outlives it; deletes
  // its mode changes and releases its mail templates.
  virtual ~PlaytimeConfig();
  PlaytimeConfig(const PlaytimeConfig&) = delete;
  PlaytimeConfig& operator=(const PlaytimeConfig&) = delete;

  // Reads a "playtime" element, first load or update: attributes overwrite, mode changes and
  // special users are replaced, mail templates and triggers are added to those held. The number
  // of settings read, or -1 (reported) for an element of another name.
  int parse(AdvXMLParser::Element* element, ConfigReporter* reporter = nullptr);

  int32_t getPlaytimeId() const { return playtimeId_; }
  const HVNString& getPlaytimeName() const { return playtimeName_; }
  int32_t getEventId() const { return eventId_; }
  int32_t getModeChangeDelay() const { return modeChangeDelay_; }
  int32_t getAggregationDelay() const { return aggregationDelay_; }
  int32_t getDefaultMode() const { return defaultMode_; }
  int32_t getInfiniteLoopScalar() const { return infiniteLoopScalar_; }
  int32_t getQueuePriority() const { return queuePriority_; }
  const HVNString& getContentGenerationScript() const { return contentGenerationScript_; }
  const HVNString& getEventScript() const { return eventScript_; }
  ContentCollection& getContentCollection() { return content_; }
  // The plan of the event script, made each time the script is read: read it only while
  // isPlanned.
  Playlist& getPlaylist() { return playlist_; }
  // Before the first parse: the event scripts read from then on are planned by the planner, on
  // its thread, and parse does not wait for them. Without a planner parse plans them itself.
  void setPlanner(PlaylistPlanner* planner) { planner_ = planner; }
  // Whether the plan holds every event script read so far.
  bool isPlanned();
  // The mail template keyed by that "mid" (no reference added), or null.
  MailMessage* getMailTemplate(int32_t mid);
  TList<ChangeMode*>& getChangeModes() { return changeModes_; }
  const TList<HVNString>& getSpecialUsers() const { return specialUsers_; }
  TLookupList<OVMessage::MessageType, HVNString>& getContentTriggers() { return contentTriggers_; }
  TLookupList<int32_t, HVNString>& getAnnouncementTriggers() { return announcementTriggers_; }
  int32_t getAnnouncementPeriod() const { return announcementPeriod_; }
  EventLogic* getEvent() const { return event_; }
  MgmtNode* getNode() const { return node_; }

  // Event's thread. Stores the event (or null) and hands it to every mode change.
  void setReactor(EventLogic* event);
  // Creates the playtime's node under parent (name: the playtime name, moniker "playtime"), its
  // operator commands when the playtime has its event, and its mode changes' nodes; removeMgmt
  // takes them away again.
  void configureMgmt(MgmtNode* parent);
  void removeMgmt();

  // Appends a new mode change for this playtime, armed on the playtime's event and given a node
  // when the playtime has one. The playtime owns it.
  ChangeMode* addChangeMode(const HVNString& label, int32_t mode, const SystemTime& time);
  // Unlinks and deletes the change; a pointer the playtime does not hold changes nothing.
  void removeChangeMode(ChangeMode* changeMode);
  // The change with that serial number (ChangeMode::getSerial), or null.
  ChangeMode* findChangeMode(uint64_t serial);

 private:
  int readAttributes(AdvXMLParser::Element* element);
  int readContentGenerationScript(AdvXMLParser::Element* element);
  void readMailTemplates(AdvXMLParser::Element* element);
  int readSegmentTimes(AdvXMLParser::Element* element);
  void readSpecialUsers(AdvXMLParser::Element* element);
  void readTriggers(AdvXMLParser::Element* element);
  void deleteChangeModes();
  // The node's commands in the order it shows them.
  std::array<Command*, 3> commands() const;
  // Arms the change on the event and gives it a node, as the playtime now has them.
  void attachChangeMode(ChangeMode* change);

  TList<ChangeMode*> changeModes_;
  TList<HVNString> specialUsers_;
  TLookupList<int32_t, MailMessage*> mailTemplates_;
  TLookupList<OVMessage::MessageType, HVNString> contentTriggers_;
  TLookupList<int32_t, HVNString> announcementTriggers_;
  int32_t announcementPeriod_ = kDefaultAnnouncementPeriod;
  HVNString contentGenerationScript_;
  HVNString eventScript_;
  ContentCollection content_;
  Playlist playlist_;
  PlaylistPlanner* planner_ = nullptr;  // not owned; outlives the playtime
  int32_t aggregationDelay_ = 2000;
  int32_t modeChangeDelay_ = 0;
  int32_t infiniteLoopScalar_ = 50000;
  int32_t defaultMode_ = 0;
  int32_t playtimeId_ = 0;
  int32_t eventId_ = 0;
  int32_t queuePriority_ = 0;
  HVNString playtimeName_;
  EventLogic* event_ = nullptr;
  MgmtNode* node_ = nullptr;
  // In the order the node shows them; null without a node or an event.
  Command* addSegmentChangeCommand_ = nullptr;
  Command* updatePlaytimeCommand_ = nullptr;
  Command* movePlaytimeCommand_ = nullptr;
};
