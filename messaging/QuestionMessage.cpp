// QuestionMessage and DelayedQuestionMessage: field lists, XML and trigger texts.
#include "messaging/QuestionMessage.h"

#include "runtime/XmlDocument.h"

namespace {

// Renders a question and its delayed reveal as field lists, XML and trigger text. A question joins
// its own parts to those of the content item and the answer set; the delayed message holds no
// question data itself and reads everything from the question it wraps. Both field lists share
// addQuestionSetFields, each adding its own "MessageType" first.
constexpr AnswerSet::XmlForm kQuestionXml = {
    "question-choices",
    {AnswerSet::AnswerAttribute::kNumber, AnswerSet::AnswerAttribute::kText,
     AnswerSet::AnswerAttribute::kEmail, AnswerSet::AnswerAttribute::kCorrect}};

}  // namespace

int QuestionMessage::toFieldList(FieldList& list) {
  return appendFilled(OVMessage::toFieldList(list), [&] { return addQuestionSetFields(list); });
}

int QuestionMessage::addQuestionSetFields(FieldList& list) {
  const int32_t correct = correctAnswer_;
  const int32_t id = getItemID();
  const int32_t answers = answers_.count();
  const int32_t delayed = isDelayed_;
  const int32_t* points = rewardPoints_;
  // The list has room for numbered questions but a message holds one, so "QuestionCount" is fixed
  // at 1 and most values go in twice, under a key ending in 1 and under the plain key.
  int sofar = appendFields(addContentFields(list), list,
                           {{"QuestionCount", 1},
                            {"Question1", text_.c_str()},
                            {"Question", text_.c_str()},
                            {"CorrectAnswer1", correct},
                            {"CorrectAnswer", correct},
                            {"QuestionID1", id},
                            {"QuestionID", id},
                            {"Points1", points[kCorrect]},
                            {"Points", points[kCorrect]},
                            {"IncorrectPoints1", points[kIncorrect]},
                            {"IncorrectPoints", points[kIncorrect]},
                            {"NoAnswerPoints1", points[kNoAnswer]},
                            {"NoAnswerPoints", points[kNoAnswer]},
                            {"ParticipationPoints1", points[kParticipation]},
                            {"ParticipationPoints", points[kParticipation]},
                            {"Duration1", duration_},
                            {"Duration", duration_},
                            {"IsDelayed", delayed},
                            {"IsDelayed1", delayed},
                            {"AnswerCount", answers},
                            {"AnswerCount1", answers}});
  // The answers are doubled in the same way, once under each of the two prefixes.
  sofar = appendAnswerFields(sofar, list, {"Question1Answer", "Answer"});
  return finishFieldList(appendResponseFields(sofar, list), list);
}

int QuestionMessage::fromXML(AdvXMLParser::Element* element) {
  // An element of another name is not an error: it reads as 0 fields and changes nothing.
  // PollMessage::fromXML, by contrast, accepts any name.
  if (element->getName() != "question") return 0;
  const int content = ContentItemMessage::fromXML(element);
  if (content < 0) return content;
  // The answer reader works on a 32-bit number while the field has 8 bits, so the value passes
  // through a local that starts from the current one.
  int32_t correct = correctAnswer_;
  const int read = readAnswerSetXml(*element, kQuestionXml, correct);
  correctAnswer_ = static_cast<uint8_t>(correct);
  return content + read;
}

int QuestionMessage::fillXMLElement(AdvXMLParser::Element* element) {
  const int own = writeAnswerSetXml(element, kQuestionXml);
  return own + ContentItemMessage::fillXMLElement(element);
}

HVNString QuestionMessage::toATVEFTrigger() {
  TriggerFields own;
  // An empty text adds no field at all; the answer texts below follow the same rule.
  if (text_.length() > 0) own.addText("text", text_);
  own.addNumber("ans_count", answers_.count());
  addPointTriggers(own);
  // The answers are walked three times so that the fields are added in groups: first all the
  // correct flags, then the texts, then the media.
  forEachAnswer([&](int32_t i, int32_t, const Answer& answer) {
    // Here each answer carries its own flag, reduced to 0 or 1, where a poll compares the answer's
    // number with its one correct answer.
    own.addNumber(numberedKey("ans_", i, "_correct"), answer.correct != 0 ? 1 : 0);
  });
  own.addNumber("is-delayed", isDelayed_ != 0 ? 1 : 0);
  addResponseTriggers(own);
  forEachAnswer([&](int32_t i, int32_t, const Answer& answer) {
    if (answer.text.length() > 0) own.addText(numberedKey("ans_", i, "_text"), answer.text);
  });
  forEachAnswer([&](int32_t i, int32_t, const Answer& answer) {
    if (answer.asset.length() == 0) return;
    // The id is cut from the asset before escaping, so a special character before the blank
    // cannot move the cut into the middle of its entity.
    const uint32_t blank = firstBlank(answer.asset);
    // The id is what follows the first blank: in "12345, name.jpg" the blank is at index 6, so the
    // id starts at 7 and is "name.jpg". Without a blank the whole asset is the id. A poll takes
    // the part before the blank instead.
    const HVNString cid = blank == HVNString::kNotFound
                              ? answer.asset
                              : answer.asset.substr(blank + 1, answer.asset.length());
    addAnswerMedium(own, i, cid, answer.asset);
  });
  own.addText("group_part", "question");
  return makeContentTrigger(duration_, own);
}

int DelayedQuestionMessage::toFieldList(FieldList& list) {
  // Goes to OVMessage directly, since the wrapped question's toFieldList would add "MessageType" a
  // second time.
  return appendFilled(OVMessage::toFieldList(list),
                      [&] { return inner().addQuestionSetFields(list); });
}

HVNString DelayedQuestionMessage::toATVEFTrigger() {
  const QuestionMessage& question = inner();
  // The type id, item id and duration are all the question's, so the reveal refers to the question
  // already shown.
  return makeRevealTrigger(question.getDuration(), question.getTypeId(), question.getItemID());
}
