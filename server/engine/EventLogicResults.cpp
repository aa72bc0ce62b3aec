// EventLogic: poll results and leaderboards, this server's part, the master's merge of every
// server's part, and each user's rank.
#include <algorithm>
#include <memory>
#include <vector>

#include "messaging/LeaderBoardMessage.h"
#include "messaging/MessageTypes.h"
#include "messaging/PollResultsMessage.h"
#include "messaging/UserSession.h"
#include "messaging/XmlFields.h"
#include "runtime/NumberText.h"
#include "runtime/XmlDocument.h"
#include "server/engine/EventLogic.h"
#include "server/engine/ServerConfig.h"

using AdvXMLParser::Document;
using AdvXMLParser::Element;

namespace {

// Gives 0 when there is no configuration. The value labels this server's part of a result, and
// calcUserRanks compares it with the top bits of unique ids, so both uses must agree.
int32_t serverId() {
  ServerConfig* config = ServerConfig::getInstance();
  return config != nullptr ? config->getServerId() : 0;
}

// The order of a leaderboard of that score type: more points first; equal points, less time
// first. Compared, never subtracted, so that extreme counters cannot overflow.
bool ranksBefore(const UserData* a, const UserData* b, ScoreType type) {
  // 50 points in a time of 900 rank before 40 points in 100; with 50 points each, a time of 700
  // ranks before 900.
  if (a->getPoints(type) != b->getPoints(type)) return a->getPoints(type) > b->getPoints(type);
  return a->getTime(type) < b->getTime(type);
}

// Writes the points and time of the leaderboard's own score type only, the same values the users
// were sorted by.
void writeUser(Element* element, const UserData& user, ScoreType type) {
  element->setAttribute("unique-id", user.getUniqueId());
  element->setAttribute("username", user.getUsername());
  element->setAttribute("user-info", user.getUserInfo());
  element->setAttribute("score", user.getPoints(type));
  element->setAttribute("time", user.getTime(type));
}

}  // namespace

// Starts one server's part of a result. Identifiers of types other than leaderboard and poll
// results are ignored, so a poll must be asked for as kPollResults, not kPoll.
class EventLogic::CalcLocalResultsTask : public Task {
 public:
  CalcLocalResultsTask(EventLogic* event, const ContentIdentifier& identifier, bool distribute,
                       int32_t dbid)
      : event_(event), identifier_(identifier), distribute_(distribute), dbid_(dbid) {}
  void execute() override {
    if (identifier_.getType() == OVMessage::kLeaderBoard) {
      event_->calcLocalLeaders(identifier_.getId(), distribute_, dbid_);
    } else if (identifier_.getType() == OVMessage::kPollResults) {
      event_->calcLocalPollResults(identifier_.getId(), distribute_, dbid_);
    }
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
  ContentIdentifier identifier_;
  bool distribute_;
  int32_t dbid_;
};

// The master's second step, run once the aggregation delay is over.
class EventLogic::AggregateTask : public Task {
 public:
  AggregateTask(EventLogic* event, const ContentIdentifier& identifier, bool distribute,
                int32_t dbid)
      : event_(event), identifier_(identifier), distribute_(distribute), dbid_(dbid) {}
  void execute() override {
    // Checked when the task runs, because the event may have stopped being a master during the
    // delay.
    if (event_->isMaster()) {
      if (identifier_.getType() == OVMessage::kLeaderBoard) {
        event_->aggregateSystemLeaders(identifier_.getId(), distribute_, dbid_);
      } else {
        event_->aggregateSystemPollResults(identifier_.getId(), distribute_, dbid_);
      }
    }
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
  ContentIdentifier identifier_;
  bool distribute_;
  int32_t dbid_;
};

// Begins a round of results. Each server works out its own part; a slave sends it to its master,
// while the master merges its own and schedules the aggregation that totals and publishes them
// all.
void EventLogic::calcLocalResults(const ContentIdentifier& identifier, bool distribute,
                                  int32_t dbid) {
  queueTask(new CalcLocalResultsTask(this, identifier, distribute, dbid));
}

// Called after a poll is published, so that counting begins from reset votes. If no results item
// can be had for the poll, nothing is reset.
void EventLogic::initializePoll(int32_t pollId) {
  assertOnOwnerThread();
  if (blockConfig_.getCurrentPlaytime() == nullptr) {
    log(0, "Unable to initialize poll, id=%d, because there is no current playtime", pollId);
  }
  if (PollResultsMessage* results =
          refreshCachedItem(cachedPollResults_, OVMessage::kPollResults, pollId)) {
    results->resetVotes();
  }
}

// The delay leaves time for the slaves' parts to arrive. With 5000 ms, a part that comes after 6
// seconds misses this aggregate. Without a current playtime the task is due at once.
void EventLogic::scheduleAggregation(const ContentIdentifier& identifier, bool distribute,
                                     int32_t dbid) {
  SystemTime when = SystemTime::now();
  if (PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime()) {
    when.addMilliseconds(playtime->getAggregationDelay());
  }
  scheduleTask(when, new AggregateTask(this, identifier, distribute, dbid));
}

// Adds in 64 bits and narrows last: 2000000000 users here and as many on the slaves give
// 2147483647 instead of a negative number.
int32_t EventLogic::systemLoad() {
  const int64_t load = static_cast<int64_t>(users_.count()) +
                       (coordServer_ != nullptr ? coordServer_->getSlaveLoad() : 0);
  return saturateToInt32(load);
}

void EventLogic::calcLocalPollResults(int32_t pollId, bool distribute, int32_t dbid) {
  assertOnOwnerThread();
  PollResultsMessage* results =
      refreshCachedItem(cachedPollResults_, OVMessage::kPollResults, pollId);
  if (results == nullptr) {
    log(0,
        "Unable to calculate local poll results because the specified poll ID does not exist in "
        "the content collection.");
    return;
  }
  log(2, "Calculating local poll results for poll %d.", pollId);
  Document document("poll-results");
  results->writeLocalResults(document.getRoot(), serverId());
  // A slave's work ends with sending its part. Without a link to the master the part is dropped,
  // and no aggregation is scheduled here.
  if (isSlave_) {
    if (coordClient_ != nullptr) {
      HVNString text;
      document.getRoot()->write(text);
      coordClient_->sendMessage(text);
    }
    return;
  }
  if (isMaster_) {
    // The master's own part goes in by the same call as a slave's in handleSlavePollResults, so
    // every part is merged by one set of rules.
    results->mergeServerResults(document.getRoot());
    scheduleAggregation({OVMessage::kPollResults, pollId}, distribute, dbid);
  }
}

// Ranks this server's users and passes on only the top places, together with the full user count,
// which the master's merge needs for the whole system's size.
void EventLogic::calcLocalLeaders(int32_t leaderboardId, bool distribute, int32_t dbid) {
  assertOnOwnerThread();
  LeaderBoardMessage* leaderboard =
      fetchCachedItem(cachedLeaderboard_, OVMessage::kLeaderBoard, leaderboardId);
  if (leaderboard == nullptr) {
    log(0,
        "Unable to calculate leaderboard %d because it is not part of the content for the "
        "current playtime.",
        leaderboardId);
    return;
  }
  // Used below to pick the counters for sorting, so a type outside the valid range has to be
  // turned away before the sort.
  const int32_t type = leaderboard->getLeaderboardType();
  // Users have counters of score types 0, 1 and 2 only.
  if (type < 0 || type >= UserData::kScoreTypes) {
    log(0, "Unable to calculate leaderboard %d because its leaderboard-type %d is not 0, 1 or 2.",
        leaderboardId, type);
    return;
  }
  log(2, "Calculating local leaders for leaderboard %d.", leaderboardId);
  std::vector<UserData*> ranked;
  ranked.reserve(static_cast<size_t>(users_.count()));
  for (users_.first(); !users_.isDone(); users_.Step()) ranked.push_back(users_.iterator().value);
  // Users equal in points and time keep the order they had in users_, yet still get different
  // ranks.
  std::stable_sort(ranked.begin(), ranked.end(), [type](const UserData* a, const UserData* b) {
    return ranksBefore(a, b, type);
  });
  Document document("leaders");
  Element* root = document.getRoot();
  root->setAttribute("server-id", serverId());
  // Counts all users, not just the places written: 500 users and 10 participants give a load of
  // 500 and ten user elements.
  root->setAttribute("server-load", static_cast<int32_t>(ranked.size()));
  root->setAttribute("cid", leaderboardId);
  // A negative participant count becomes 0 before the conversion; as an unsigned size, -1 would be
  // huge and let all users through.
  const size_t places =
      std::min(ranked.size(), static_cast<size_t>(std::max(leaderboard->getParticipants(), 0)));
  for (size_t i = 0; i < places; ++i) writeUser(root->addElement("user"), *ranked[i], type);
  // Nothing fills the special users yet: the playtime's configured ones are not users here.
  if (isMaster_) {
    // The master reads its own list as if it were a slave's, so the later merge treats both alike.
    leaderboard->readSlaveLeaders(root);
    scheduleAggregation({OVMessage::kLeaderBoard, leaderboardId}, distribute, dbid);
  } else if (isSlave_ && coordClient_ != nullptr) {
    HVNString text;
    root->write(text);
    coordClient_->sendMessage(text);
  }
  // Local ranks start at 1 and cover all users, not just the written places. calcUserRanks scales
  // them later; when the leaderboard does not ask for them, the previous ranks stay.
  if (leaderboard->getRankAllUsers()) {
    for (size_t i = 0; i < ranked.size(); ++i) ranked[i]->setLocalRank(static_cast<int32_t>(i + 1));
  }
}

// Merges a slave's part as it arrives. Nothing is totalled or published here; the scheduled
// aggregation does that.
void EventLogic::handleSlavePollResults(Element* root) {
  assertOnOwnerThread();
  const int32_t pollId = atoiSaturating(root->getAttribute("cid").c_str());
  log(2, "Received local poll results for poll %d from a slave server.", pollId);
  if (blockConfig_.getCurrentPlaytime() == nullptr) {
    log(0,
        "Unable to handle poll results from a slave server because there is no current "
        "playtime");
  }
  PollResultsMessage* results =
      refreshCachedItem(cachedPollResults_, OVMessage::kPollResults, pollId);
  if (results == nullptr) {
    log(0,
        "Unable to process poll results from a slave server because the poll cannot be found in "
        "the content collection.");
    return;
  }
  results->mergeServerResults(root);
}

void EventLogic::handleSlaveLeaders(Element* root) {
  assertOnOwnerThread();
  const int32_t leaderboardId = atoiSaturating(root->getAttribute("cid").c_str());
  // A slave's part can arrive before this server has worked out its own, so the leaderboard is
  // fetched if need be. One already cached under this id is used as it is, which keeps the parts
  // read into it earlier.
  if (cachedLeaderboard_ == nullptr || cachedLeaderboard_->getItemID() != leaderboardId) {
    if (blockConfig_.getCurrentPlaytime() == nullptr) {
      log(0,
          "Unable to handle a leaderboard from a slave server because there is no current "
          "playtime");
    }
    fetchCachedItem(cachedLeaderboard_, OVMessage::kLeaderBoard, leaderboardId);
  }
  if (cachedLeaderboard_ != nullptr) cachedLeaderboard_->readSlaveLeaders(root);
}

void EventLogic::aggregateSystemPollResults(int32_t pollId, bool distribute, int32_t dbid) {
  assertOnOwnerThread();
  PollResultsMessage* results =
      refreshCachedItem(cachedPollResults_, OVMessage::kPollResults, pollId);
  if (results == nullptr) {
    log(0, "Poll result aggregation failed because poll %d does not exist in the content store.",
        pollId);
    return;
  }
  log(2, "Aggregating system poll results for poll %d.", pollId);
  // Comes before publishing and logging, since both use the totals.
  results->calcTotals();
  publishAggregate(results, distribute, dbid);
  logger_.logPollResults(*results, dbid, systemLoad(), distribute);
}

void EventLogic::aggregateSystemLeaders(int32_t leaderboardId, bool distribute, int32_t dbid) {
  assertOnOwnerThread();
  LeaderBoardMessage* leaderboard =
      refreshCachedItem(cachedLeaderboard_, OVMessage::kLeaderBoard, leaderboardId);
  if (leaderboard == nullptr) {
    log(0,
        "Leaderboard aggregation failed because no leaderboard with ID %d exists in the current "
        "playtime.",
        leaderboardId);
    return;
  }
  log(2, "Aggregating system leaders for leaderboard %d.", leaderboardId);
  // A negative result stops here: nothing is published, and the log gets the error instead of a
  // leaderboard.
  if (leaderboard->mergeSlaveLeaders() < 0) {
    log(0, "An error occurred while calculating the leaderboard.  No leaderboard will be sent");
    return;
  }
  publishAggregate(leaderboard, distribute, dbid);
  logger_.logLeaderboard(*leaderboard);
}

void EventLogic::publishAggregate(ContentItemMessage* item, bool distribute, int32_t dbid) {
  // As a content command of this event: the store takes the merged item, the slaves receive it,
  // and the users when it is distributed.
  auto command = std::make_unique<Document>("content");
  Element* root = command->getRoot();
  root->setAttribute("distribute", distribute ? "true" : "false");
  root->setAttribute("dbid", dbid);
  Element* element = root->addElement(getMessageXmlName(item->getType()));
  item->fillXMLElement(element);
  // Poll results come through here as well; for them the cast gives null and no places are
  // written.
  if (auto* leaderboard = dynamic_cast<LeaderBoardMessage*>(item))
    leaderboard->writePlaces(element);
  // The document is handed over here, so root and element, which point into it, must not be used
  // afterwards.
  handleXmlMessage(std::move(command), nullptr);
}

// Gives each local user a rank in the whole system: first an estimate from the local rank, then
// the exact place for those named in the merged list. The ranks are stored even when they are not
// distributed.
void EventLogic::calcUserRanks(LeaderBoardMessage* leaderboard, bool distribute, int32_t dbid) {
  assertOnOwnerThread();
  const int32_t systemUsers = leaderboard->getTotalUsers();
  if (systemUsers <= 0) {
    if (users_.count() > 0) {
      log(0,
          "Unable to calculate individual user ranks because the system load appears to be 0, "
          "however the local user load is not.");
    }
    return;
  }
  log(2, "Calculating individual user ranks for leaderboard %d.", leaderboard->getItemID());
  const int64_t localUsers = users_.count();
  // Rank 3 of 50 local users in a system of 400 becomes 3 * 400 / 50 = 24. The product is taken in
  // 64 bits, since rank 100000 times 100000 users exceeds 32. The loop body needs at least one
  // user, so the divisor is not 0. The walk uses the cursor of users_ itself, so nothing inside
  // may start another.
  for (users_.first(); !users_.isDone(); users_.Step()) {
    UserData* user = users_.iterator().value;
    user->setSystemRank(
        saturateToInt32(static_cast<int64_t>(user->getLocalRank()) * systemUsers / localUsers));
  }
  // The merged list names this server's users exactly: their unique ids carry its id on top.
  const uint32_t ownServer = static_cast<uint32_t>(serverId()) << UniqueIdSequence::kSequenceBits;
  int32_t place = 0;
  for (LeaderBoardMessage::Leaders::ConstIterator it(leaderboard->getLeaders()); !it.isDone();
       it.Step()) {
    // Counted before the skip below, because other servers' users take places too: a local user
    // listed third gets 3 even if the first two are not local.
    ++place;
    const uint32_t uniqueId = it.iterator().uniqueId;
    if ((uniqueId & ~UniqueIdSequence::kSequenceMask) != ownServer) continue;
    // Overwrites the estimate, so this loop must follow the scaling one. A listed user who is no
    // longer here is passed over.
    if (UserData* user = findUser(uniqueId)) user->setSystemRank(place);
  }
  if (!distribute) {
    log(2,
        "User ranks are not being distributed for this leaderboard because they have been "
        "suppressed.");
    return;
  }
  for (users_.first(); !users_.isDone(); users_.Step()) {
    UserData* user = users_.iterator().value;
    // Each user gets a separate clone because each message carries a different rank.
    auto* copy = static_cast<LeaderBoardMessage*>(leaderboard->clone());
    if (copy == nullptr) continue;
    copy->setUserRank(user->getSystemRank());
    user->getSession()->sendMessage(copy);
    copy->release();
  }
  // Logged once for the whole distribution, not once per user.
  logger_.logContent(dbid, OVMessage::kLeaderBoard, leaderboard->getItemID());
}
