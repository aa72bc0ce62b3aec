// PollMessage: field lists, XML and trigger text.
#include "messaging/PollMessage.h"

#include "runtime/XmlDocument.h"

namespace {

// Renders a poll by joining its own parts to those of its two bases, the content item and the
// answer set. The field-list path threads one running count through the append helpers, while the
// XML and trigger paths build on the bases' readers and writers. The poll keys are kept apart from
// "MessageType" so that wrapping messages can reuse them.
constexpr AnswerSet::XmlForm kPollXml = {
    "poll-choices",
    {AnswerSet::AnswerAttribute::kText, AnswerSet::AnswerAttribute::kNumber,
     AnswerSet::AnswerAttribute::kCorrect, AnswerSet::AnswerAttribute::kEmail}};

// Turns the choice count into text, so that it can go through addSpacedText as the poll's text
// does.
HVNString decimal(int32_t value) {
  HVNString text;
  text.format("%d", value);
  return text;
}

}  // namespace

int PollMessage::toFieldList(FieldList& list) {
  return appendFilled(OVMessage::toFieldList(list), [&] { return addPollFields(list); });
}

int PollMessage::addPollFields(FieldList& list) {
  int sofar = appendFields(addContentFields(list), list,
                           {{"PollQuestion", text_.c_str()},
                            {"AnswerCount", answers_.count()},
                            {"DisplayNumbers", int32_t{displayNumbers_}}});
  // The same duration goes in under two keys, "PollTimeout" and "Duration".
  sofar =
      appendFields(appendAnswerFields(sofar, list, {"Answer"}), list,
                   {{"PollTimeout", duration_}, {"Duration", duration_}, {"PollID", getItemID()}});
  sofar = appendFields(appendPointFields(sofar, list), list,
                       {{"CorrectAnswer", correctAnswer_}, {"IsDelayed", int32_t{isDelayed_}}});
  return finishFieldList(appendResponseFields(sofar, list), list);
}

int PollMessage::fromXML(AdvXMLParser::Element* element) {
  const int content = ContentItemMessage::fromXML(element);
  // A failed content part ends the read here, before the choices or the correct answer are
  // touched.
  if (content < 0) return content;
  return content + readAnswerSetXml(*element, kPollXml, correctAnswer_);
}

int PollMessage::fillXMLElement(AdvXMLParser::Element* element) {
  const int own = writeAnswerSetXml(element, kPollXml);
  return own + ContentItemMessage::fillXMLElement(element);
}

HVNString PollMessage::toATVEFTrigger() {
  TriggerFields own;
  own.addSpacedText("text", text_);
  own.addSpacedText("ans_count", decimal(answers_.count()));
  forEachAnswer([&](int32_t i, int32_t, const Answer& answer) {
    own.addText(numberedKey("ans_", i, "_text"), answer.text);
    // The id is the asset up to the character before its first blank ("12345, name.jpg" gives
    // "12345"), cut before escaping so that the cut never splits an entity.
    const uint32_t blank = firstBlank(answer.asset);
    // For "12345, name.jpg" the blank is at index 6, so the id is substr(0, 5). A blank at index 0
    // must be excluded because blank - 1 would wrap around as an unsigned number. An asset with no
    // blank gets no medium either.
    if (blank != HVNString::kNotFound && blank > 0) {
      addAnswerMedium(own, i, answer.asset.substr(0, blank - 1), answer.asset);
    }
  });
  addPointTriggers(own);
  for (int32_t i = 1; i <= answers_.count(); ++i) {
    // The flag comes from the poll's one correct number: with 3 choices and correctAnswer_ 2 the
    // flags are 0, 1, 0, and with correctAnswer_ 0 they are all 0.
    own.addNumber(numberedKey("ans_", i, "_correct"), i == correctAnswer_ ? 1 : 0);
  }
  own.addNumber("displayNumbers", displayNumbers_);
  own.addNumber("is-delayed", isDelayed_);
  addResponseTriggers(own);
  own.addText("group_part", "poll");
  return makeContentTrigger(duration_, own);
}
