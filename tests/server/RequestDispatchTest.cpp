// The extension's path parsers and request dispatch, without a web server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/access/PathParsers.h"
#include "server/access/RequestDispatch.h"

namespace {

// A 0 stands for an ID that could not be parsed, or that was 0 in the path.
struct IdCase {
  const char* path;
  int32_t showId;
  int32_t playtimeId;
};

class PathIdTest : public ::testing::TestWithParam<IdCase> {};

// The two parsers work independently: "/x/3/welcome.hvn" has no show ID but still gives playtime
// 3.
TEST_P(PathIdTest, ParsesBothDirectories) {
  const IdCase& c = GetParam();
  EXPECT_EQ(parseShowId(c.path), c.showId) << c.path;
  EXPECT_EQ(parsePlaytimeId(c.path), c.playtimeId) << c.path;
}

// A directory counts only between two slashes, so "/12" and "12/3/" give nothing, and it must be
// all digits, so "1a" gives 0. Numbers are decimal even with leading zeros: "08" is 8. In the last
// case 4294967296 wraps to 0 and so looks like a missing ID.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathIdTest,
    ::testing::Values(IdCase{"/12/3/welcome.hvn", 12, 3}, IdCase{"/0/3/welcome.hvn", 0, 3},
                      IdCase{"/x/3/welcome.hvn", 0, 3}, IdCase{"//3/welcome.hvn", 0, 3},
                      IdCase{"/12/welcome.hvn", 12, 0}, IdCase{"/12", 0, 0}, IdCase{"12/3/", 0, 0},
                      IdCase{"", 0, 0}, IdCase{"/", 0, 0}, IdCase{"/1a/3/", 0, 3},
                      IdCase{"/007/08/p.hvn", 7, 8},
                      // 4294967297 wraps to 1 in 32 bits.
                      IdCase{"/4294967297/4294967296/", 1, 0}));

// Here n is the number of leading directories to drop before the segment starts.
struct SegmentCase {
  const char* path;
  int n;
  const char* segment;
};

class PathSegmentTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(PathSegmentTest, DropsDirectoriesAndSuffix) {
  const SegmentCase& c = GetParam();
  EXPECT_STREQ(getPathSegment(c.path, c.n).c_str(), c.segment) << c.path << " " << c.n;
}

// A path with fewer than n directories gives an empty segment, and so does one without a suffix,
// such as "/ab". Directories beyond the first n stay in the result, as in "a/b". With n at 0 the
// leading slash may be missing.
INSTANTIATE_TEST_SUITE_P(Paths, PathSegmentTest,
                         ::testing::Values(SegmentCase{"/12/3/welcome.hvn", 2, "welcome"},
                                           SegmentCase{"/12/3/.hvn", 2, ""},
                                           SegmentCase{"/QueryEvents.tdi", 0, "QueryEvents"},
                                           SegmentCase{"/12/welcome.hvn", 2, ""},
                                           SegmentCase{"/12/3/a/b.hvn", 2, "a/b"},
                                           SegmentCase{"/ab", 0, ""},
                                           SegmentCase{"x.tdi", 0, "x"}));

TEST(PathSegment, ComparesWithoutCase) {
  // The comparison ignores case because of the type that getPathSegment returns; the table above
  // compares C strings and so checks the exact letters.
  EXPECT_TRUE(getPathSegment("/queryevents.TDI", 0) == HVNString("QueryEvents"));
}

// Records what reached the page and console interfaces.
class RecordingTargets : public RequestTargets {
 public:
  // Writes the arguments as one line. The "?" and the brackets stay even when query and form are
  // empty, so "page 12 3 welcome ? []" shows that both arrived empty.
  void handlePage(int32_t blockId, int32_t playtimeId, const NoCaseHVNString& page,
                  const HVNString& query, const HVNString& form, ExtensionAnswer& answer) override {
    calls.push_back("page " + std::to_string(blockId) + " " + std::to_string(playtimeId) + " " +
                    page.c_str() + " ?" + query.c_str() + " [" + form.c_str() + "]");
    answer.status = pageStatus;
    answer.body = HVNString("page body");
    answer.contentType = HVNString("text/html");
  }
  void handleCommand(int32_t blockId, const unsigned char* data, uint32_t length,
                     ExtensionAnswer& answer) override {
    // Built from pointer and length, so the record holds exactly the bytes handed over and needs
    // no terminator.
    calls.push_back("command " + std::to_string(blockId) + " " +
                    std::string(reinterpret_cast<const char*>(data), length));
    // Sets the body alone; the content type that the console tests expect does not come from here.
    answer.body = HVNString("<reply/>");
  }
  void queryEvents(ExtensionAnswer& answer) override {
    calls.push_back("query");
    answer.body = HVNString("<event-list/>");
  }

  std::vector<std::string> calls;
  // The status that handlePage answers with. The default 0 is sent as "200 OK".
  int pageStatus = 0;
};

// A totalBytes of 0 means that the whole body is at hand. A larger value imitates a post of which
// only the start has arrived: "a=1" with 70000 has 3 bytes available out of 70000. Without a body
// the data fields keep their defaults.
ExtensionRequest requestFor(const char* path, const char* body = nullptr, uint32_t totalBytes = 0) {
  ExtensionRequest request;
  request.path = HVNString(path);
  request.query = HVNString("");
  if (body != nullptr) {
    request.data = reinterpret_cast<const unsigned char*>(body);
    request.availableBytes = static_cast<uint32_t>(std::char_traits<char>::length(body));
    request.totalBytes = totalBytes != 0 ? totalBytes : request.availableBytes;
  }
  return request;
}

TEST(RequestDispatch, PageRequestReachesThePageInterfaceInAnyCase) {
  RecordingTargets targets;
  ExtensionRequest request = requestFor("/12/3/WELCOME.HVN", "a=1");
  request.query = HVNString("x=2");
  const ExtensionAnswer answer = dispatchRequest(request, targets);
  // The suffix matches in any case, but the page name is passed on with its own letters.
  ASSERT_EQ(targets.calls, std::vector<std::string>{"page 12 3 WELCOME ?x=2 [a=1]"});
  EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(answer.body.c_str(), "page body");
}

TEST(RequestDispatch, PartialFormIsNotHandedOn) {
  RecordingTargets targets;
  // Only 3 of 70000 bytes are there. The page is still served, with an empty form instead of a
  // truncated one.
  dispatchRequest(requestFor("/12/3/welcome.hvn", "a=1", 70000), targets);
  EXPECT_EQ(targets.calls, std::vector<std::string>{"page 12 3 welcome ? []"});
}

TEST(RequestDispatch, MissingPageKeeps404) {
  RecordingTargets targets;
  targets.pageStatus = 404;
  // The status set by the page interface has to survive the dispatch.
  EXPECT_EQ(dispatchRequest(requestFor("/12/3/gone.hvn"), targets).status, 404);
}

// The reason is the second line of the answer; the first repeats the path.
struct NotFoundCase {
  const char* path;
  const char* reason;
};

class NotFoundTest : public ::testing::TestWithParam<NotFoundCase> {};

TEST_P(NotFoundTest, AnswersTheTextAsPlainText) {
  RecordingTargets targets;
  const ExtensionAnswer answer = dispatchRequest(requestFor(GetParam().path), targets);
  // The dispatcher refuses these paths by itself, before any interface is called.
  EXPECT_TRUE(targets.calls.empty());
  EXPECT_EQ(answer.status, 404);
  // The path goes back as it came, so it must never be read as markup.
  EXPECT_STREQ(answer.contentType.c_str(), "text/plain");
  EXPECT_EQ(std::string(answer.body.c_str()),
            std::string("Error: Improperly formatted page name: ") + GetParam().path + "\n" +
                GetParam().reason);
}

constexpr const char* kFirst = "The first directory name must be a valid show ID";
// The cases also fix the order of the checks. The suffix comes first: the script path has no valid
// show ID either, yet the suffix is named. The playtime ID comes before the page name:
// "/12/welcome.hvn" lacks both, and the ID is named.
INSTANTIATE_TEST_SUITE_P(
    Paths, NotFoundTest,
    ::testing::Values(
        NotFoundCase{"/0/3/welcome.hvn", kFirst}, NotFoundCase{"/x/3/welcome.hvn", kFirst},
        NotFoundCase{"//3/welcome.hvn", kFirst},
        NotFoundCase{"/12/welcome.hvn", "The second directory name must be a valid playtime ID"},
        NotFoundCase{"/12/3/.hvn", "Unable to parse the requested page from the specified URL"},
        NotFoundCase{"/12/3/a.html", "The requested file does not end in .hvn or .tdi"},
        NotFoundCase{"/<script>alert(1)</script>.html",
                     "The requested file does not end in .hvn or .tdi"},
        NotFoundCase{"", "The requested file does not end in .hvn or .tdi"}));

// A null body means that nothing was posted, and a totalBytes of 0 that the body is complete.
struct ConsoleCase {
  const char* path;
  const char* body;
  uint32_t totalBytes;
  const char* answer;
  const char* call;  // empty: no interface reached
};

class ConsoleTest : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleTest, AnswersXmlWithStatusOk) {
  const ConsoleCase& c = GetParam();
  RecordingTargets targets;
  const ExtensionAnswer answer = dispatchRequest(requestFor(c.path, c.body, c.totalBytes), targets);
  // Errors also go out with status 0, that is 200; a console learns of them from the td-error
  // element.
  EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(answer.contentType.c_str(), "text/xml");
  EXPECT_STREQ(answer.body.c_str(), c.answer);
  if (*c.call == '\0') {
    EXPECT_TRUE(targets.calls.empty());
  } else {
    EXPECT_EQ(targets.calls, std::vector<std::string>{c.call});
  }
}

// A path with a block ID is a posted command for that block, whatever the file name. Without one
// the file name is itself the command, matched in any case. The size limit looks at the total
// announced: "cmd=1" has 5 bytes at hand but is refused for its 60000. An unknown name is echoed
// inside an attribute, so all five markup characters must be escaped.
INSTANTIATE_TEST_SUITE_P(
    Paths, ConsoleTest,
    ::testing::Values(
        ConsoleCase{"/5/x.tdi", "cmd=1", 0, "<reply/>", "command 5 cmd=1"},
        ConsoleCase{"/5/x.TDI", nullptr, 0,
                    "<td-error id=\"-1\" msg=\"This appears to be a TechDirector commands, but "
                    "no data was posted\"/>",
                    ""},
        ConsoleCase{"/5/x.tdi", "cmd=1", 60000,
                    "<td-error id=\"-2\" msg=\"Too much data was posted.  The TechDirector "
                    "craps out at 48k of posted data\"/>",
                    ""},
        ConsoleCase{"/QUERYEVENTS.tdi", nullptr, 0, "<event-list/>", "query"},
        ConsoleCase{"/Status.tdi", nullptr, 0,
                    "<td-error id=\"-3\" msg=\"Unknown TechDirector command: Status\"/>", ""},
        ConsoleCase{"/<a\"&'b>.tdi", nullptr, 0,
                    "<td-error id=\"-3\" msg=\"Unknown TechDirector command: "
                    "&lt;a&quot;&amp;&apos;b&gt;\"/>",
                    ""}));

TEST(RequestDispatch, StatusLinesAndHeaderCountTheBody) {
  EXPECT_STREQ(statusLine(0), "200 OK");
  EXPECT_STREQ(statusLine(404), "404");
  EXPECT_STREQ(statusLine(500), "500 Internal Server Error");
  ExtensionAnswer answer;
  answer.contentType = HVNString("text/xml");
  answer.body = HVNString("<r>\xc3\xa9</r>");
  // The length counts bytes, not characters: 3 for the opening tag, 2 for the one accented letter
  // in UTF-8 and 4 for the closing tag make 9.
  EXPECT_STREQ(headerText(answer).c_str(), "Content-type: text/xml\r\nContent-Length: 9\r\n\r\n");
}

}  // namespace
