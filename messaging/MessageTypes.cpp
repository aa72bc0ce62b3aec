// The message type table.
#include "messaging/MessageTypes.h"

#include <iterator>
#include <new>

#include "messaging/ActiveImageMessage.h"
#include "messaging/AnimationMessage.h"
#include "messaging/ContentItemMessage.h"
#include "messaging/EventTriggerMessage.h"
#include "messaging/IncrementPointsMessage.h"
#include "messaging/LeaderBoardMessage.h"
#include "messaging/LogUserDataMessage.h"
#include "messaging/LoginMessage.h"
#include "messaging/LoginResponseMessage.h"
#include "messaging/LogoutMessage.h"
#include "messaging/MatchMessage.h"
#include "messaging/PollMessage.h"
#include "messaging/PollResponseMessage.h"
#include "messaging/PollResultsMessage.h"
#include "messaging/PulledContentRequest.h"
#include "messaging/QuestionMessage.h"
#include "messaging/QuestionResponseMessage.h"
#include "messaging/ResetPointsMessage.h"
#include "messaging/SceneChangeMessage.h"
#include "messaging/StatisticMessage.h"
#include "messaging/TextMessage.h"

namespace {

// Holds one constant table that ties each type number to its two names, its two factory
// permissions and a constructing function. Lookups by number go through findMessageType, and the
// two name functions fall back to a fixed text when it finds nothing. The begin and end functions
// expose the same rows for searches on other columns. The table is constexpr, so it is ready
// before any dynamic initialisation and can be read from several threads without a lock.
constexpr char kNoName[] = "need-a-name-here";
// Serves both as the log name of some listed rows and as the answer for an unlisted number, so the
// text alone cannot tell the two cases apart.
constexpr char kUnknown[] = "unknown";

// Each message class gets its own instance, which gives the table plain function pointers of one
// common type. M must have a default constructor and convert to OVMessage.
template <typename M>
OVMessage* construct() {
  // Memory running out becomes null, including when an allocation inside M's constructor fails.
  // Any other exception passes through to the caller, and MessageFactory::create turns it into
  // null.
  try {
    return new M();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Rows without a constructor are types the factory never builds.
constexpr MessageTypeInfo kTypes[] = {
    {OVMessage::kTcpDataSessionRelease, "ovmessage", kNoName, false, false, nullptr},
    {OVMessage::kSceneChange, "segment/scene change", kNoName, false, true,
     construct<SceneChangeMessage>},
    {OVMessage::kEventTrigger, "generic trigger", "trigger", false, true,
     construct<EventTriggerMessage>},
    {OVMessage::kLogin, "login", kNoName, false, true, construct<LoginMessage>},
    {OVMessage::kPing, "ping", kNoName, false, false, nullptr},
    {OVMessage::kPoll, "poll", "poll", true, true, construct<PollMessage>},
    {OVMessage::kPollResponse, "poll response", kNoName, false, true,
     construct<PollResponseMessage>},
    {OVMessage::kQuestion, "question", "question", true, true, construct<QuestionMessage>},
    {OVMessage::kQuestionResponse, "question response", kNoName, false, true,
     construct<QuestionResponseMessage>},
    {OVMessage::kText, "funfact", "textblock", true, true, construct<TextMessage>},
    {OVMessage::kPollResults, "poll result", "poll-results", true, true,
     construct<PollResultsMessage>},
    {OVMessage::kLeaderBoard, "leaderboard", "leaderboard", true, true,
     construct<LeaderBoardMessage>},
    {OVMessage::kLoginResponse, "login response", kNoName, false, true,
     construct<LoginResponseMessage>},
    {OVMessage::kBoot, "boot user", kNoName, false, true, construct<BootMessage>},
    {OVMessage::kLogUserData, "log user data", kNoName, false, true, construct<LogUserDataMessage>},
    {OVMessage::kLogout, "logout", kNoName, false, true, construct<LogoutMessage>},
    {OVMessage::kIncrementPoints, "increment points", kNoName, false, true,
     construct<IncrementPointsMessage>},
    {OVMessage::kLostUser, "lost user", kNoName, false, true, construct<LostUserMessage>},
    {OVMessage::kUpdateIdentity, "update identity", kNoName, false, true,
     construct<UpdateIdentityMessage>},
    {OVMessage::kStatistic, "statistic", "statistic", true, true, construct<StatisticMessage>},
    {OVMessage::kDelayedPoll, "delayed poll result", "delayed-poll-results", true, true,
     construct<DelayedPollMessage>},
    {OVMessage::kDelayedQuestion, "delayed trivia", "delayed-trivia", true, true,
     construct<DelayedQuestionMessage>},
    {OVMessage::kPulledContentRequest, kUnknown, kNoName, false, true,
     construct<PulledContentRequest>},
    {OVMessage::kPulledContentError, kUnknown, kNoName, false, true,
     construct<PulledContentErrorMessage>},
    {OVMessage::kActiveImage, "active image", "active-image", true, true,
     construct<ActiveImageMessage>},
    {OVMessage::kResetPoints, kUnknown, kNoName, false, true, construct<ResetPointsMessage>},
    {OVMessage::kAnimation, "animation", "animation", true, true, construct<AnimationMessage>},
    {OVMessage::kMatch, "match", "match", true, true, construct<MatchMessage>},
    {OVMessage::kImageList, kUnknown, kNoName, false, false, nullptr},
    {OVMessage::kAdback, "adback", kNoName, false, false, nullptr},
    {OVMessage::kAdjuryResponse, "adjury response", kNoName, false, false, nullptr},
    {OVMessage::kAdjuryResult, "adjury result", kNoName, false, false, nullptr},
    {OVMessage::kAdbackButtonClick, "adback button click", kNoName, false, false, nullptr},
    {OVMessage::kAdbackEmailRequest, "adback email request", kNoName, false, false, nullptr},
};

}  // namespace

// Scans from the first row and stops at the first match, so the rows need not be sorted, but a
// repeated number would hide the later row. The number of kPoll stops at the sixth row; a number
// in no row ends in null. The returned pointer stays valid for the whole run of the program.
const MessageTypeInfo* findMessageType(int32_t type) {
  for (const MessageTypeInfo& row : kTypes) {
    // This must be the address of the table's own row, so the loop variable has to stay a
    // reference; a copy would be gone after the return.
    if (row.number == type) return &row;
  }
  return nullptr;
}

// The two pointers form a half-open range, so the end pointer must not be dereferenced.
// MessageFactory::createFromXML walks it and tests readByFactory before the name, which skips all
// the rows that share "need-a-name-here".
const MessageTypeInfo* messageTypesBegin() { return std::begin(kTypes); }
const MessageTypeInfo* messageTypesEnd() { return std::end(kTypes); }

// The result is a string constant that the caller must not free. Log names and XML names can
// differ: kText gives "funfact" here and "textblock" below.
const char* getMessageTypeName(int32_t type) {
  const MessageTypeInfo* row = findMessageType(type);
  return row != nullptr ? row->logName : kUnknown;
}

// Many listed rows hold the fallback name too, so it cannot be traced back to one type: kPoll
// gives "poll", but kLogin gives the same text as an unlisted number.
const char* getMessageXmlName(int32_t type) {
  const MessageTypeInfo* row = findMessageType(type);
  return row != nullptr ? row->xmlName : kNoName;
}
