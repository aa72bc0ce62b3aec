// The HTTP page interface: page files and their safe names, the page cache and its limits, form
// parameters, field substitution, and logins, answers and pulled content against a running event.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "messaging/LoginMessage.h"
#include "server/access/HTTPInterface.h"
#include "server/access/PageFiles.h"
#include "server/access/UrlDecode.h"
#include "tests/runtime/ScratchDirectory.h"
#include "tests/server/EventTestSupport.h"

namespace {

namespace fs = std::filesystem;

// The arguments go in the order name, show, block, while request() takes the block before the
// playtime, so notFound() has its own parameter order to match this text.
constexpr char kNotFoundText[] =
    "Unable to find file %s.hvn for show %d in block %d\nand no FileNotFoundError.hvn file exists.";

// A fresh page directory, "content" in a scratch directory whose root lies outside it.
class PageDirectory {
 public:
  // scratch_ is declared before path_, so it already exists when path_ is built from it; swapping
  // the two members would break this initializer.
  PageDirectory() : path_(scratch_.file("content")) { fs::create_directories(path_); }
  const std::string& path() const { return path_; }
  const std::string& root() const { return scratch_.path(); }
  // The parent directories are made first, so a test can put a page under a block and playtime
  // that do not exist yet. Binary mode keeps the bytes as given, which the tests of CR and LF
  // depend on.
  void put(const std::string& relative, const std::string& text) const {
    fs::create_directories(fs::path(path_ + "/" + relative).parent_path());
    std::ofstream(path_ + "/" + relative, std::ios::binary) << text;
  }

 private:
  ScratchDirectory scratch_;
  std::string path_;
};

struct Page {
  // 0 for a served page, 404 when no page file or cached page is found, and -500 when a submission
  // got no answer. The body and type are filled in for failures too, since those have pages of
  // their own.
  int result;
  std::string body;
  std::string type;
};

// Runs one request from start to end: the query is parsed into a new list each time, so no
// parameter carries over from an earlier request. An empty query gives an empty list, which is a
// plain page view.
Page request(HTTPInterface& pages, int32_t block, int32_t playtime, const char* name,
             const std::string& query = "") {
  FieldList parameters;
  parseParameters(query, parameters);
  NoCaseHVNString body;
  NoCaseHVNString type;
  const int result = pages.handleRequest(block, playtime, NoCaseHVNString(HVNString(name)),
                                         parameters, body, type);
  return {result, body.c_str(), type.c_str()};
}

std::string notFound(const char* name, int32_t playtime, int32_t block) {
  char text[256];
  // Longer texts would be cut at 255 characters, so the names tested must stay short.
  std::snprintf(text, sizeof text, kNotFoundText, name, playtime, block);
  return text;
}

TEST(PageFilesTest, TheFirstLineIsTheContentTypeAndCrOrLfEndsIt) {
  PageDirectory dir;
  dir.put("12/3/plain.hvn", "text/plain\nhello\nworld");
  dir.put("12/3/whole.hvn", "<b>no line feed</b>");
  // The CR already ends the type, so the line after it can never become part of the content type
  // and thus a header of its own.
  dir.put("12/3/crlf.hvn", "text/plain\r\nSet-Cookie: x=1\nbody");
  HTTPInterface pages(HVNString(dir.path().c_str()), {});
  EXPECT_EQ(request(pages, 12, 3, "plain").body, "hello\nworld");
  EXPECT_EQ(request(pages, 12, 3, "plain").type, "text/plain");
  // Without a line feed there is no type line: the whole file is the body and the type falls back
  // to text/html.
  EXPECT_EQ(request(pages, 12, 3, "whole").body, "<b>no line feed</b>");
  EXPECT_EQ(request(pages, 12, 3, "whole").type, "text/html");
  EXPECT_EQ(request(pages, 12, 3, "crlf").type, "text/plain");
  EXPECT_EQ(request(pages, 12, 4, "plain").result, 404);
}

TEST(PageFilesTest, NamesThatWouldLeaveTheDirectoryAreMissingPages) {
  PageDirectory dir;
  dir.put("12/3/inner.hvn", "text/plain\ninner");
  // Outside the content directory, where each escape would lead.
  std::ofstream(dir.root() + "/secret.hvn") << "text/plain\nsecret";
  std::ofstream(dir.root() + "/content/12/secret.hvn") << "text/plain\nsecret";
  fs::create_symlink(dir.root() + "/secret.hvn", dir.path() + "/12/3/out.hvn");
  fs::create_symlink("inner.hvn", dir.path() + "/12/3/alias.hvn");
  fs::create_symlink(dir.path() + "/12/3/inner.hvn", dir.path() + "/12/3/absolute.hvn");
  fs::create_symlink(dir.root(), dir.path() + "/12/3/up");
  HTTPInterface pages(HVNString(dir.path().c_str()), {});
  for (const char* name : {"../secret", "../../../secret", "..", "/tmp/secret", "up/secret", "a\\b",
                           "out", "absolute", "in\tner", "x\x7f"}) {
    const Page page = request(pages, 12, 3, name);
    EXPECT_EQ(page.result, 404) << name;
    // The name enters the text as escaped XML: "in\tner" as "in&#9;ner".
    EXPECT_EQ(page.body, notFound(HVNString(name).escapeXml().c_str(), 3, 12)) << name;
  }
  // A relative link that stays inside is fine; an absolute one is refused even when it would.
  EXPECT_EQ(request(pages, 12, 3, "alias").body, "inner");
  EXPECT_FALSE(PageFiles::isSafeName(std::string_view("in\0ner", 6)));
  EXPECT_TRUE(PageFiles::isSafeName("%2e%2e"));  // not decoded again: a plain file name
}

TEST(PageFilesTest, APageIsNeverWrittenThroughALink) {
  PageDirectory dir;
  const HVNString content(dir.path().c_str());
  // A block directory that leads out of the content directory.
  fs::create_directories(dir.root() + "/elsewhere/3");
  fs::create_symlink(dir.root() + "/elsewhere", dir.path() + "/12");
  // The link sits in the block's part of the path and not in the file name, so checking the last
  // part alone would let this write through.
  EXPECT_FALSE(PageFiles::writePage(content, 12, 3, "p", "text", "text/html"));
  EXPECT_FALSE(fs::exists(dir.root() + "/elsewhere/3/p.hvn"));
  // A page file that is itself a link, even to a file beside it.
  dir.put("13/3/real.hvn", "text/plain\nreal");
  fs::create_symlink("real.hvn", dir.path() + "/13/3/link.hvn");
  // Writing is stricter than reading: a relative link that stays inside may be read, but it is not
  // written through even then.
  EXPECT_FALSE(PageFiles::writePage(content, 13, 3, "link", "x", "text/html"));
  std::ifstream real(dir.path() + "/13/3/real.hvn");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(real), {}), "text/plain\nreal");
}

// The cache works without a directory: the store still succeeds, and the second request is served
// from memory alone.
TEST(PageFilesTest, AnEmptyContentDirectoryServesNoFiles) {
  HTTPInterface pages(HVNString(""), {});
  EXPECT_EQ(request(pages, 12, 3, "welcome").result, 404);
  EXPECT_EQ(pages.writePage(12, 3, "p", "text", "text/html"), HTTPInterface::kStored);
  EXPECT_EQ(request(pages, 12, 3, "p").body, "text");
}

// The cache finds a page by block and name, ignoring letter case, and the playtime plays no part:
// what is stored for playtime 3 is also served for 4, but not for block 13.
TEST(PageCacheTest, AStoredPageServesEveryPlaytimeOfItsBlockInAnyLetterCase) {
  PageDirectory dir;
  HTTPInterface pages(HVNString(dir.path().c_str()), {});
  ASSERT_EQ(pages.writePage(12, 3, "Scores", "<p>1</p>", "text/plain"), HTTPInterface::kStored);
  for (int32_t playtime : {3, 4}) {
    const Page page = request(pages, 12, playtime, "scores");
    EXPECT_EQ(page.result, 0);
    EXPECT_EQ(page.body, "<p>1</p>");
    EXPECT_EQ(page.type, "text/plain");
  }
  EXPECT_EQ(request(pages, 13, 3, "Scores").result, 404);
  // The page file is written too, and read back once the cache is gone.
  HTTPInterface restarted(HVNString(dir.path().c_str()), {});
  EXPECT_EQ(request(restarted, 12, 3, "Scores").body, "<p>1</p>");
  // A later store replaces the page at once.
  ASSERT_EQ(pages.writePage(12, 4, "SCORES", "<p>2</p>", "text/html"), HTTPInterface::kStored);
  EXPECT_EQ(request(pages, 12, 3, "Scores").body, "<p>2</p>");
}

TEST(PageCacheTest, StoresAreBoundedAndTheirNamesAndTypesChecked) {
  PageDirectory dir;
  HTTPInterface::Limits limits;
  // Small limits put the edges within reach: 11 bytes are one too many, and the third different
  // name in a block is refused.
  limits.maxPageBytes = 10;
  limits.maxPagesPerBlock = 2;
  HTTPInterface pages(HVNString(dir.path().c_str()), limits);
  EXPECT_EQ(pages.writePage(12, 3, "../escape", "x", "text/html"), HTTPInterface::kBadName);
  EXPECT_EQ(pages.writePage(12, 3, "a/b", "x", "text/html"), HTTPInterface::kBadName);
  EXPECT_FALSE(fs::exists(dir.root() + "/escape.hvn"));
  EXPECT_EQ(pages.writePage(12, 3, "big", std::string(11, 'x'), "text/html"),
            HTTPInterface::kTooLarge);
  // The type is cut at the CR, as in a page file, and the store goes on with "text/html" instead
  // of failing.
  EXPECT_EQ(pages.writePage(12, 3, "one", "1", "text/html\r\nX-Evil: 1"), HTTPInterface::kStored);
  EXPECT_EQ(request(pages, 12, 3, "one").type, "text/html");
  EXPECT_EQ(pages.writePage(12, 3, "two", "2", "text/html"), HTTPInterface::kStored);
  EXPECT_EQ(pages.writePage(12, 3, "three", "3", "text/html"), HTTPInterface::kTooManyPages);
  // The block is full with "one" and "two", but this is the same page in other letters, so it
  // replaces the first and needs no new place. Refused stores take no place either, and block 13
  // has its own count.
  EXPECT_EQ(pages.writePage(12, 3, "ONE", "1b", "text/html"), HTTPInterface::kStored);  // replaced
  EXPECT_EQ(pages.writePage(13, 3, "three", "3", "text/html"), HTTPInterface::kStored);
}

TEST(PageCacheTest, ASymbolicLinkInAPageFilesPlaceIsNotFollowed) {
  PageDirectory dir;
  dir.put("12/3/keep.txt", "");
  // The link's target does not exist, so a write that followed the link would create it; that is
  // what the last check looks for.
  fs::create_symlink(dir.root() + "/target.hvn", dir.path() + "/12/3/victim.hvn");
  HTTPInterface pages(HVNString(dir.path().c_str()), {});
  // The result is still kStored because the page is in the cache, even though no file was written
  // through the link.
  EXPECT_EQ(pages.writePage(12, 3, "victim", "x", "text/html"), HTTPInterface::kStored);
  EXPECT_FALSE(fs::exists(dir.root() + "/target.hvn"));
}

TEST(FormParametersTest, TheFirstOccurrenceWinsAndMalformedPartsAreSkipped) {
  FieldList parameters;
  // The result is the number of fields in the list, not of parts read: "A=2" repeats "a", "b=x=y"
  // has a second equals sign and "c" has none, which leaves 1.
  EXPECT_EQ(parseParameters("a=1&A=2&b=x=y&c", parameters), 1);
  EXPECT_STREQ(parameters.lookup(NoCaseHVNString(HVNString("a"))).asString(), "1");
  // The list is kept from the first call, so "n" makes it 2 and "a" keeps its old value. %41 gives
  // A, %2b gives a plus sign that is not turned into a space afterwards, and the bare plus gives
  // the space: "A+ b".
  EXPECT_EQ(parseParameters("n=%41%2b+b&a=3", parameters), 2);
  EXPECT_STREQ(parameters.lookup(NoCaseHVNString(HVNString("N"))).asString(), "A+ b");
  EXPECT_STREQ(parameters.lookup(NoCaseHVNString(HVNString("a"))).asString(), "1");
}

TEST(SubstituteFieldsTest, FieldCommentsBecomeTheirValues) {
  struct Case {
    const char* page;
    const char* expected;
  };
  // A comment is replaced only when it is closed and names a known field, in any letter case and
  // with spaces allowed around the name. A field without a value becomes empty text, while an
  // unknown field's comment stays as it is.
  const Case cases[] = {
      {"s=<!--HVN.score-->.", "s=1.500000e+00."},
      {"id=<!-- HVN.sessionid -->;", "id=7;"},
      {"<!--hvn.NAME-->", "<!--x-->"},  // the value is not scanned again
      {"<!--HVN.unknown--> and <!-- plain -->", "<!--HVN.unknown--> and <!-- plain -->"},
      {"<!--HVN.count--><!--HVN.none-->|<!--HVN.count", "3|<!--HVN.count"},
      {"<!-- x --> HVN.count -->", "<!-- x --> HVN.count -->"},
  };
  FieldList fields;
  insertFields(fields, {{"score", GenericValue(1.5f)},
                        {"SessionID", GenericValue(7)},
                        {"name", "<!--x-->"},
                        {"count", GenericValue::fromLong(3)},
                        {"none", GenericValue()}});
  for (const Case& c : cases) {
    // The substitution works in place, so each case starts from its own copy.
    NoCaseHVNString page{HVNString(c.page)};
    HTTPInterface::substituteFields(page, fields);
    EXPECT_STREQ(page.c_str(), c.expected) << c.page;
  }
}

TEST(SubstituteFieldsTest, APageOfManyFieldCommentsHasEachReplaced) {
  std::string stored;
  std::string expected;
  for (int i = 0; i < 50000; ++i) {
    stored += i % 2 == 0 ? "<p><!--HVN.SessionID--></p>" : "<!-- plain --><!--HVN.other-->";
    expected += i % 2 == 0 ? "<p>7</p>" : "<!-- plain --><!--HVN.other-->";
  }
  FieldList fields;
  insertFields(fields, {{"SessionID", GenericValue(7)}});
  NoCaseHVNString page{HVNString(stored.data(), static_cast<int>(stored.size()))};
  HTTPInterface::substituteFields(page, fields);
  EXPECT_EQ(std::string(page.c_str(), page.length()), expected);
}

TEST(PageCacheTest, TheNotFoundTextEscapesThePageName) {
  HTTPInterface pages(HVNString(""), {});
  const Page page = request(pages, 42, 345, "<script>alert(1)</script>");
  EXPECT_EQ(page.result, 404);
  EXPECT_EQ(page.type, "text/html");
  EXPECT_EQ(page.body, notFound("&lt;script&gt;alert(1)&lt;/script&gt;", 345, 42));
}

TEST(PageCacheTest, TheBudgetCountsThePagesStoredNow) {
  HTTPInterface::Limits limits;
  limits.maxPagesPerBlock = 2;
  HTTPInterface pages(HVNString(""), limits);
  ASSERT_EQ(pages.writePage(12, 3, "a", "1", "text/html"), HTTPInterface::kStored);
  ASSERT_EQ(pages.writePage(12, 3, "b", "1", "text/html"), HTTPInterface::kStored);
  for (int i = 0; i < 5; ++i) {  // stored again, each counts once
    EXPECT_EQ(pages.writePage(12, 3, "A", "2", "text/html"), HTTPInterface::kStored);
  }
  EXPECT_EQ(pages.writePage(12, 3, "c", "1", "text/html"), HTTPInterface::kTooManyPages);
  // A new run of the block: its earlier pages go, and the whole budget is there again.
  pages.clearPages(12);
  EXPECT_EQ(request(pages, 12, 3, "a").result, 404);
  EXPECT_EQ(pages.writePage(12, 3, "c", "1", "text/html"), HTTPInterface::kStored);
  EXPECT_EQ(pages.writePage(12, 3, "d", "1", "text/html"), HTTPInterface::kStored);
  EXPECT_EQ(pages.writePage(12, 3, "e", "1", "text/html"), HTTPInterface::kTooManyPages);
}

// Holds the event's thread from construction until release, so that nothing queued behind
// runs: an event that does not answer. Its end waits for the thread to let go of the task.
class EventThreadHold {
 public:
  // The constructor returns only once the task is running, so whatever is queued later stays
  // behind it. It must not be called on the event's own thread, which would then wait for itself.
  explicit EventThreadHold(EventLogic* event)
      : event_(event), task_([this] {
          held_.set();
          released_.wait();
        }) {
    event_->queueTask(&task_);
    held_.wait();
  }
  // The queued task uses this object's members, so they must outlive it: the second, empty task
  // can run only after the first has ended. Calling release() again here is harmless when the test
  // already did so.
  ~EventThreadHold() {
    release();
    runOnReactor(*event_, [] {});
  }
  void release() { released_.set(); }

 private:
  EventLogic* event_;
  platform::AutoResetEvent held_;
  platform::AutoResetEvent released_;
  LambdaTask task_;
};

// Runs page requests against a live event of block 42, playtime 345. The form page shows each
// field the event may return, and a field without a value keeps its comment, so the tests can tell
// an empty answer from none.
class HTTPSessionsTest : public EventTest {
 protected:
  void SetUp() override {
    // The base comes first, since startEvent() needs its configuration, management reactor and
    // registry.
    EventTest::SetUp();
    dir_.put("42/345/form.hvn",
             "text/html\nid=<!--HVN.SessionID--> block=<!--HVN.Block--> show=<!--HVN.Show-->"
             " text=<!--HVN.Text--> err=<!--HVN.ErrorCode-->");
    // These two replace the built-in error texts for this playtime, so a test can recognize an
    // error page by its body.
    dir_.put("42/345/InternalServerError.hvn", "text/plain\nserver error");
    dir_.put("42/345/FileNotFoundError.hvn", "text/plain\nno such page");
    // Long waits keep a slow machine from failing the tests that expect an answer; the timeout
    // tests set shorter ones.
    limits_.loginWaitMs = 20000;
    limits_.blockingWaitMs = 20000;
    pages_ = std::make_unique<HTTPInterface>(HVNString(dir_.path().c_str()), limits_);
    event_ = startEvent(kScoringBlock);
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override {
    // The pointer is null when a test has already given up its reference. The event and the pages
    // go before the base releases the registry.
    if (event_ != nullptr) event_->release();
    pages_.reset();
    EventTest::TearDown();
  }
  // The session id a login page shows.
  int32_t login(const char* name) {
    // The name goes into the query unescaped, so it must not contain characters such as & or %.
    const Page page = request(*pages_, 42, 345, "form", std::string("type=5&name=") + name);
    EXPECT_EQ(page.result, 0);
    // Skips "id="; the number ends at the space that follows. A page without an id gives 0.
    return std::atoi(page.body.c_str() + 3);
  }

  PageDirectory dir_;
  HTTPInterface::Limits limits_;
  std::unique_ptr<HTTPInterface> pages_;
  EventLogic* event_ = nullptr;
};

TEST_F(HTTPSessionsTest, ALoginGetsItsSessionAndTheEventsFields) {
  const Page page = request(*pages_, 42, 345, "form", "type=5&name=ann");
  const int32_t id = std::atoi(page.body.c_str() + 3);
  EXPECT_NE(id, 0);
  // The login reply carries no text or error code, so those two comments are left in place.
  EXPECT_EQ(page.body, "id=" + std::to_string(id) +
                           " block=42 show=345 text=<!--HVN.Text--> err=<!--HVN.ErrorCode-->");
  EXPECT_EQ(pages_->sessionCount(), 1);
  // The count belongs to the event's thread and is read there.
  EXPECT_EQ(onEvent<int32_t>(event_, [&] { return event_->userCount(); }), 1);
  // A second login is another session.
  EXPECT_NE(login("bob"), id);
  EXPECT_EQ(pages_->sessionCount(), 2);
}

// A page shows the id and a form sends it back as a decimal number: it is never negative.
// Random ids of all 32 bits would be negative for every second login.
TEST_F(HTTPSessionsTest, LoginPagesShowPositiveSessionIds) {
  for (int i = 0; i < 32; ++i) {
    const int32_t id = login(("viewer" + std::to_string(i)).c_str());
    EXPECT_GT(id, 0);
  }
}

TEST_F(HTTPSessionsTest, RequestsWithoutFieldsOrTypeLeaveTheEventAlone) {
  // The stored text without its type line. Getting it back unchanged shows that no fields were
  // substituted at all: once without parameters, once without a type, once with a type that is not
  // a number.
  const std::string stored =
      "id=<!--HVN.SessionID--> block=<!--HVN.Block--> show=<!--HVN.Show--> text=<!--HVN.Text-->"
      " err=<!--HVN.ErrorCode-->";
  EXPECT_EQ(request(*pages_, 42, 345, "form").body, stored);
  EXPECT_EQ(request(*pages_, 42, 345, "form", "name=ann").body, stored);
  EXPECT_EQ(request(*pages_, 42, 345, "form", "type=abc&name=ann").body, stored);
  EXPECT_EQ(pages_->sessionCount(), 0);
  EXPECT_EQ(onEvent<int32_t>(event_, [&] { return event_->userCount(); }), 0);
}

TEST_F(HTTPSessionsTest, AnAnswerReachesTheEventAsTheSessionsUser) {
  const int32_t id = login("ann");
  const std::string query =
      "type=10&QuestionID=3&Response=1&Points=25&Time=4&sessionid=" + std::to_string(id);
  EXPECT_EQ(request(*pages_, 42, 345, "form", query).result, 0);
  // Lets the event handle the answer before the points are read.
  settle(event_);
  // findSession() hands out a reference, which is released after each use below.
  ATVEFUserSession* session = pages_->findSession(id);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(onEvent<int32_t>(event_, [&] { return session->getUserData()->getPoints(0); }), 25);
  session->release();
  // Unknown and foreign sessions submit nothing.
  request(*pages_, 42, 345, "form", "type=10&QuestionID=3&Response=1&Points=5&sessionid=999");
  request(*pages_, 42, 345, "form", "type=10&QuestionID=3&Response=1&Points=5&sessionid=x");
  settle(event_);
  session = pages_->findSession(id);
  // Still 25: if either submission had counted, the points would be 30 or more.
  EXPECT_EQ(onEvent<int32_t>(event_, [&] { return session->getUserData()->getPoints(0); }), 25);
  session->release();
}

TEST_F(HTTPSessionsTest, PulledContentIsAnsweredWithTheItemOrItsError) {
  const int32_t id = login("ann");
  // Ties the name "clip" to text block 8 of kScoringBlock, whose text is "clip text".
  event_->assignPulledContent("clip", ContentIdentifier(OVMessage::kText, 8));
  settle(event_);
  const std::string session = "&sessionid=" + std::to_string(id);
  Page page = request(*pages_, 42, 345, "form", "type=27&ContentName=clip" + session);
  EXPECT_EQ(page.result, 0);
  EXPECT_NE(page.body.find("text=clip text err=<!--HVN.ErrorCode-->"), std::string::npos)
      << page.body;
  // An unknown name is still an answer: the page is served with an error code, unlike the missing
  // session below, which gives -500.
  page = request(*pages_, 42, 345, "form", "type=27&ContentName=nothing" + session);
  EXPECT_NE(page.body.find("err=1"), std::string::npos) << page.body;
  // Without a session the blocking submission has no answer.
  page = request(*pages_, 42, 345, "form", "type=27&ContentName=clip");
  EXPECT_EQ(page.result, -500);
  EXPECT_EQ(page.body, "server error");
}

TEST_F(HTTPSessionsTest, AForeignBlocksSessionNeverReachesThisEvent) {
  // Block 43 has a running event too, so the refusal below is due to the session and not to an
  // absent event.
  EventLogic* other = startEvent(
      "<block block-id='43' block-name='Other' load-update-interval='60000'><playtimes>"
      "<playtime playtime-id='1' event-id='1' playtime-name='P'/></playtimes></block>");
  ASSERT_NE(other, nullptr);
  const int32_t id = login("ann");
  const Page page =
      request(*pages_, 43, 1, "form", "type=27&ContentName=clip&sessionid=" + std::to_string(id));
  // The page is looked up before anything is submitted, so a missing page decides the result by
  // itself.
  EXPECT_EQ(page.result, 404);  // no page there; the submission is never made either
  dir_.put("43/1/form.hvn", "text/html\nx");
  EXPECT_EQ(
      request(*pages_, 43, 1, "form", "type=27&ContentName=clip&sessionid=" + std::to_string(id))
          .result,
      -500);
  other->release();
}

TEST_F(HTTPSessionsTest, ALoginWithoutAnswerInTimeGetsTheErrorPageAndLeavesNoSession) {
  limits_.loginWaitMs = 300;
  // The limits are given at construction, so the interface made in SetUp() is replaced to get the
  // shorter wait.
  pages_ = std::make_unique<HTTPInterface>(HVNString(dir_.path().c_str()), limits_);
  // The event's thread is held, so the login waits in vain.
  EventThreadHold hold(event_);
  const Page page = request(*pages_, 42, 345, "form", "type=5&name=ann");
  EXPECT_EQ(page.result, -500);
  EXPECT_EQ(page.body, "server error");
  // The session is removed as soon as the wait ends, while the login message is still queued on
  // the event.
  EXPECT_EQ(pages_->sessionCount(), 0);
  // Only now does the queued login run, after its requester has given up.
  hold.release();
  settle(event_);
  // The late login made a user, whose session is already gone; the event's end tears it down
  // once more, which changes nothing.
  EXPECT_EQ(onEvent<int32_t>(event_, [&] { return event_->userCount(); }), 1);
  EXPECT_EQ(pages_->sessionCount(), 0);
}

TEST_F(HTTPSessionsTest, APulledContentRequestWaitsNoLongerThanItsLimit) {
  // Its own limit, short; every other wait far longer, so that a request which waited on any
  // of them, or without a limit, would still be waiting when the generous bound runs out.
  limits_.blockingWaitMs = 300;
  limits_.loginWaitMs = 600000;
  pages_ = std::make_unique<HTTPInterface>(HVNString(dir_.path().c_str()), limits_);
  const int32_t id = login("ann");
  EventThreadHold hold(event_);
  const auto started = std::chrono::steady_clock::now();
  auto answered = std::async(std::launch::async, [&] {
    return request(*pages_, 42, 345, "form",
                   "type=27&ContentName=clip&sessionid=" + std::to_string(id));
  });
  const bool inTime = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  hold.release();  // lets a request that waits for ever end, so that the test does not hang
  ASSERT_TRUE(inTime);
  const Page page = answered.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(page.result, -500);
  EXPECT_EQ(page.body, "server error");
  settle(event_);  // the late answer goes to a proxy nobody waits for
  EXPECT_EQ(pages_->sessionCount(), 1);
}

TEST_F(HTTPSessionsTest, SessionsGoWithALogoutAndWithTheirEvent) {
  const int32_t first = login("ann");
  login("bob");
  ASSERT_EQ(pages_->sessionCount(), 2);
  // The logout removes only the session it names, so bob's remains.
  request(*pages_, 42, 345, "form", "type=19&sessionid=" + std::to_string(first));
  settle(event_);
  EXPECT_EQ(pages_->sessionCount(), 1);
  // The shutdown is queued while the reference is still held, because the event may be gone after
  // release(). Clearing the pointer keeps TearDown() from releasing it twice.
  event_->queueShutdown();
  event_->release();
  event_ = nullptr;
  EXPECT_TRUE(awaitDeleted());
  // The sessions are also waited for, not read once, since they end with the event on another
  // thread.
  EXPECT_TRUE(waitUntil([&] { return pages_->sessionCount() == 0; }));
}

TEST_F(HTTPSessionsTest, WithoutARunningEventALoginGetsTheOfflineReply) {
  // There is neither an event nor a page for block 44 here, and the missing page gives 404.
  const Page page = request(*pages_, 44, 345, "form", "type=5&name=ann");
  EXPECT_EQ(page.result, 404);
  dir_.put("44/1/form.hvn", "text/html\nid=<!--HVN.SessionID--> block=<!--HVN.Block-->");
  // The offline reply sets both fields to 0, so the comments are replaced and do not stay as they
  // would without a reply.
  EXPECT_EQ(request(*pages_, 44, 1, "form", "type=5&name=ann").body, "id=0 block=0");
  // 44/1 has no FileNotFoundError page and gets the built-in text, while 42/345 has one and serves
  // it.
  EXPECT_EQ(request(*pages_, 44, 1, "missing").body, notFound("missing", 1, 44));
  EXPECT_EQ(request(*pages_, 42, 345, "missing").body, "no such page");
}

// The content generator's pages in the process's page interface, as the server keeps them.
class PageBudgetTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    HTTPInterface::destroy();
  }
  void TearDown() override {
    EventRegistry::release();
    HTTPInterface::destroy();
    EventTest::TearDown();
  }
  // The block of kScoringBlock with a generator that stores a full budget of pages, each name
  // beginning with the prefix.
  static std::string blockStoring(const std::string& prefix) {
    std::string text = kScoringBlock;
    const std::string script =
        "<content-generation-script><![CDATA[function ProcessAllContent(c, "
        "e) { for (var i = 0; i < 1000; i++) SubmitContent('" +
        prefix + "' + i, 'page ' + i); }]]></content-generation-script>";
    text.insert(text.find("<content>"), script);
    return text;
  }
  static bool cached(const std::string& name) {
    NoCaseHVNString body;
    NoCaseHVNString type;
    return HTTPInterface::instance()->readPage(42, 345, NoCaseHVNString(HVNString(name.c_str())),
                                               body, type) == 0;
  }
};

TEST_F(PageBudgetTest, ABlockThatRunsAgainStoresItsNewPages) {
  for (const std::string run : {"first", "second"}) {
    EventLogic* event = startEvent(blockStoring(run).c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(waitUntil([&] { return cached(run + "999"); })) << run;
    event->queueShutdown();
    event->release();
    ASSERT_TRUE(awaitDeleted());
  }
  EXPECT_FALSE(cached("first5"));  // the earlier run's pages went when the new one began
  EXPECT_FALSE(console_.saw("too many pages"));
}

}  // namespace
