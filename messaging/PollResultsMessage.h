// PollResultsMessage, the votes of one poll on this server and on every server with their
// totals and percentages, and DelayedPollMessage, the later reveal of those results.
#pragma once

#include <cstdint>
#include <vector>

#include "messaging/PollMessage.h"
#include "messaging/WrapperMessage.h"
#include "runtime/TList.h"
#include "runtime/TLookupList.h"

class PollResponseMessage;

// Renders through its poll, shared with the content store. Votes, server records and totals
// change only on the event's thread; other holders get clones or the published message.
class PollResultsMessage : public WrapperMessage<PollResultsMessage, PollMessage> {
 public:
  // The counts one server last reported, in the order it listed them.
  struct SlavePollResults {
    int32_t serverId = 0;
    TList<int32_t> votes;
  };
  using ServerResults = TLookupList<int32_t, SlavePollResults>;

  // A new empty poll.
  PollResultsMessage();
  // Keeps the poll and adds a reference to it; one vote count per choice, all 0.
  explicit PollResultsMessage(PollMessage& poll);

  PollMessage& getPoll() const { return inner(); }
  const TList<int32_t>& getTotals() const { return totals_; }
  const std::vector<int32_t>& getVotes() const { return votes_; }
  const ServerResults& getServerResults() const { return servers_; }
  bool hasAnswerEmail(int8_t answer) const { return inner().hasAnswerEmail(answer); }
  int32_t getAnswerEmail(int8_t answer) const { return inner().getAnswerEmail(answer); }

  // One vote count per choice the poll has now, all 0.
  void resetVotes();
  // Counts the response's answer when it numbers a choice (1 to the vote count).
  void addVote(const PollResponseMessage& response);
  // This server's counts on the caller's element: "cid", "server-id" and per vote count an
  // "answer" with "number" and "votes" under "poll-choices"; 2 + 2 per count.
  int writeLocalResults(AdvXMLParser::Element* element, int32_t serverId);
  // Stores the counts of one server's document, replacing what it reported before; 0.
  int mergeServerResults(AdvXMLParser::Element* element);
  // The totals over the server records, as long as the longest record.
  void calcTotals();
  // Appends the percentage of each total to out: all 0 when no votes were cast; otherwise the
  // rounded share of each choice but the last, which gets what makes 100.
  void calcPercents(TList<int32_t>& out) const;

  // "MessageType", then the result keys.
  int toFieldList(FieldList& list) override;
  // The poll's keys, "ResultCount" and per total "PollResult" k and "ResultPercent" k.
  int addResultFields(FieldList& list);
  // The poll, then the totals from the "votes" of the "answer" children of "poll-choices".
  int fromXML(AdvXMLParser::Element* element) override;
  // The poll, then "votes" and "percent" on its answers.
  int fillXMLElement(AdvXMLParser::Element* element) override;
  HVNString toATVEFTrigger() override;

  // "1" then "4" per total, after the poll.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    const int32_t totals = v.count(m.totals_.count(), ListCount::k8Bits);
    v.entries(m.totals_, totals, [](auto& fields, auto& total) { fields.int32(total); });
  }

 private:
  TList<int32_t> totals_;
  std::vector<int32_t> votes_;
  ServerResults servers_;
};

// Renders through the poll's results, shared with the content store; its binary form carries
// the whole results again, while a TCP client gets only the reveal signal.
class DelayedPollMessage : public WrapperMessage<DelayedPollMessage, PollResultsMessage> {
 public:
  DelayedPollMessage() : WrapperMessage(kDelayedPoll) {}
  // Keeps the results and adds a reference to them.
  explicit DelayedPollMessage(PollResultsMessage& results)
      : WrapperMessage(kDelayedPoll, results) {}

  PollResultsMessage& getResults() const { return inner(); }

  // "MessageType" 25, then the results' keys.
  int toFieldList(FieldList& list) override;
  // The head carries this message's own type id, which nothing fills (0).
  HVNString toATVEFTrigger() override;

  // No fields of its own after the results.
  template <typename V, typename Self>
  static void describeWire(V&, Self&) {}
};
