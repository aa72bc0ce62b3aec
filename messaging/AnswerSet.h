// AnswerSet: what questions and polls share: the asked text, the numbered answers, the duration,
// the delayed-reveal flag and the rewards of each kind of answer, with their common renderings.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "messaging/FieldList.h"
#include "messaging/ResponseParts.h"
#include "messaging/TriggerText.h"
#include "runtime/HVNString.h"
#include "runtime/TPriorityQueue.h"
#include "runtime/XmlDocument.h"

class AnswerSet : public AnswerRewards {
 public:
  // One answer of a question or choice of a poll.
  struct Answer {
    HVNString text;
    HVNString asset;  // the answer's image asset
    uint8_t correct = 0;
    int32_t email = 0;  // the id of a playtime mail template
    uint8_t hasEmail = 0;
  };
  // By answer number, ascending; equal numbers keep the order they were added in.
  using Answers = TPriorityQueue<Answer, int32_t>;

  // The attributes of an "answer" element, in the order a kind of set writes them.
  enum class AnswerAttribute { kNumber, kText, kCorrect, kEmail };
  struct XmlForm {
    const char* choices;  // the element holding the answers
    AnswerAttribute order[4];
  };

  const HVNString& getText() const { return text_; }
  int32_t getDuration() const { return duration_; }
  bool isDelayed() const { return isDelayed_ != 0; }
  int32_t getAnswerCount() const { return answers_.count(); }
  const Answers& getAnswers() const { return answers_; }
  // Whether the first answer numbered `answer` carries a mail template; false for a number no
  // answer has, and for every number when no answer was read with one.
  bool hasAnswerEmail(int8_t answer) const;
  // That answer's template id; 0 when none.
  int32_t getAnswerEmail(int8_t answer) const;

 protected:
  // Reads "text", "duration", "is-delayed" when present, then the answers (replacing those held)
  // when the choices element is there, then the rewards. An answer marked correct sets
  // `correct` to its number (the last one marked wins). Items read.
  int readAnswerSetXml(AdvXMLParser::Element& element, const XmlForm& form, int32_t& correct);
  // Writes the same parts; items written.
  int writeAnswerSetXml(AdvXMLParser::Element* element, const XmlForm& form) const;

  // Per answer k: each of textKeys followed by k = its text, "AnswerImage" k = its asset
  // (appendFields' rule).
  int appendAnswerFields(int sofar, FieldList& list,
                         std::initializer_list<const char*> textKeys) const;

  // Calls each(i, number, answer) for every answer in order, i counting from 1.
  template <typename Each>
  void forEachAnswer(Each each) const {
    int32_t i = 1;
    for (Answers::ConstIterator it(answers_); !it.isDone(); it.Step(), ++i) {
      each(i, it.iterator().priority, it.iterator().value);
    }
  }

  // "points_correct" ... "points_participation".
  void addPointTriggers(TriggerFields& fields) const;
  // "response_correct" ... for each non-empty response text.
  void addResponseTriggers(TriggerFields& fields) const;
  // The medium fields of answer i: its cid, its asset and location 1.
  static void addAnswerMedium(TriggerFields& fields, int32_t i, const HVNString& cid,
                              const HVNString& asset);
  // The position of the asset's first blank, or HVNString::kNotFound.
  static uint32_t firstBlank(const HVNString& asset);

  // "ss" per answer: text and asset. Numbers, correct flags and mail templates do not travel;
  // answers read are numbered 1, 2, 3 in the order read.
  template <typename V, typename Self>
  static void describeAnswers(V& v, Self& m, int32_t n) {
    v.entries(m.answers_, n, [](auto& fields, auto& answer) {
      fields.text(answer.value.text);
      fields.text(answer.value.asset);
    });
  }
  template <typename V, typename Self>
  static void describePoints(V& v, Self& m) {
    for (auto& points : m.rewardPoints_) v.int32(points);
  }
  template <typename V, typename Self>
  static void describeResponses(V& v, Self& m) {
    for (auto& text : m.responseTexts_) v.text(text);
  }

  HVNString text_;
  int32_t duration_ = 0;
  Answers answers_{0};
  // Answers read with a mail template; only whether it is 0 matters, so it stops at 255
  // rather than wrap back to 0.
  uint8_t emailCount_ = 0;
  uint8_t isDelayed_ = 0;

 private:
  const Answer* findAnswer(int32_t number) const;
};
