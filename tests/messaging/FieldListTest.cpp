// Field lists of the messages: keys in order, duplicate keys refused, case-insensitive keys and
// the readers' required keys and defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/IncrementPointsMessage.h"
#include "messaging/LogUserDataMessage.h"
#include "messaging/LoginMessage.h"
#include "messaging/LoginResponseMessage.h"
#include "messaging/PollResponseMessage.h"
#include "messaging/PulledContentRequest.h"
#include "messaging/QuestionResponseMessage.h"
#include "messaging/SceneChangeMessage.h"
#include "tests/messaging/MessageTestSupport.h"

namespace {

// Builds a list by inserting the pairs in the order given. What insert returns is dropped, so a
// pair whose key matches an earlier one would go missing without notice; give each call keys that
// differ by more than letter case.
FieldList fields(std::initializer_list<std::pair<const char*, GenericValue>> pairs) {
  FieldList list;
  for (const auto& [key, value] : pairs) list.insert(key, value);
  return list;
}

TEST(FieldListTest, FillersWriteTheirKeysInOrder) {
  using Keys = std::vector<std::string>;
  PollResponseMessage poll;
  SceneChangeMessage scene(1, 2, 3, 4, 5, 6, 7);
  LoginResponseMessage response;
  PulledContentErrorMessage error;
  LoginMessage login;
  // The scene message writes Block before App and Segment before Scene, while the login response
  // has App before Block and Scene before Segment. Each class therefore needs its own expected
  // row, and reordering one to match the other would break its contract.
  const std::vector<std::pair<OVMessage*, Keys>> cases = {
      {&poll, {"MessageType", "PollID", "PollResult", "Points"}},
      {&scene, {"MessageType", "Block", "App", "Show", "Segment", "Scene", "Round", "RoundOffset"}},
      {&response,
       {"MessageType", "App", "Block", "Show", "Scene", "Segment", "Round", "RoundOffset",
        "LoginData"}},
      {&error, {"MessageType", "RequestId", "ContentName", "ErrorCode", "ErrorDescription"}},
      {&login, {"MessageType"}},
  };
  for (const auto& [message, expected] : cases) {
    FieldList list;
    // Fillers report success with a value of zero or more and failure with -1. The tests compare
    // against zero rather than an exact result, so a count may be returned freely.
    EXPECT_GE(message->toFieldList(list), 0);
    EXPECT_EQ(keys(list), expected);
  }
}

TEST(FieldListTest, UnsupportedFillersAndReadersFail) {
  QuestionResponseMessage question;
  IncrementPointsMessage points;
  LogUserDataMessage log;
  PulledContentRequest request;
  SceneChangeMessage scene;
  LoginResponseMessage response;
  PulledContentErrorMessage error;
  FieldList list;
  // One list is passed to all four fillers, and the empty count afterwards shows that each refuses
  // before writing a single key, even "MessageType".
  for (OVMessage* m : std::vector<OVMessage*>{&question, &points, &log, &request}) {
    EXPECT_EQ(m->toFieldList(list), -1);
  }
  EXPECT_EQ(list.count(), 0);
  for (OVMessage* m : std::vector<OVMessage*>{&scene, &response, &error}) {
    EXPECT_EQ(m->fromFieldList(list), -1);
  }
}

TEST(FieldListTest, ARefusedKeyFailsAndKeepsWhatWentIn) {
  PollResponseMessage poll;
  // The lower-case key already held collides with the first key the filler writes, "MessageType",
  // because keys match without regard to case. Nothing is added and the count stays at 1.
  FieldList list = fields({{"messagetype", 1}});
  EXPECT_EQ(poll.toFieldList(list), -1);
  EXPECT_EQ(list.count(), 1);
  // Here the collision comes later: "MessageType" and "PollID" go in, then "PollResult" meets
  // "pollresult" and the filler stops. There is no rollback, so a caller that gets -1 holds a
  // partly filled list.
  FieldList second = fields({{"pollresult", 1}});
  EXPECT_EQ(poll.toFieldList(second), -1);
  EXPECT_EQ(keys(second), (std::vector<std::string>{"pollresult", "MessageType", "PollID"}));
}

TEST(FieldListTest, ErrorDescriptionFollowsTheCode) {
  PulledContentErrorMessage error;
  for (const auto& [code, text] : std::vector<std::pair<int32_t, const char*>>{
           {1, "The requested content could not be found."}, {2, "An unknown error occurred."}}) {
    // The caller gives only a code, and the description written to the list follows from it. The
    // list is made anew in each pass, since a second write into the same one would be refused at
    // its first key.
    error.setError(code, "name", "tag");
    FieldList list;
    ASSERT_GE(error.toFieldList(list), 0);
    EXPECT_STREQ(list.lookup("ErrorDescription").asString(), text);
    EXPECT_EQ(list.lookup("ErrorCode").asInt(), code);
  }
}

TEST(PollResponseFieldsTest, AnswerKeysAndRequiredId) {
  PollResponseMessage poll;
  // Covers three rules at once: the lower-case key still matches, the text "12" is converted to
  // the number 12, and "PollResponse" supplies the answer when "PollResult" is absent. Points are
  // optional and read as 0.
  FieldList list = fields({{"pollid", GenericValue("12")}, {"PollResponse", 3}});
  EXPECT_GE(poll.fromFieldList(list), 0);
  EXPECT_EQ(poll.getItemID(), 12);
  EXPECT_EQ(poll.getAnswer(), 3);
  EXPECT_EQ(poll.getPoints(), 0);

  // With both answer keys present, "PollResult" wins, so the answer is 4 and not 5.
  FieldList both = fields({{"PollID", 1}, {"PollResult", 4}, {"PollResponse", 5}, {"Points", 9}});
  EXPECT_GE(poll.fromFieldList(both), 0);
  EXPECT_EQ(poll.getAnswer(), 4);
  EXPECT_EQ(poll.getPoints(), 9);

  FieldList noId = fields({{"PollResult", 1}});
  EXPECT_EQ(poll.fromFieldList(noId), -1);
  // The id is stored before the answer is looked up, so this failed read still changes the
  // message: the id moves to 2. A caller must not take -1 to mean that the message is untouched.
  FieldList noAnswer = fields({{"PollID", 2}});
  EXPECT_EQ(poll.fromFieldList(noAnswer), -1);
  EXPECT_EQ(poll.getItemID(), 2);  // fields set before the failure keep their values
  // A required number given as text that holds no number fails the read, just as a missing key
  // does.
  FieldList notNumber = fields({{"PollID", GenericValue("many")}, {"PollResult", 1}});
  EXPECT_EQ(poll.fromFieldList(notNumber), -1);
}

TEST(QuestionResponseFieldsTest, SecondKeysAndUnchangedDefaults) {
  QuestionResponseMessage question;
  // Points 33 and time 44 are set beforehand as markers. The list below names neither, and both
  // values survive, so for this class a missing optional key means "keep what is held", not "reset
  // to zero".
  question.set(1, 1, 33, 44);
  FieldList list = fields({{"QuestionID1", 7}, {"Response1", 2}});
  EXPECT_GE(question.fromFieldList(list), 0);
  EXPECT_EQ(question.getItemID(), 7);
  EXPECT_EQ(question.getAnswer(), 2);
  EXPECT_EQ(question.getPoints(), 33);
  EXPECT_EQ(question.getTime(), 44);
  // "QuestionID" takes precedence over "QuestionID1", giving 8 rather than 9. The fallback is
  // chosen per field: the same list takes its id from the plain key and its time from the numbered
  // one.
  FieldList firstWins =
      fields({{"QuestionID", 8}, {"QuestionID1", 9}, {"Response", 1}, {"Time1", 5}, {"Points", 6}});
  EXPECT_GE(question.fromFieldList(firstWins), 0);
  EXPECT_EQ(question.getItemID(), 8);
  EXPECT_EQ(question.getTime(), 5);
  EXPECT_EQ(question.getPoints(), 6);
  FieldList noResponse = fields({{"QuestionID", 8}});
  EXPECT_EQ(question.fromFieldList(noResponse), -1);
}

TEST(IncrementPointsFieldsTest, PointsRequiredTimeDefaultsToZero) {
  IncrementPointsMessage points;
  // The time starts at 99 so that the later 0 can be told from a value that was merely left alone.
  // A missing time is overwritten with zero here, in contrast to the question response, which
  // keeps its old time.
  points.set(1, 99);
  FieldList list = fields({{"Points", GenericValue("15")}});
  EXPECT_GE(points.fromFieldList(list), 0);
  EXPECT_EQ(points.getPoints(), 15);
  EXPECT_EQ(points.getTime(), 0);
  FieldList none;
  EXPECT_EQ(points.fromFieldList(none), -1);
}

TEST(LoginFieldsTest, UsernameKeysInOrderAndGenderDefault) {
  LoginMessage login;
  // "username" is inserted first, yet the name becomes "n". The reader tries its keys in its own
  // order, with "name" ahead of "username", and the order of the list has no say.
  FieldList both = fields({{"username", GenericValue("u")}, {"NAME", GenericValue("n")}});
  EXPECT_GE(login.fromFieldList(both), 0);
  EXPECT_STREQ(login.getUsername().c_str(), "n");
  EXPECT_EQ(login.getGender(), 'X');
  // With neither of the other two keys in the list, "screenname" supplies the name. The gender is
  // the first letter of its text, so "Male" gives 'M'; without the key it is 'X'.
  FieldList screen = fields({{"screenname", GenericValue("s")}, {"gender", GenericValue("Male")}});
  EXPECT_GE(login.fromFieldList(screen), 0);
  EXPECT_STREQ(login.getUsername().c_str(), "s");
  EXPECT_EQ(login.getGender(), 'M');
}

TEST(LoginFieldsTest, NumbersReadAsTextSaturating) {
  LoginMessage login;
  // Digits at the start count and the rest is ignored, so "12abc" reads as 12. The list has no
  // name key and the read still succeeds, which means that a login has no required name.
  FieldList list = fields({{"startscore", GenericValue("12abc")}, {"email", GenericValue("e@x")}});
  EXPECT_GE(login.fromFieldList(list), 0);
  EXPECT_EQ(login.getStartScore(), 12);
  EXPECT_EQ(login.getBlock(), 0);
  EXPECT_STREQ(login.getEmail().c_str(), "e@x");
  // 99999999999 does not fit in 32 bits, so the score stops at INT32_MAX, 2147483647, instead of
  // wrapping round to an unrelated number.
  FieldList huge = fields({{"startscore", GenericValue("99999999999")}, {"BLOCKID", 42}});
  EXPECT_GE(login.fromFieldList(huge), 0);
  EXPECT_EQ(login.getStartScore(), INT32_MAX);
  EXPECT_EQ(login.getBlock(), 42);
}

TEST(LoginFieldsTest, UpdateIdentityReadsTheSameKeys) {
  UpdateIdentityMessage update;
  // The start score is in the list to show that a login key this test does not look up afterwards
  // does no harm to the read.
  FieldList list = fields({{"Username", GenericValue("u")},
                           {"userdata", GenericValue("d")},
                           {"guid", GenericValue("g")},
                           {"startscore", 5}});
  EXPECT_GE(update.fromFieldList(list), 0);
  EXPECT_STREQ(update.getUsername().c_str(), "u");
  EXPECT_STREQ(update.getUserData().c_str(), "d");
  EXPECT_STREQ(update.getGuid().c_str(), "g");
  EXPECT_EQ(update.getGender(), 'X');
}

TEST(LogUserDataFieldsTest, BothKeysRequired) {
  LogUserDataMessage log;
  FieldList noHeader = fields({{"LogString", GenericValue("x")}});
  EXPECT_EQ(log.fromFieldList(noHeader), -1);
  FieldList noText = fields({{"Header", GenericValue("Q")}});
  EXPECT_EQ(log.fromFieldList(noText), -1);
  // The header is a single character taken from the start of the text, so "Quit" is held as 'Q',
  // while the log string is kept whole.
  FieldList both = fields({{"Header", GenericValue("Quit")}, {"LogString", GenericValue("bye")}});
  EXPECT_GE(log.fromFieldList(both), 0);
  EXPECT_EQ(log.getHeader(), 'Q');
  EXPECT_STREQ(log.getLogString().c_str(), "bye");
}

TEST(PulledContentFieldsTest, ContentNameRequired) {
  PulledContentRequest request;
  FieldList noName = fields({{"RequestId", GenericValue("t")}});
  EXPECT_EQ(request.fromFieldList(noName), -1);
  // The request id is stored although the read failed for want of a content name.
  EXPECT_STREQ(request.getRequestId().c_str(), "t");
  // This list has no "RequestId", and the id "t" left by the failed read above is still there
  // afterwards. A request object that is used again can therefore carry an id from an earlier
  // list.
  FieldList named = fields({{"contentname", GenericValue("clip")}});
  EXPECT_GE(request.fromFieldList(named), 0);
  EXPECT_STREQ(request.getContentName().c_str(), "clip");
  EXPECT_STREQ(request.getRequestId().c_str(), "t");
}

}  // namespace
