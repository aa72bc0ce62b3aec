// The console interface against real events: commands and their replies, the td-error
// documents, the wait for a reply that does not come, and the list of running events.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/access/ServerTargets.h"
#include "server/access/TechDirector.h"
#include "tests/server/EventTestSupport.h"

namespace {

// Runs the console interface against live events and compares whole reply documents as text.
// formOf turns a command into an escaped form body, and post hands that body to handleCommand for
// a block id and copies the answer into a std::string. Fixture tests first start an event with
// startEvent, while parse errors and the case with no registry need none. Tests in which a reply
// never comes build their own TechDirector with this short wait, so they don't sit through the
// shared instance's.
constexpr uint32_t kShortWaitMs = 50;
constexpr char kNoReply[] = "<td-error id=\"-4\" msg=\"Never heard back from the event logic\"/>";
// The id 9 has to match the block number these tests post to and the /9/ in the console path.
constexpr char kEmptyBlock[] = "<block block-id='9' block-name='Empty'/>";

// The form a console posts: the command with every character but letters and digits escaped.
std::string formOf(const std::string& command) {
  std::string form = "cmd=";
  // The bytes are taken as unsigned because isalnum is undefined for negative values, and a
  // sign-extended byte would print as more than two hex digits.
  for (unsigned char c : command) {
    if (std::isalnum(c)) {
      form += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminator: '<' becomes %3C.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      form += escaped;
    }
  }
  return form;
}

std::string post(const TechDirector& director, int32_t blockId, const std::string& form) {
  // The form is passed as pointer and length, so it must outlive the call. The returned text is
  // copied into the std::string before any temporary ends.
  return director
      .handleCommand(blockId, reinterpret_cast<const unsigned char*>(form.data()),
                     static_cast<uint32_t>(form.size()))
      .c_str();
}

std::string post(int32_t blockId, const std::string& form) {
  return post(*TechDirector::instance(), blockId, form);
}

using TechDirectorTest = EventTest;

TEST_F(TechDirectorTest, TheFirstFormValueRunsOnTheBlocksEventAndItsReplyIsTheAnswer) {
  ASSERT_NE(startEvent(kScoringBlock), nullptr);
  // The value decodes to <nope id='1'/>, with the plus read as a space. The second field also
  // holds a command, and the reply shows that it is not the one answered.
  EXPECT_EQ(post(42, "cmd=%3Cnope+id%3D%271%27%2F%3E&more=%3Cother%2F%3E"),
            "<error message=\"Unknown command nope\"/>");
}

TEST_F(TechDirectorTest, CommandsFromSeveralRequestsEachGetTheirOwnReply) {
  ASSERT_NE(startEvent(kScoringBlock), nullptr);
  constexpr int kRequests = 4, kCommands = 5;
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<std::string>> replies(kRequests);
  std::vector<std::thread> requests;
  for (int r = 0; r < kRequests; ++r) {
    // r is captured by value, since the loop goes on changing it while the threads run.
    requests.emplace_back([&replies, r] {
      for (int c = 0; c < kCommands; ++c) {
        replies[r].push_back(
            post(42, formOf("<c" + std::to_string(r) + "_" + std::to_string(c) + "/>")));
      }
    });
  }
  for (std::thread& request : requests) request.join();
  for (int r = 0; r < kRequests; ++r) {
    for (int c = 0; c < kCommands; ++c) {
      // Every command has its own name, c0_0 to c3_4, so a reply handed to the wrong request shows
      // up as a mismatch.
      EXPECT_EQ(replies[r][c], "<error message=\"Unknown command c" + std::to_string(r) + "_" +
                                   std::to_string(c) + "\"/>");
    }
  }
}

TEST_F(TechDirectorTest, ABlockThatDoesNotRunGetsTheMissingEventDocument) {
  ASSERT_NE(startEvent(kScoringBlock), nullptr);
  EXPECT_EQ(post(77, formOf("<nope/>")),
            "<td-error id=\"5\" msg=\"The requested event (77) does not exist\"/>");
}

TEST_F(TechDirectorTest, AFormWithoutACommandIsAnsweredWithNothing) {
  ASSERT_NE(startEvent(kScoringBlock), nullptr);
  // In the last form a later field holds a usable command, yet the empty cmd value still decides
  // the answer.
  for (const char* form : {"no field", "cmd=", "cmd=&x=%3Cnope%2F%3E"}) {
    EXPECT_EQ(post(42, form), "") << form;
  }
}

struct UnparsedCase {
  const char* name;
  const char* command;
  const char* document;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UnparsedCase.
void PrintTo(const UnparsedCase& c, std::ostream* out) { *out << c.name; }

class UnparsedCommandTest : public ::testing::TestWithParam<UnparsedCase> {};

TEST_P(UnparsedCommandTest, GetsTheParseErrorWithTheCommandInCData) {
  const UnparsedCase& c = GetParam();
  // Parsing comes first: no event is needed, nor any registry.
  const std::string reply = post(42, formOf(c.command));
  EXPECT_EQ(reply, c.document);
  // Whatever was posted, the document stays well formed and gives the command back whole.
  auto document = AdvXMLParser::Document::parse(HVNString(reply.c_str()));
  // A command containing ]]> is split over two CDATA sections, "<a>]]" and "></b>", and getValue
  // must join them again.
  AdvXMLParser::Element* root = document->getRoot();
  EXPECT_STREQ(root->getAttribute("id").c_str(), "6");
  EXPECT_STREQ(root->getValue().c_str(), c.command);
}

// Columns count from 1. "<jump" has five characters, so its end is reported at column 6; in
// "<a>]]></b>" the mismatched name b is the ninth character.
INSTANTIATE_TEST_SUITE_P(
    Commands, UnparsedCommandTest,
    ::testing::Values(
        UnparsedCase{"UnclosedStartTag", "<jump",
                     "<td-error id=\"6\" msg=\"Unable to parse XML: line 1, column 6, "
                     "Unexpected end of document\"><![CDATA[<jump]]></td-error>"},
        UnparsedCase{"ThirdLine", "<a>\n<b>\n</a>",
                     "<td-error id=\"6\" msg=\"Unable to parse XML: line 3, column 3, The end tag "
                     "has not the same name as the start tag\"><![CDATA[<a>\n<b>\n</a>]]>"
                     "</td-error>"},
        UnparsedCase{"CDataEndInTheCommand", "<a>]]></b>",
                     "<td-error id=\"6\" msg=\"Unable to parse XML: line 1, column 9, The end tag "
                     "has not the same name as the start tag\"><![CDATA[<a>]]]]><![CDATA[></b>]]>"
                     "</td-error>"},
        UnparsedCase{"MarkupInTheParsersText", "<a><!x></a>",
                     "<td-error id=\"6\" msg=\"Unable to parse XML: line 1, column 6, Unrecognised "
                     "markup after &quot;&lt;&quot;\"><![CDATA[<a><!x></a>]]></td-error>"}));

TEST_F(TechDirectorTest, ACommandWithoutAReplyGetsTheNoReplyDocumentAfterTheWait) {
  // A block document reconfigures the event and has no reply.
  ASSERT_NE(startEvent(kEmptyBlock), nullptr);
  const TechDirector director(kShortWaitMs);
  EXPECT_EQ(post(director, 9, formOf(kEmptyBlock)), kNoReply);
}

TEST_F(TechDirectorTest, AReplyAfterTheWaitIsDroppedAndTheNextCommandGetsItsOwn) {
  EventLogic* event = startEvent(kScoringBlock);
  ASSERT_NE(event, nullptr);
  // The event's thread is kept busy, so the command runs only after the request stopped waiting.
  platform::AutoResetEvent busy, release;
  // The wait is bounded so that a test that stops early cannot hold the event's thread forever.
  LambdaTask hold([&] {
    busy.set();
    release.wait(10000);
  });
  event->queueTask(&hold);
  // Without this wait the command could be queued and answered before the event's thread is
  // blocked.
  ASSERT_TRUE(busy.wait(10000));
  const TechDirector director(kShortWaitMs);
  EXPECT_EQ(post(director, 42, formOf("<late/>")), kNoReply);
  release.set();
  // The task lives on this stack frame and refers to both events, so it must have finished before
  // the test returns.
  settle(event);  // the late reply has reached the abandoned callback, which is gone with its task
  EXPECT_EQ(post(director, 42, formOf("<next/>")), "<error message=\"Unknown command next\"/>");
}

TEST_F(TechDirectorTest, QueryEventsListsNoneAndThenEveryRunningEventWithItsNameEscaped) {
  EXPECT_STREQ(TechDirector::instance()->queryEvents().c_str(),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<event-list/>");
  ASSERT_NE(startEvent("<block block-id='7' block-name='News &amp; &lt;Weather&gt;'/>"), nullptr);
  ASSERT_NE(startEvent("<block block-id='12' block-name='Quiz \"Night\" &apos;08'/>"), nullptr);
  // Names are parsed and then escaped anew: the raw quotes around Night come out as &quot;.
  EXPECT_STREQ(TechDirector::instance()->queryEvents().c_str(),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<event-list>\n"
               "  <event event-id=\"7\" event-name=\"News &amp; &lt;Weather&gt;\"/>\n"
               "  <event event-id=\"12\" event-name=\"Quiz &quot;Night&quot; &apos;08\"/>\n"
               "</event-list>");
}

TEST_F(TechDirectorTest, TheServersConsolePathsReachTheTechDirector) {
  ASSERT_NE(startEvent(kEmptyBlock), nullptr);
  // The request keeps only a pointer to these bytes, so the form must live until dispatchRequest
  // returns.
  const std::string form = formOf("<nope/>");
  ExtensionRequest request;
  request.path = HVNString("/9/do.tdi");
  request.data = reinterpret_cast<const unsigned char*>(form.data());
  request.totalBytes = request.availableBytes = static_cast<uint32_t>(form.size());
  ExtensionAnswer answer = dispatchRequest(request, ServerTargets::instance());
  EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(answer.contentType.c_str(), "text/xml");
  EXPECT_STREQ(answer.body.c_str(), "<error message=\"Unknown command nope\"/>");

  // Starts afresh so that the first request's body and sizes don't carry over.
  request = ExtensionRequest();
  // The extension is in upper case here and in lower case above; both must reach the console.
  request.path = HVNString("/queryevents.TDI");
  answer = dispatchRequest(request, ServerTargets::instance());
  EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(answer.contentType.c_str(), "text/xml");
  EXPECT_STREQ(answer.body.c_str(),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<event-list>\n"
               "  <event event-id=\"9\" event-name=\"Empty\"/>\n</event-list>");
}

// A plain TEST without the fixture, because the case depends on no registry existing.
TEST(TechDirector, WithoutARegistryNoEventRunsAndNoRegistryIsMade) {
  ASSERT_EQ(EventRegistry::peekInstance(), nullptr);
  EXPECT_EQ(post(5, formOf("<nope/>")),
            "<td-error id=\"5\" msg=\"The requested event (5) does not exist\"/>");
  EXPECT_STREQ(TechDirector::instance()->queryEvents().c_str(),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<event-list/>");
  // Neither the command nor the query may have created a registry on the way.
  EXPECT_EQ(EventRegistry::peekInstance(), nullptr);
}

}  // namespace
