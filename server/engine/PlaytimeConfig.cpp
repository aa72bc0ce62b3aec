// PlaytimeConfig: reading a "playtime" element and keeping what it configures.
#include "server/engine/PlaytimeConfig.h"

#include "messaging/XmlFields.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/AddSegmentChangeCommand.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/MovePlaytimeCommand.h"
#include "server/cluster/UpdatePlaytimeCommand.h"
#include "server/engine/ChangeMode.h"
#include "server/engine/ConfigReporter.h"
#include "server/engine/EventLogic.h"
#include "server/engine/MailMessage.h"
#include "server/engine/PlaylistPlanner.h"
#include "server/engine/ServerConfig.h"

using AdvXMLParser::Element;

// Turns a "playtime" element into settings and keeps the planner, the event and the management
// node in step with them. parse hands each child element to its own reader and plans the event
// script last. Mode changes come from parse or addChangeMode, and both pass them to
// attachChangeMode, which gives them the event and node held at that moment; setReactor and
// configureMgmt catch up those added earlier. The operator commands are built only when the event
// is already set, so setReactor has to come before configureMgmt for the node to have them.
PlaytimeConfig::PlaytimeConfig() = default;

PlaytimeConfig::~PlaytimeConfig() {
  // Blocks while the planner's thread is inside playlist_.build, since playlist_ is a member of
  // this object.
  if (planner_ != nullptr) planner_->forget(*this);
  // Has to run before deleteChangeModes: it walks the mode changes to take down their nodes.
  removeMgmt();
  deleteChangeModes();
  for (TLookupList<int32_t, MailMessage*>::Iterator it(mailTemplates_); !it.isDone(); it.Step()) {
    it.iterator().value->release();
  }
}

// Child elements that are absent leave what an earlier parse stored. Mail templates, special
// users, triggers and the infinite-loop scalar are read but add nothing to the count returned.
int PlaytimeConfig::parse(Element* element, ConfigReporter* reporter) {
  if (!(element->getName() == HVNString("playtime"))) {
    if (reporter != nullptr) {
      HVNString warning;
      warning.format("An invalid config node was specified at the playtime level: %s.",
                     element->getName().c_str());
      reporter->report(warning);
    }
    return -1;
  }
  // Attributes come first because readSegmentTimes builds each ChangeMode with playtimeId_.
  int count = readAttributes(element);
  count += readContentGenerationScript(element->getElement("content-generation-script"));
  Element* content = element->getElement("content");
  if (!content->isNull()) count += content_.parseContent(content, reporter);
  readMailTemplates(element->getElement("email"));
  Element* eventScript = element->getElement("event-script");
  if (!eventScript->isNull()) {
    eventScript_ = eventScript->getText();
    ++count;
  }
  count += readSegmentTimes(element->getElement("segment-times"));
  readSpecialUsers(element->getElement("special-users"));
  readTriggers(element->getElement("atvef"));
  // Last: a run here takes a while, and the segment times are judged due or past as they are
  // read.
  if (!eventScript->isNull()) {
    if (planner_ != nullptr) {
      // The planner copies the text, so a later parse may overwrite eventScript_ while this job is
      // queued. Warnings of this run reach the planner's listener, not the reporter given to
      // parse.
      planner_->plan(*this, eventScript_);
    } else {
      playlist_.build(eventScript_, reporter);
    }
  }
  return count;
}

// Without a planner parse has built the plan before returning, so there is nothing to wait for.
bool PlaytimeConfig::isPlanned() { return planner_ == nullptr || planner_->isPlanned(*this); }

int PlaytimeConfig::readAttributes(Element* element) {
  int count = 0;
  count += takeNumberAttribute(*element, "playtime-id", playtimeId_);
  count += takeTextAttribute(*element, "playtime-name", playtimeName_);
  count += takeNumberAttribute(*element, "event-id", eventId_);
  count += takeNumberAttribute(*element, "modechange-delay", modeChangeDelay_);
  count += takeNumberAttribute(*element, "aggregation-delay", aggregationDelay_);
  count += takeNumberAttribute(*element, "default-mode", defaultMode_);
  return count;
}

int PlaytimeConfig::readContentGenerationScript(Element* element) {
  if (element->isNull()) return 0;
  takeNumberAttribute(*element, "infinite-loop-scalar", infiniteLoopScalar_);
  contentGenerationScript_ = element->getText();
  // The instance is null when the configuration failed to load; the script is then kept without a
  // translation function.
  const ServerConfig* config = ServerConfig::getInstance();
  if (config != nullptr && config->hasTranslationScript()) {
    content_.setTranslationScript(contentGenerationScript_, config->getTranslationFunction());
  }
  return 1;
}

void PlaytimeConfig::readMailTemplates(Element* element) {
  for (Element* child : element->elements()) {
    const int32_t mid = readNumberAttribute(*child, "mid");
    MailMessage* mail = MailMessage::fromXML(child);
    // The template read first under a mid is the one kept.
    if (mailTemplates_.contains(mid)) {
      // Gives up the reference of the duplicate; the destructor releases those that were kept. An
      // update that brings mid 7 again therefore leaves the template loaded earlier in place.
      mail->release();
    } else {
      mailTemplates_.insert(mid, mail);
    }
  }
}

int PlaytimeConfig::readSegmentTimes(Element* element) {
  if (element->isNull()) return 0;
  // The element replaces the whole set: one without children clears it, a missing one changes
  // nothing. ChangeMode pointers taken before this are dead afterwards.
  deleteChangeModes();
  int count = 0;
  for (Element* child : element->elements()) {
    HVNString label;
    HVNString time;
    int32_t mode = 0;
    count += takeTextAttribute(*child, "label", label);
    count += takeTextAttribute(*child, "time", time);
    count += takeNumberAttribute(*child, "mode", mode);
    auto* change = new ChangeMode(playtimeId_, label, SystemTime(time), mode);
    changeModes_.append(change);
    attachChangeMode(change);
  }
  return count;
}

void PlaytimeConfig::readSpecialUsers(Element* element) {
  if (element->isNull()) return;
  // Starts from a fresh list, so names missing from an update are dropped.
  specialUsers_ = TList<HVNString>();
  for (Element* user : element->elements("user")) {
    specialUsers_.append(user->getAttribute("username"));
  }
}

void PlaytimeConfig::readTriggers(Element* element) {
  if (element->isNull()) return;
  // A type or mode already held keeps its first text.
  for (Element* trigger : element->getElement("content-triggers")->elements()) {
    const auto type =
        static_cast<OVMessage::MessageType>(readNumberAttribute(*trigger, "content-type"));
    if (!contentTriggers_.contains(type)) {
      contentTriggers_.insert(type, trigger->getAttribute("trigger-text"));
    }
  }
  Element* announcements = element->getElement("announcement-triggers");
  if (announcements->isNull()) return;
  const int32_t period = readNumberAttribute(*announcements, "period");
  // A period of 0 becomes 30, while 45 stays 45. Without the announcement element the period held
  // so far is kept.
  announcementPeriod_ = period != 0 ? period : kDefaultAnnouncementPeriod;
  for (Element* trigger : announcements->elements()) {
    const int32_t mode = readNumberAttribute(*trigger, "mode");
    if (!announcementTriggers_.contains(mode)) {
      announcementTriggers_.insert(mode, trigger->getAttribute("trigger-text"));
    }
  }
}

MailMessage* PlaytimeConfig::getMailTemplate(int32_t mid) {
  if (!mailTemplates_.contains(mid)) return nullptr;
  return mailTemplates_.lookup(mid);
}

// Commands already on the node keep the event they were built with; only another configureMgmt
// builds new ones.
void PlaytimeConfig::setReactor(EventLogic* event) {
  event_ = event;
  for (TList<ChangeMode*>::Iterator it(changeModes_); !it.isDone(); it.Step()) {
    it.iterator()->setReactor(event);
  }
}

void PlaytimeConfig::configureMgmt(MgmtNode* parent) {
  // Makes a repeated call a rebuild, and a call with a null parent a plain removal.
  removeMgmt();
  if (parent == nullptr) return;
  node_ = parent->createChild(playtimeName_, "playtime", "");
  if (event_ != nullptr) {
    const int32_t blockId = event_->getBlockId();
    addSegmentChangeCommand_ = new AddSegmentChangeCommand(event_, blockId, node_, playtimeId_);
    updatePlaytimeCommand_ = new UpdatePlaytimeCommand(event_, blockId, node_, playtimeId_);
    movePlaytimeCommand_ = new MovePlaytimeCommand(event_, blockId, playtimeId_);
    for (Command* command : commands()) node_->addCommand(command);
  }
  for (TList<ChangeMode*>::Iterator it(changeModes_); !it.isDone(); it.Step()) {
    it.iterator()->configureMgmt(node_, this);
  }
}

// Works from the inside out: the mode changes' nodes, then the commands, then the node itself,
// which must still exist while they are taken off it.
void PlaytimeConfig::removeMgmt() {
  if (node_ == nullptr) return;
  for (TList<ChangeMode*>::Iterator it(changeModes_); !it.isDone(); it.Step()) {
    it.iterator()->configureMgmt(nullptr, this);
  }
  for (Command* command : commands()) {
    // The commands are null when the node was made without an event.
    if (command != nullptr) node_->removeCommand(command);
  }
  addSegmentChangeCommand_ = updatePlaytimeCommand_ = movePlaytimeCommand_ = nullptr;
  node_->destroy();
  // A second call, such as the destructor's, now returns at once.
  node_ = nullptr;
}

ChangeMode* PlaytimeConfig::addChangeMode(const HVNString& label, int32_t mode,
                                          const SystemTime& time) {
  auto* change = new ChangeMode(playtimeId_, label, time, mode);
  changeModes_.append(change);
  attachChangeMode(change);
  return change;
}

void PlaytimeConfig::removeChangeMode(ChangeMode* changeMode) {
  for (TList<ChangeMode*>::Iterator it(changeModes_); !it.isDone(); it.Step()) {
    // The argument is only compared until it is found in the list, so a stale pointer is not
    // followed.
    if (it.iterator() == changeMode) {
      it.remove();
      delete changeMode;
      return;
    }
  }
}

// The pointer returned lasts until the change is removed or segment times are read again.
ChangeMode* PlaytimeConfig::findChangeMode(uint64_t serial) {
  for (TList<ChangeMode*>::Iterator it(changeModes_); !it.isDone(); it.Step()) {
    if (it.iterator()->getSerial() == serial) return it.iterator();
  }
  return nullptr;
}

// Either all three are set or all are null, since configureMgmt and removeMgmt change them
// together.
std::array<Command*, 3> PlaytimeConfig::commands() const {
  return {addSegmentChangeCommand_, updatePlaytimeCommand_, movePlaytimeCommand_};
}

void PlaytimeConfig::attachChangeMode(ChangeMode* change) {
  if (event_ != nullptr) change->setReactor(event_);
  if (node_ != nullptr) change->configureMgmt(node_, this);
}

void PlaytimeConfig::deleteChangeModes() {
  // There is no Step here because remove already moves on to the next entry; with one, the middle
  // of three changes would be passed over.
  for (TList<ChangeMode*>::Iterator it(changeModes_); !it.isDone();) {
    delete it.iterator();
    it.remove();
  }
}
