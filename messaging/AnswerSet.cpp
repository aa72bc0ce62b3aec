// AnswerSet: the answers' XML, field-list keys and the trigger fields questions and polls share.
#include "messaging/AnswerSet.h"

#include <cstdint>

#include "messaging/XmlFields.h"

namespace {

using AdvXMLParser::Element;

// The trigger names of the kinds of answer, in the order of AnswerKind.
constexpr const char* kKindTriggerNames[] = {"correct", "incorrect", "no-answer", "participation"};

// Writes one attribute per call, so the order of calls from writeAnswerSetXml, taken from
// form.order, sets the attribute order. The number comes from the queue entry's priority because
// Answer itself does not hold it.
void setAnswerAttribute(Element* element, AnswerSet::AnswerAttribute attribute,
                        const PriorityData<AnswerSet::Answer, int32_t>& entry) {
  const AnswerSet::Answer& answer = entry.value;
  switch (attribute) {
    case AnswerSet::AnswerAttribute::kNumber:
      element->setAttribute("number", entry.priority);
      break;
    case AnswerSet::AnswerAttribute::kText:
      element->setAttribute("text", answer.text);
      break;
    case AnswerSet::AnswerAttribute::kCorrect:
      element->setAttribute("correct", answer.correct != 0 ? "1" : "0");
      break;
    case AnswerSet::AnswerAttribute::kEmail:
      // An empty "email" means no template, and readAnswerSetXml tests the length to match. A
      // template with id 0 is written as "0" and so still reads back as present.
      if (answer.hasEmail != 0) {
        element->setAttribute("email", answer.email);
      } else {
        element->setAttribute("email", "");
      }
      break;
  }
}

}  // namespace

// Scans in queue order, so among equal numbers the one added first is found. The pointer refers
// into answers_ and must not be kept across readAnswerSetXml, which replaces the queue.
const AnswerSet::Answer* AnswerSet::findAnswer(int32_t number) const {
  for (Answers::ConstIterator it(answers_); !it.isDone(); it.Step()) {
    if (it.iterator().priority == number) return &it.iterator().value;
  }
  return nullptr;
}

bool AnswerSet::hasAnswerEmail(int8_t answer) const {
  // The count is only a shortcut past the search; the answer's own flag decides. A count left over
  // from an earlier read therefore costs a scan but does not change the result.
  const Answer* found = emailCount_ != 0 ? findAnswer(answer) : nullptr;
  return found != nullptr && found->hasEmail != 0;
}

// A result of 0 can mean no such answer, no template, or a template whose id is 0; hasAnswerEmail
// separates the last case from the others.
int32_t AnswerSet::getAnswerEmail(int8_t answer) const {
  const Answer* found = emailCount_ != 0 ? findAnswer(answer) : nullptr;
  return found != nullptr ? found->email : 0;
}

int AnswerSet::readAnswerSetXml(Element& element, const XmlForm& form, int32_t& correct) {
  int read = takeTextAttribute(element, "text", text_);
  read += takeNumberAttribute(element, "duration", duration_);
  // When the attribute is absent, the flag keeps its earlier value and nothing is counted.
  if (element.hasAttribute("is-delayed")) {
    isDelayed_ = parseBool(element.getAttribute("is-delayed")) ? 1 : 0;
    ++read;
  }
  const Element& choices = *element.getElement(form.choices);
  if (!choices.isNull()) {
    // A choices element without answers still empties the set, whereas a missing one leaves the
    // held answers alone.
    answers_ = Answers(0);
    for (Element* item : choices.elements("answer")) {
      Answer answer;
      const int32_t number = readNumberAttribute(*item, "number");
      answer.text = item->getAttribute("text");
      if (item->getAttribute("email").length() > 0) {
        answer.hasEmail = 1;
        answer.email = readNumberAttribute(*item, "email");
        if (emailCount_ < UINT8_MAX) ++emailCount_;
      }
      // `correct` is left as the caller set it when no answer is marked. If answers 4 and then 2
      // are marked in document order, both keep their flag and `correct` ends as 2.
      if (readNumberAttribute(*item, "correct") != 0) {
        answer.correct = 1;
        correct = number;
      }
      const Element& medium = *item->getElement("answer-media")->getElement("medium");
      if (!medium.isNull()) answer.asset = medium.getAttribute("asset");
      // The number becomes the priority, so answers listed as 3, 1, 2 are later walked as 1, 2, 3.
      answers_.push(answer, number);
      ++read;
    }
  }
  return read + readRewardsXml(element);
}

int AnswerSet::writeAnswerSetXml(Element* element, const XmlForm& form) const {
  element->setAttribute("text", text_);
  element->setAttribute("duration", duration_);
  element->setAttribute("is-delayed", isDelayed_ != 0 ? "1" : "0");
  Element* choices = element->addElement(form.choices);
  for (Answers::ConstIterator it(answers_); !it.isDone(); it.Step()) {
    Element* item = choices->addElement("answer");
    for (AnswerAttribute attribute : form.order) setAnswerAttribute(item, attribute, it.iterator());
    const HVNString& asset = it.iterator().value.asset;
    // The medium is written only for a non-empty asset; the reader leaves the asset empty when it
    // finds no medium.
    if (asset.length() > 0) {
      item->addElement("answer-media")->addElement("medium")->setAttribute("asset", asset);
    }
  }
  Element* points = element->addElement("points");
  Element* responses = element->addElement("response");
  // One index picks the name, the points and the response text, so all three arrays must keep the
  // order of AnswerKind. Zero points and empty texts are written too.
  for (int kind = 0; kind < kAnswerKinds; ++kind) {
    points->setAttribute(kKindTriggerNames[kind], rewardPoints_[kind]);
    responses->setAttribute(kKindTriggerNames[kind], responseTexts_[kind]);
  }
  // The 6 covers three attributes and the choices, points and response elements; four answers give
  // 10.
  return 6 + answers_.count();
}

int AnswerSet::appendAnswerFields(int sofar, FieldList& list,
                                  std::initializer_list<const char*> textKeys) const {
  auto put = [&](const HVNString& key, const HVNString& value) {
    // A failed insert turns sofar into -1, and every later put then does nothing. Fields inserted
    // before the failure stay in the list.
    if (sofar >= 0) sofar = tryInsertField(list, key, value.c_str()) ? sofar + 1 : -1;
  };
  int32_t k = 1;
  // k is the position, not the answer's number: answers numbered 2 and 5 get keys ending in 1 and
  // 2. With two text keys each answer adds three fields, so a sofar of 5 becomes 11.
  for (Answers::ConstIterator it(answers_); !it.isDone(); it.Step(), ++k) {
    for (const char* key : textKeys) put(numberedKey(key, k), it.iterator().value.text);
    put(numberedKey("AnswerImage", k), it.iterator().value.asset);
  }
  return sofar;
}

// Every kind gets a field, even with 0 points, unlike addResponseTriggers, which leaves out empty
// texts.
void AnswerSet::addPointTriggers(TriggerFields& fields) const {
  for (int kind = 0; kind < kAnswerKinds; ++kind) {
    fields.addNumber(HVNString("points_") + kKindTriggerNames[kind], rewardPoints_[kind]);
  }
}

void AnswerSet::addResponseTriggers(TriggerFields& fields) const {
  for (int kind = 0; kind < kAnswerKinds; ++kind) {
    if (responseTexts_[kind].length() > 0) {
      fields.addText(HVNString("response_") + kKindTriggerNames[kind], responseTexts_[kind]);
    }
  }
}

// The medium index is fixed at 1, so an answer has one medium here; for i = 2 the keys begin with
// "ans_2_medium_1_".
void AnswerSet::addAnswerMedium(TriggerFields& fields, int32_t i, const HVNString& cid,
                                const HVNString& asset) {
  fields.addText(numberedKey("ans_", i, "_medium_1_cid"), cid);
  fields.addText(numberedKey("ans_", i, "_medium_1_asset"), asset);
  fields.addNumber(numberedKey("ans_", i, "_medium_1_location"), 1);
}

uint32_t AnswerSet::firstBlank(const HVNString& asset) { return asset.find(" ", 0); }
