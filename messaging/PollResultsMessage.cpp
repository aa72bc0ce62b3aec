// PollResultsMessage and DelayedPollMessage: counting, merging, totals and percentages, and
// their field lists, XML and trigger texts.
#include "messaging/PollResultsMessage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "messaging/PollResponseMessage.h"
#include "messaging/XmlFields.h"
#include "runtime/NumberText.h"
#include "runtime/XmlDocument.h"

namespace {

using AdvXMLParser::Element;

// Calls each(k, total, percent) while both lists have entries, k counting from 1.
template <typename Each>
void forEachResult(const TList<int32_t>& totals, const TList<int32_t>& percents, Each each) {
  // calcPercents appends one percentage per total, so a list it has just filled ends together with
  // the totals, and k numbers the same choice in both.
  TList<int32_t>::ConstIterator total(totals);
  TList<int32_t>::ConstIterator percent(percents);
  for (int32_t k = 1; !total.isDone() && !percent.isDone(); ++k, total.Step(), percent.Step()) {
    each(k, total.iterator(), percent.iterator());
  }
}

}  // namespace

PollResultsMessage::PollResultsMessage() : WrapperMessage(kPollResults) { resetVotes(); }

PollResultsMessage::PollResultsMessage(PollMessage& poll) : WrapperMessage(kPollResults, poll) {
  resetVotes();
}

void PollResultsMessage::resetVotes() {
  // The counts are sized from the poll at this moment. If the poll gains choices later, as when
  // fromXML fills it, votes for them are dropped until this runs again.
  votes_.assign(static_cast<size_t>(inner().getAnswerCount()), 0);
}

void PollResultsMessage::addVote(const PollResponseMessage& response) {
  const int32_t answer = response.getAnswer();
  // Answers count from 1 and the vector from 0: with 4 choices, answer 3 goes to votes_[2], while
  // 0, 5 and negative numbers are ignored.
  if (answer < 1 || answer > static_cast<int32_t>(votes_.size())) return;
  int32_t& votes = votes_[static_cast<size_t>(answer - 1)];
  // A full counter stays at its maximum, since overflowing a signed integer is undefined.
  if (votes < INT32_MAX) ++votes;
}

// Writes the "server-id" and "votes" that mergeServerResults reads back. The merge goes by
// position and does not look at "number", so the answers must be written in choice order.
int PollResultsMessage::writeLocalResults(Element* element, int32_t serverId) {
  element->setAttribute("cid", getItemID());
  element->setAttribute("server-id", serverId);
  Element* choices = element->addElement("poll-choices");
  int32_t number = 1;
  for (int32_t votes : votes_) {
    Element* answer = choices->addElement("answer");
    answer->setAttribute("number", number++);
    answer->setAttribute("votes", votes);
  }
  return 2 + 2 * static_cast<int>(votes_.size());
}

// Only stores the record; the totals stay as they were until calcTotals runs. Counts are replaced,
// not added: a server that reports 10 votes and then 15 contributes 15.
int PollResultsMessage::mergeServerResults(Element* element) {
  SlavePollResults record;
  record.serverId = readNumberAttribute(*element, "server-id");
  for (Element* child : element->getElement("poll-choices")->elements()) {
    record.votes.append(readNumberAttribute(*child, "votes"));
  }
  // A second report replaces the first in place: the records stay in the order the servers
  // first reported.
  if (servers_.contains(record.serverId)) {
    servers_.lookup(record.serverId) = record;
  } else {
    servers_.insert(record.serverId, record);
  }
  return 0;
}

// Adds up the server records position by position; votes_ is not read, so this server's own votes
// count only once they are merged as a record. Records {3, 1} and {2, 0, 4} give totals 5, 1, 4, a
// shorter record counting as 0 where it has no entry.
void PollResultsMessage::calcTotals() {
  // Sums are kept in 64 bits so that adding many 32-bit counts cannot overflow; they are clamped
  // when stored.
  std::vector<int64_t> sums;
  for (ServerResults::ConstIterator server(servers_); !server.isDone(); server.Step()) {
    const TList<int32_t>& votes = server.iterator().value.votes;
    if (sums.size() < static_cast<size_t>(votes.count())) sums.resize(votes.count(), 0);
    size_t j = 0;
    for (TList<int32_t>::ConstIterator vote(votes); !vote.isDone(); vote.Step()) {
      sums[j++] += vote.iterator();
    }
  }
  // Starting from an empty list keeps repeated calls from piling up entries, and leaves no totals
  // when there are no records.
  totals_ = TList<int32_t>();
  for (int64_t sum : sums) totals_.append(saturateToInt32(sum));
}

// Totals 1, 1, 1 each have a share of 33.33; adding 0.5 and truncating gives 33 for the first two,
// and the last takes the remaining 34. The result is appended, so callers pass an empty list.
void PollResultsMessage::calcPercents(TList<int32_t>& out) const {
  const int32_t n = totals_.count();
  int64_t sum = 0;
  for (TList<int32_t>::ConstIterator total(totals_); !total.isDone(); total.Step()) {
    sum += total.iterator();
  }
  int64_t remaining = 100;
  int32_t i = 1;
  for (TList<int32_t>::ConstIterator total(totals_); !total.isDone(); total.Step(), ++i) {
    // Without votes there is nothing to divide by, and the last choice must get 0 too, not the
    // whole remaining 100.
    if (sum <= 0) {
      out.append(0);
    } else if (i < n) {
      const int32_t percent =
          saturateToInt32(std::trunc(total.iterator() * 100.0 / static_cast<double>(sum) + 0.5));
      out.append(percent);
      remaining -= percent;
    } else {
      // The last choice takes what rounding left, so that the percentages add up to 100.
      out.append(saturateToInt32(remaining));
    }
  }
}

int PollResultsMessage::toFieldList(FieldList& list) {
  return appendFilled(OVMessage::toFieldList(list), [&] { return addResultFields(list); });
}

// Leaves "MessageType" to the caller, so that DelayedPollMessage can add the same keys under its
// own type. Three totals add 6 to the count, after the poll's keys and "ResultCount".
int PollResultsMessage::addResultFields(FieldList& list) {
  int sofar = appendFields(inner().addPollFields(list), list, {{"ResultCount", totals_.count()}});
  TList<int32_t> percents;
  calcPercents(percents);
  forEachResult(totals_, percents, [&](int32_t k, int32_t total, int32_t percent) {
    // The loop cannot be left from inside the callback, so after a refused key the remaining calls
    // do nothing and -1 stands.
    if (sofar < 0) return;
    const bool both = tryInsertField(list, numberedKey("PollResult", k), total) &&
                      tryInsertField(list, numberedKey("ResultPercent", k), percent);
    sofar = both ? sofar + 2 : -1;
  });
  return sofar;
}

int PollResultsMessage::fromXML(Element* element) {
  const int read = WrapperMessage::fromXML(element);
  if (read < 0) return read;
  const Element& choices = *element->getElement("poll-choices");
  // A missing child comes back as a null element, not a null pointer. In that case the totals
  // already held are kept.
  if (choices.isNull()) return read;
  totals_ = TList<int32_t>();
  for (Element* answer : choices.elements("answer")) {
    totals_.append(readNumberAttribute(*answer, "votes"));
  }
  return read + totals_.count();
}

int PollResultsMessage::fillXMLElement(Element* element) {
  const int written = WrapperMessage::fillXMLElement(element);
  if (written < 0) return -1;
  Element* choices = element->getOrCreateElement("poll-choices");
  TList<int32_t> percents;
  calcPercents(percents);
  int results = 0;
  forEachResult(totals_, percents, [&](int32_t k, int32_t total, int32_t percent) {
    // Element positions count from 0 and k from 1. The answers already under "poll-choices" are
    // reused, so votes and percentages join the poll's own attributes; an element is added only
    // when there are more totals than answers.
    Element* answer = choices->getElement("answer", static_cast<uint32_t>(k - 1));
    if (answer->isNull()) answer = choices->addElement("answer");
    answer->setAttribute("votes", total);
    answer->setAttribute("percent", percent);
    // Counts one per answer, although two attributes are set.
    ++results;
  });
  return written + results;
}

// Sends percentages only, worked out afresh from the current totals; the duration and both ids in
// the head are the poll's.
HVNString PollResultsMessage::toATVEFTrigger() {
  TList<int32_t> percents;
  calcPercents(percents);
  TriggerFields fields;
  int32_t i = 1;
  for (TList<int32_t>::ConstIterator percent(percents); !percent.isDone(); percent.Step(), ++i) {
    fields.addNumber(numberedKey("Answer_", i, "_result"), percent.iterator());
  }
  fields.addText("group_part", "aggregation");
  const PollMessage& poll = inner();
  return makeTrigger(poll.getDuration(), poll.getTypeId(), poll.getItemID(), fields);
}

int DelayedPollMessage::toFieldList(FieldList& list) {
  // Calls the base directly, so that "MessageType" is this message's own and is added once.
  return appendFilled(OVMessage::toFieldList(list), [&] { return inner().addResultFields(list); });
}

HVNString DelayedPollMessage::toATVEFTrigger() {
  return makeRevealTrigger(inner().getPoll().getDuration(), typeId_, getItemID());
}
