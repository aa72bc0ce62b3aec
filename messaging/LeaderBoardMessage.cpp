// LeaderBoardMessage: merging the servers' lists, its field list, XML and trigger text.
#include "messaging/LeaderBoardMessage.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "messaging/XmlFields.h"
#include "runtime/NumberText.h"
#include "runtime/XmlDocument.h"

using AdvXMLParser::Element;

namespace {

using LeaderInfo = LeaderBoardMessage::LeaderInfo;
using Leaders = LeaderBoardMessage::Leaders;

// The attributes a user's entry has in one kind of document.
struct UserAttributes {
  const char* name;
  const char* info;
  const char* score;
  const char* time;
  const char* uniqueId;
};
// The board's own XML.
constexpr UserAttributes kBoardUser = {"name", "info", "score", "time", "unique-id"};
// A server's leaders document.
constexpr UserAttributes kServerUser = {"username", "user-info", "score", "time", "unique-id"};

// The braces fill LeaderInfo by position, so these five values must keep the order of its members;
// score and time are both int32_t, and swapping them would still compile.
LeaderInfo readUser(const Element& user, const UserAttributes& names) {
  return {user.getAttribute(names.name), user.getAttribute(names.info),
          readNumberAttribute(user, names.score), readNumberAttribute(user, names.time),
          readUnsignedAttribute(user, names.uniqueId)};
}

// Replaces the list by every child element of parent, when there is a parent; how many.
int readUsers(const Element& parent, Leaders& into) {
  // A missing element leaves the held list as it was, while one that is present but has no
  // children empties it, because the reset below runs first.
  if (parent.isNull()) return 0;
  into = Leaders();
  // Child names are not checked here, unlike in readSlaveLeaders, which sorts children by name.
  for (Element* user : parent.elements()) into.append(readUser(*user, kBoardUser));
  return into.count();
}

void writeUsers(Element* parent, const Leaders& users) {
  for (Leaders::ConstIterator it(users); !it.isDone(); it.Step()) {
    const LeaderInfo& leader = it.iterator();
    Element* user = parent->addElement("user");
    user->setAttribute(kBoardUser.name, leader.name);
    user->setAttribute(kBoardUser.info, leader.info);
    user->setAttribute(kBoardUser.score, leader.score);
    user->setAttribute(kBoardUser.time, leader.time);
    user->setAttribute(kBoardUser.uniqueId, leader.uniqueId);
  }
}

// The best `places` of the gathered users, best first.
Leaders best(std::vector<const LeaderInfo*> gathered, int32_t places) {
  // Stability matters for ties: users with equal score and time keep the order in which they were
  // gathered, so the same records give the same board each time.
  std::stable_sort(gathered.begin(), gathered.end(), [](const LeaderInfo* a, const LeaderInfo* b) {
    return LeaderBoardMessage::compareLeaders(*a, *b) < 0;
  });
  Leaders kept;
  // The sign test comes before the cast because a negative number of places would turn into a huge
  // size_t. With 3 users gathered, 5 places keep 3, 2 places keep 2, and 0 or -1 keep none.
  const size_t keep = places > 0 ? std::min(gathered.size(), static_cast<size_t>(places)) : 0;
  for (size_t i = 0; i < keep; ++i) kept.append(*gathered[i]);
  return kept;
}

// Collects addresses, not users, so the source lists must stay unchanged until best() has built
// its result.
void gather(const Leaders& users, std::vector<const LeaderInfo*>& into) {
  for (Leaders::ConstIterator it(users); !it.isDone(); it.Step()) into.push_back(&it.iterator());
}

// "<prefix>Name<k>", "<prefix>Points<k>", "<prefix>Time<k>", "<prefix>Info<k>" per user.
int appendUserFields(int sofar, FieldList& list, const char* prefix, const Leaders& users) {
  const HVNString stem(prefix);
  int32_t k = 1;
  for (Leaders::ConstIterator it(users); !it.isDone(); it.Step(), ++k) {
    const LeaderInfo& user = it.iterator();
    // The key texts are temporaries that live until this whole statement ends, so the raw pointers
    // may be used only within the call. Once sofar is -1 it stays -1 through the remaining users.
    // The first leader's keys are "LeaderName1", "LeaderPoints1", "LeaderTime1" and "LeaderInfo1".
    sofar = appendFields(sofar, list,
                         {{numberedKey(stem + "Name", k).c_str(), user.name.c_str()},
                          {numberedKey(stem + "Points", k).c_str(), user.score},
                          {numberedKey(stem + "Time", k).c_str(), user.time},
                          {numberedKey(stem + "Info", k).c_str(), user.info.c_str()}});
  }
  return sofar;
}

// "<prefix><k>_name", "_userinfo", "_score", "_time" per user.
void addUserTriggerFields(TriggerFields& fields, const char* prefix, const Leaders& users) {
  // Numbering starts at 1, as in the field list, but the number sits inside the name:
  // "leader_1_name", "leader_1_score".
  int32_t k = 1;
  for (Leaders::ConstIterator it(users); !it.isDone(); it.Step(), ++k) {
    const LeaderInfo& user = it.iterator();
    fields.addText(numberedKey(prefix, k, "_name"), user.name);
    fields.addText(numberedKey(prefix, k, "_userinfo"), user.info);
    fields.addNumber(numberedKey(prefix, k, "_score"), user.score);
    fields.addNumber(numberedKey(prefix, k, "_time"), user.time);
  }
}

}  // namespace

int LeaderBoardMessage::compareLeaders(const LeaderInfo& a, const LeaderInfo& b) {
  // Score decides first: 50 against 40 gives -1. At 50 against 50 the times decide, and 12 against
  // 9 gives 1, so the user with time 9 ranks first.
  if (a.score != b.score) return a.score > b.score ? -1 : 1;
  if (a.time != b.time) return a.time < b.time ? -1 : 1;
  return 0;
}

int LeaderBoardMessage::readSlaveLeaders(Element* root) {
  SlaveLeaders record;
  record.serverId = readNumberAttribute(*root, "server-id");
  record.load = readNumberAttribute(*root, "server-load");
  int children = 0;
  for (Element* child : root->elements()) {
    ++children;
    const HVNString kind = child->getName();
    if (kind == "user") {
      record.leaders.append(readUser(*child, kServerUser));
    } else if (kind == "special-user") {
      record.specialUsers.append(readUser(*child, kServerUser));
    }
  }
  // A newer document replaces the server's record where it stands.
  if (serverLists_.contains(record.serverId)) {
    // Overwriting in place keeps the server's position in the list, and that position settles ties
    // between users of different servers in the merge.
    serverLists_.lookup(record.serverId) = record;
  } else {
    serverLists_.insert(record.serverId, record);
  }
  return children;
}

// Starts from zero on every call, so repeating it does not add loads twice. With no records it
// sets the total to 0 and empties both lists.
int LeaderBoardMessage::mergeSlaveLeaders() {
  // Loads come from peers: summed in 64 bits and kept within the 32-bit range.
  int64_t total = 0;
  std::vector<const LeaderInfo*> leaders;
  std::vector<const LeaderInfo*> specialUsers;
  for (TLookupList<int32_t, SlaveLeaders>::ConstIterator it(serverLists_); !it.isDone();
       it.Step()) {
    const SlaveLeaders& record = it.iterator().value;
    total += record.load;
    gather(record.leaders, leaders);
    gather(record.specialUsers, specialUsers);
  }
  totalUsers_ = saturateToInt32(total);
  // The limit is the number of places, not the number of users held. It starts at 0, so a merge
  // before the places are read from XML leaves no leaders.
  leaders_ = best(std::move(leaders), participants_);
  specialUsers_ = best(std::move(specialUsers), specialPlaces_);
  return 0;
}

// The content part runs as an argument, before appendFields adds anything, so "MessageType" goes
// in ahead of the board's keys. A refused key makes the result -1, but the pairs already added
// stay in the list.
int LeaderBoardMessage::toFieldList(FieldList& list) {
  int sofar = appendFields(ContentItemMessage::toFieldList(list), list,
                           {{"LeaderBoardID", getItemID()},
                            {"LeaderCount", leaders_.count()},
                            {"SortedScoreType", leaderboardType_}});
  sofar = appendUserFields(sofar, list, "Leader", leaders_);
  sofar = appendFields(sofar, list, {{"SpecialUserCount", specialUsers_.count()}});
  sofar = appendUserFields(sofar, list, "SpecialUser", specialUsers_);
  // Variable fields come last because they are skipped when their name is already taken; added
  // earlier, one named "LeaderCount" would make the board's own key be refused.
  return finishFieldList(sofar, list);
}

int LeaderBoardMessage::fromXML(Element* element) {
  if (element->getName() != "leaderboard") return -1;
  int read = ContentItemMessage::fromXML(element);
  if (read < 0) return read;
  read += takeNumberAttribute(*element, "participants", participants_);
  read += takeNumberAttribute(*element, "special-users", specialPlaces_);
  read += takeNumberAttribute(*element, "total-users", totalUsers_);
  read += takeNumberAttribute(*element, "leaderboard-type", leaderboardType_);
  // Read through a temporary text so that the flag keeps its value when the attribute is absent.
  HVNString rankAll;
  if (takeTextAttribute(*element, "rank-all-users", rankAll)) {
    rankAllUsers_ = parseBool(rankAll);
    ++read;
  }
  // These rely on getElement giving an element that answers isNull() when there is no such child,
  // since the result is dereferenced at once.
  read += readUsers(*element->getElement("leaders"), leaders_);
  read += readUsers(*element->getElement("special-users"), specialUsers_);
  return read;
}

int LeaderBoardMessage::fillXMLElement(Element* element) {
  element->setAttribute("participants", leaders_.count());
  element->setAttribute("special-users", specialUsers_.count());
  element->setAttribute("total-users", totalUsers_);
  element->setAttribute("leaderboard-type", leaderboardType_);
  element->setAttribute("rank-all-users", rankAllUsers_ ? "true" : "false");
  writeUsers(element->addElement("leaders"), leaders_);
  writeUsers(element->addElement("special-users"), specialUsers_);
  // Five attributes, one per user written, and whatever the content part reports; the two list
  // elements are not counted. With 3 leaders and 1 special user that is 9 plus the content part.
  return 5 + leaders_.count() + specialUsers_.count() + ContentItemMessage::fillXMLElement(element);
}

// Uses the same attribute names as fillXMLElement, so it has to run after it; in the reverse order
// the user counts would end up in place of the places.
void LeaderBoardMessage::writePlaces(Element* element) const {
  element->setAttribute("participants", participants_);
  element->setAttribute("special-users", specialPlaces_);
}

HVNString LeaderBoardMessage::toATVEFTrigger() {
  TriggerFields own;
  // Each count precedes its users and equals the highest number in their names: with
  // "participants" at 2, the names run from "leader_1_" to "leader_2_".
  own.addNumber("participants", leaders_.count());
  addUserTriggerFields(own, "leader_", leaders_);
  own.addNumber("specialUsers", specialUsers_.count());
  addUserTriggerFields(own, "sUser_", specialUsers_);
  return makeContentTrigger(std::nullopt, own);
}
