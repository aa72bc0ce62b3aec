// The content generator of a running event: pages made from the playtime's content, read
// through the page interface, the loop limit, failing calls and a script that never stops
// submitting.
#include <gtest/gtest.h>

#include <string>

#include "server/access/HTTPInterface.h"
#include "tests/platform/ScriptEngineEnvironment.h"
#include "tests/server/EventTestSupport.h"

namespace {

constexpr char kLoopText[] = "Infinite loop detected.  Aborting content generation script.";

// A block whose playtime has the content of the scoring block and the given generator script.
std::string blockWith(const std::string& script, const char* loopLimit = "") {
  std::string text = kScoringBlock;
  const std::string content = "<content>";
  text.insert(text.find(content), std::string("<content-generation-script") + loopLimit +
                                      "><![CDATA[" + script + "]]></content-generation-script>");
  return text;
}

class ContentGeneratorTest : public EventTest {
 protected:
  void TearDown() override {
    if (event_ != nullptr) event_->release();
    // As the server shuts down: the events and their generators first, then the page interface
    // with its node, then the management interface.
    EventRegistry::release();
    HTTPInterface::destroy();
    EventTest::TearDown();
  }
  void start(const std::string& script) {
    HTTPInterface::destroy();
    event_ = startEvent(blockWith(script).c_str());
    ASSERT_NE(event_, nullptr);
  }
  // The page as the page interface serves it, or "(missing)".
  static std::string page(const char* name, int32_t playtime = 345) {
    NoCaseHVNString body;
    NoCaseHVNString type;
    if (HTTPInterface::instance()->readPage(42, playtime, NoCaseHVNString(HVNString(name)), body,
                                            type) != 0) {
      return "(missing)";
    }
    return std::string(type.c_str()) + "|" + body.c_str();
  }
  // Ends the event and waits for it to go.
  bool end() {
    event_->queueShutdown();
    event_->release();
    event_ = nullptr;
    return awaitDeleted();
  }
  bool pageArrives(const char* name, const std::string& expected, int32_t playtime = 345) {
    return waitUntil([&] { return page(name, playtime) == expected; });
  }

  EventLogic* event_ = nullptr;
};

TEST_F(ContentGeneratorTest, PagesAreMadeFromTheStoresItemsAndServedAtOnce) {
  start(
      "function ProcessAllContent(collection, elements) {"
      "  var ids = [];"
      "  for (var i = 0; i < elements.length; i++) ids.push(elements[i].type + ':' + "
      "elements[i].id);"
      "  ids.sort();"
      "  var q = collection.retrieveMessage(9, 3);"
      "  q.Question = 'changed';"
      "  SubmitContent('question', q.MessageType + ' ' + q.Question + ' ' + typeof q.Type,"
      "                'text/plain');"
      "  SubmitContent('absent', '' + collection.retrieveMessage(9, 99));"
      "  SubmitContent('ids', ids.join(','));"
      "}");
  EXPECT_TRUE(pageArrives("question", "text/plain|9 Q number")) << page("question");
  EXPECT_TRUE(pageArrives("absent", "text/html|null")) << page("absent");
  EXPECT_TRUE(pageArrives("ids", "text/html|12:8,13:6,7:6,9:3,9:5", 7)) << page("ids", 7);
  EXPECT_TRUE(waitUntil(
      [&] { return console_.saw("Submitting page &quot;question&quot; to the content store"); }));
}

TEST_F(ContentGeneratorTest, AnEndlessLoopIsStoppedAndTheNextPassCountsAfresh) {
  start(
      "var passes = 0;"
      "function ProcessAllContent(c, e) {"
      "  passes++;"
      "  if (passes == 1) while (true) {}"
      "  for (var i = 0; i < 400; i++) {}"
      "  SubmitContent('done', 'pass ' + passes);"
      "}");
  EXPECT_TRUE(waitUntil([&] { return console_.saw(kLoopText); }));
  EXPECT_EQ(page("done"), "(missing)");
  // An update of the playtime runs the script again with its configured limit.
  command(event_,
          "<playtime playtime-id='345' event-id='12' playtime-name='First'>"
          "<content-generation-script infinite-loop-scalar='500'><![CDATA["
          "function ProcessAllContent(c, e) { for (var i = 0; i < 400; i++) {} "
          "SubmitContent('done', 'updated'); }]]></content-generation-script></playtime>");
  EXPECT_TRUE(pageArrives("done", "text/html|updated"));
}

TEST_F(ContentGeneratorTest, TheLoopLimitCountsLoopIterationsOnly) {
  start("function ProcessAllContent(c, e) {}");
  // Function entries and recursion are no loop iterations: 600 iterations that call a helper
  // and a recursion 999 deep stay within 1000; the 401 iterations after them do not.
  command(event_,
          "<playtime playtime-id='345' event-id='12' playtime-name='First'>"
          "<content-generation-script infinite-loop-scalar='1000'><![CDATA["
          "function helper(i) { return i + 1; }"
          "function deep(n) { return n == 0 ? 0 : deep(n - 1) + 1; }"
          "function ProcessAllContent(c, e) {"
          "  for (var i = 0; i < 600; i++) helper(i);"
          "  SubmitContent('calls', 'after ' + i);"
          "  SubmitContent('deep', 'depth ' + deep(999));"
          "  for (var j = 0; j < 401; j++) {}"
          "  SubmitContent('never', 'x');"
          "}]]></content-generation-script></playtime>");
  EXPECT_TRUE(waitUntil([&] { return console_.saw(kLoopText); }));
  EXPECT_EQ(page("calls"), "text/html|after 600");
  EXPECT_EQ(page("deep"), "text/html|depth 999");
  EXPECT_EQ(page("never"), "(missing)");
}

TEST_F(ContentGeneratorTest, FailingCallsEndThePassAndAreLogged) {
  struct Case {
    const char* script;
    const char* logged;
  };
  const Case cases[] = {
      {"function ProcessAllContent(c, e) { SubmitContent('p', 12); }",
       "SubmitContent: the page name and text must be strings; line 1, byte "},
      {"function ProcessAllContent(c, e) { SubmitContent('../../etc/p', 'x'); }",
       "SubmitContent: &quot;../../etc/p&quot; is not a page name"},
      {"function ProcessAllContent(c, e) { while (true) SubmitContent('same', 'x'); }",
       "SubmitContent: more than 10000 pages in one pass"},
      {"function ProcessAllContent(c, e) { c.retrieveMessage(9); }",
       "retrieveMessage takes exactly 2 arguments, not 1"},
      {"function ProcessAllContent(c, e) { syntax error here", "ProcessAllContent is not defined"},
  };
  for (const Case& c : cases) {
    start(c.script);
    EXPECT_TRUE(waitUntil([&] { return console_.saw(c.logged); })) << c.script;
    ASSERT_TRUE(end());
  }
  EXPECT_FALSE(console_.saw(kLoopText));  // the endless submitter has no loop limit of its own
}

TEST_F(ContentGeneratorTest, AScriptWhoseFirstRunFailsKeepsNoFunctions) {
  // Each defines ProcessAllContent before its first run fails; a pass then finds no function.
  const char* const scripts[] = {
      "function ProcessAllContent(c, e) { SubmitContent('e9', 'kept'); } throw new Error('x');",
      "function ProcessAllContent(c, e) { SubmitContent('e9', 'kept'); } undefinedName();",
  };
  int passes = 0;
  for (const char* script : scripts) {
    start(script);
    ++passes;
    EXPECT_TRUE(waitUntil([&] {
      return console_.count("ProcessAllContent is not defined") == passes;
    })) << script;
    EXPECT_EQ(page("e9"), "(missing)") << script;
    ASSERT_TRUE(end());
  }
}

}  // namespace
