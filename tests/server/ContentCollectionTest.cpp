// The content store: keys and buckets, derived companions, updates in place, borrowing and
// walking, and conversion through the content script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "messaging/ContentItemMessage.h"
#include "messaging/PollMessage.h"
#include "platform/JsEngine.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/engine/ConfigReporter.h"
#include "server/engine/ContentCollection.h"
#include "tests/platform/ScriptEngineEnvironment.h"

namespace {

// Exercises a store of content items by parsing small XML snippets into it and reading the items
// back by type and id. The helpers build a snippet, parse it, and check what the store serves,
// handing borrowed references back before they return. The tests first pin hashing and key
// equality, then the entries derived from a poll or question, then updates, lifetimes and
// iteration. The later tests install a script with setTranslationScript before parsing, since the
// function named there decides whether an item is stored, and in what form. A recording reporter
// collects the error texts such conversions produce.
class RecordingReporter : public ConfigReporter {
 public:
  void report(const HVNString& text) override { texts.emplace_back(text.c_str()); }
  std::vector<std::string> texts;
};

// The caller owns the document and has to keep it alive while using its root element.
std::unique_ptr<AdvXMLParser::Document> parse(const std::string& text) {
  return AdvXMLParser::Document::parse(text.c_str(), text.size());
}

std::string pollXml(int id, const char* text, bool delayed) {
  return "<poll cid='" + std::to_string(id) + "' text='" + text + "' is-delayed='" +
         (delayed ? "1" : "0") +
         "'><poll-choices><answer number='1' text='A'/><answer number='2' text='B'/>"
         "</poll-choices></poll>";
}

// Parses one item element into the collection; the served item or null.
ContentItemMessage* store(ContentCollection& content, const std::string& xml,
                          ConfigReporter* reporter = nullptr) {
  // The document dies when this helper returns, while callers go on using the returned item, so a
  // stored item must not depend on the parsed tree.
  auto document = parse(xml);
  return content.parseXml(document->getRoot(), reporter);
}

bool holds(ContentCollection& content, int32_t type, int32_t id) {
  ContentItemMessage* item = content.safeBorrow(ContentIdentifier(type, id));
  // An absent key gives null here, and the release below accepts null, so both outcomes share one
  // path. Type and id are compared as well, so an item filed under the wrong key counts as not
  // held.
  const bool found = item != nullptr && item->getType() == type && item->getItemID() == id;
  content.release(item);
  return found;
}

std::string servedPollText(ContentCollection& content, int32_t id) {
  ContentItemMessage* item = content.borrowReference(ContentIdentifier(OVMessage::kPoll, id));
  if (item == nullptr) return "<absent>";
  // The text is copied into a std::string before the reference goes back. The cast to a reference
  // throws std::bad_cast if the item under a poll key is not a poll, which fails the test.
  std::string text = dynamic_cast<PollMessage&>(*item).getText().c_str();
  content.release(item);
  return text;
}

// A missing file counts as size 0, so a first write to it shows up as growth just as an append
// does.
off_t crashFileSize() {
  struct stat info {};
  return ::stat(crashFilePath(), &info) == 0 ? info.st_size : 0;
}

// Type and id are multiplied in 32 bits with wraparound, and the sign is dropped at the end. The
// INT32_MIN row guards the order of steps: the absolute value of -2^31 does not fit in 32 bits,
// whereas its remainder -2 turns into 2 without trouble.
TEST(ContentHashFuncTest, BucketIsTheAbsoluteWrappedProductModuloTheCount) {
  struct Case {
    int32_t type;
    int32_t id;
    int expected;
  } cases[] = {
      {7, 5, 4},           // 35 mod 31
      {9, -3, 27},         // -27 keeps its sign, then loses it
      {65536, 65536, 0},   // 2^32 again
      {4, 0x40000000, 0},  // 2^32 wraps to 0
      {3, 0x40000000, 1},  // wraps to -2^30, and 2^30 = 1 mod 31
      {INT32_MIN, 1, 2},   // -2^31 mod 31 = -2
  };
  const ContentHashFunc hash;
  for (const Case& c : cases) {
    EXPECT_EQ(hash.hash(ContentIdentifier(c.type, c.id), 31), c.expected)
        << c.type << " x " << c.id;
  }
}

// Equality has to look at both fields because the bucket alone cannot separate keys: (7, 5) and
// (5, 7) both have the product 35 and land in bucket 4.
TEST(ContentIdentifierTest, EqualWhenTypeAndIdAreEqual) {
  EXPECT_EQ(ContentIdentifier(7, 5), ContentIdentifier(7, 5));
  EXPECT_FALSE(ContentIdentifier(7, 5) == ContentIdentifier(13, 5));
  EXPECT_FALSE(ContentIdentifier(7, 5) == ContentIdentifier(7, 6));
}

TEST(ContentCollectionTest, APollYieldsItsResultsAndWhenDelayedItsReveal) {
  for (const bool delayed : {false, true}) {
    // A fresh store for each pass keeps the delayed entry of one pass from being counted in the
    // other.
    ContentCollection content;
    ASSERT_NE(store(content, pollXml(5, "P", delayed)), nullptr);
    EXPECT_TRUE(holds(content, OVMessage::kPoll, 5));
    EXPECT_TRUE(holds(content, OVMessage::kPollResults, 5));
    EXPECT_EQ(holds(content, OVMessage::kDelayedPoll, 5), delayed);
    // The exact count rules out further derived entries: poll and results make 2, and the reveal
    // makes 3.
    EXPECT_EQ(content.count(), delayed ? 3 : 2);
  }
}

TEST(ContentCollectionTest, ADelayedQuestionYieldsItsReveal) {
  for (const bool delayed : {false, true}) {
    ContentCollection content;
    const std::string question =
        std::string("<question cid='8' text='Q' is-delayed='") + (delayed ? "1" : "0") + "'/>";
    ASSERT_NE(store(content, question), nullptr);
    EXPECT_TRUE(holds(content, OVMessage::kQuestion, 8));
    // Comparing with the flag checks both directions: the reveal exists when delayed and is absent
    // otherwise.
    EXPECT_EQ(holds(content, OVMessage::kDelayedQuestion, 8), delayed);
    EXPECT_EQ(content.count(), delayed ? 2 : 1);
  }
}

TEST(ContentCollectionTest, ParsingTheSameItemAgainUpdatesItInPlace) {
  ContentCollection content;
  ContentItemMessage* first = store(content, pollXml(5, "before", true));
  ContentItemMessage* second = store(content, pollXml(5, "after", true));
  // The same address means that references borrowed before an update see the new text. The count
  // stays at 3 because the results and the reveal are not added a second time.
  EXPECT_EQ(first, second);
  EXPECT_EQ(content.count(), 3);
  EXPECT_EQ(servedPollText(content, 5), "after");
  // The derived results wrap the served poll, so they show the update too.
  ContentItemMessage* results = content.safeBorrow(ContentIdentifier(OVMessage::kPollResults, 5));
  ASSERT_NE(results, nullptr);
  HVNString xml;
  ASSERT_GT(results->toXMLString(xml), 0);
  EXPECT_NE(std::string(xml.c_str()).find("text=\"after\""), std::string::npos);
  content.release(results);
}

TEST(ContentCollectionTest, ParseContentCountsTheItemsThatWereStored) {
  ContentCollection content;
  auto document = parse("<content>" + pollXml(1, "A", false) +
                        "<no-such-item cid='2'/><textblock cid='3'/></content>");
  // Three elements give 2: the unknown one is skipped without ending the walk, and the text block
  // after it is still stored. The poll's derived results are an entry in the store but do not add
  // to this number.
  EXPECT_EQ(content.parseContent(document->getRoot()), 2);
  EXPECT_TRUE(holds(content, OVMessage::kText, 3));
}

// The inner scope destroys the store while two references are still held. The copy is an object of
// its own and the borrowed item is the served one, yet both must remain readable afterwards.
TEST(ContentCollectionTest, CopiesAndBorrowedItemsOutliveTheStore) {
  ContentItemMessage* copy = nullptr;
  ContentItemMessage* borrowed = nullptr;
  {
    ContentCollection content;
    ContentItemMessage* served = store(content, pollXml(5, "P", false));
    const ContentIdentifier key(OVMessage::kPoll, 5);
    copy = content.retrieveCopy(key);
    borrowed = content.borrowReference(key);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, served);
    EXPECT_EQ(borrowed, served);
  }
  EXPECT_EQ(dynamic_cast<PollMessage&>(*copy).getText(), HVNString("P"));
  EXPECT_EQ(dynamic_cast<PollMessage&>(*borrowed).getText(), HVNString("P"));
  // With the store gone, the references are given back on the items themselves instead of through
  // the collection.
  copy->release();
  borrowed->release();
}

TEST(ContentCollectionTest, AbsentKeysGiveNullWithoutTouchingTheCrashFile) {
  ContentCollection content;
  store(content, pollXml(5, "P", false));
  const off_t before = crashFileSize();
  const ContentIdentifier absent(OVMessage::kPoll, 6);
  EXPECT_EQ(content.safeBorrow(absent), nullptr);
  EXPECT_EQ(content.borrowReference(absent), nullptr);
  EXPECT_EQ(content.retrieveCopy(absent), nullptr);
  content.release(nullptr);
  EXPECT_EQ(crashFileSize(), before);
}

// The item is recorded before the limit is compared, so a limit of 1 stops at the first item. A
// limit of 0 never matches, as the size is at least 1 by then, and the walk runs to its end.
class CountingVisitor : public ContentCollection::ContentIterator {
 public:
  explicit CountingVisitor(int stopAfter) : stopAfter_(stopAfter) {}
  int visit(ContentItemMessage* item) override {
    types.push_back(item->getType());
    return static_cast<int>(types.size()) == stopAfter_ ? -1 : 0;
  }
  std::vector<int32_t> types;

 private:
  int stopAfter_;
};

TEST(ContentCollectionTest, IterateVisitsEveryEntryUntilTheVisitorStops) {
  ContentCollection content;
  store(content, pollXml(5, "P", true));
  CountingVisitor all(0);
  EXPECT_EQ(content.iterate(all), 0);
  EXPECT_EQ(all.types.size(), 3u);
  CountingVisitor stopping(1);
  // The visitor's nonzero result ends the walk and is passed on as the result of iterate.
  EXPECT_EQ(content.iterate(stopping), -1);
  EXPECT_EQ(stopping.types.size(), 1u);
}

// Conversion through the content script, run on the store's own script thread.
constexpr char kScript[] = R"(
function number(s) { return 42; }
function empty(s) { return ""; }
function thrower(s) { throw new Error("bad item"); }
function rename(s) { return s.replace("text=\"P\"", "text=\"Converted\""); }
function broken(s) { return "<poll"; }
function retype(s) { return "<textblock cid='5'/>"; }
)";

struct ConversionCase {
  const char* function;
  bool stored;
  const char* servedText;  // the served poll's text when stored
  // Only the start is compared, so the varying tail of a message, such as the position in the
  // script, stays out of the table.
  const char* report;      // the start of the one report, or null for none
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, TheFunctionsResultDecidesWhatIsStored) {
  const ConversionCase& c = GetParam();
  ContentCollection content;
  ASSERT_TRUE(content.setTranslationScript(kScript, c.function));
  RecordingReporter reporter;
  auto document = parse("<content>" + pollXml(5, "P", false) + "</content>");
  EXPECT_EQ(content.parseContent(document->getRoot(), &reporter), c.stored ? 1 : 0);
  // A stored poll brings its results along, so the store holds 2 entries although parseContent
  // counted 1. A rejected poll must leave neither behind.
  EXPECT_EQ(content.count(), c.stored ? 2 : 0);
  if (c.stored) {
    EXPECT_EQ(servedPollText(content, 5), c.servedText);
  }
  if (c.report == nullptr) {
    EXPECT_TRUE(reporter.texts.empty());
  } else {
    ASSERT_EQ(reporter.texts.size(), 1u);
    EXPECT_EQ(reporter.texts[0].rfind(c.report, 0), 0u) << reporter.texts[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Functions, ConversionTest,
    ::testing::Values(ConversionCase{"number", true, "P", nullptr},
                      ConversionCase{"rename", true, "Converted", nullptr},
                      ConversionCase{"empty", false, nullptr, nullptr},
                      ConversionCase{"thrower", false, nullptr,
                                     "Error translating content: bad item.  Line 4, Position "},
                      ConversionCase{"missing", false, nullptr,
                                     "Unable to locate conversion function in the content script."},
                      ConversionCase{"broken", false, nullptr,
                                     "Translated XML failed to parse for poll 5."},
                      ConversionCase{"retype", false, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<ConversionCase>& param) { return param.param.function; });

TEST(ContentCollectionTest, TheConfiguredItemStaysAsWrittenWhileTheServedOneIsConverted) {
  ContentCollection content;
  ASSERT_TRUE(content.setTranslationScript(kScript, "rename"));
  store(content, pollXml(5, "P", false));
  // An update converts the configured item's own rendering again.
  ASSERT_NE(store(content, pollXml(5, "P", false)), nullptr);
  EXPECT_EQ(servedPollText(content, 5), "Converted");
  // A failed conversion leaves the served item as it was and says so with null.
  ASSERT_TRUE(content.setTranslationScript(kScript, "empty"));
  // The changed text Q reaches neither the served item nor the caller.
  EXPECT_EQ(store(content, pollXml(5, "Q", false)), nullptr);
  EXPECT_EQ(servedPollText(content, 5), "Converted");
}

// A conversion that throws on the script's thread (here its error report, as running out of
// memory would) is reported as aborted; the caller does not wait for ever, and the thread serves
// the next conversion.
TEST(ContentCollectionTest, AConversionThatThrowsOnTheScriptThreadIsAborted) {
  class ThrowingOnceReporter : public RecordingReporter {
   public:
    void report(const HVNString& text) override {
      if (!thrown_) {
        // Set before the throw, so that later reports are recorded normally.
        thrown_ = true;
        throw std::bad_alloc();
      }
      RecordingReporter::report(text);
    }

   private:
    bool thrown_ = false;
  };
  ContentCollection content;
  ASSERT_TRUE(content.setTranslationScript(kScript, "thrower"));
  ThrowingOnceReporter reporter;
  auto document = parse("<content>" + pollXml(5, "P", false) + "</content>");
  EXPECT_EQ(content.parseContent(document->getRoot(), &reporter), 0);
  // The "bad item" report is lost in the throw, which leaves the abort message as the only text.
  // The second parse then adds the ordinary error at index 1.
  ASSERT_EQ(reporter.texts,
            (std::vector<std::string>{"Error translating content: the conversion was aborted."}));
  EXPECT_EQ(content.parseContent(document->getRoot(), &reporter), 0);
  ASSERT_EQ(reporter.texts.size(), 2u);
  EXPECT_EQ(reporter.texts[1].rfind("Error translating content: bad item.", 0), 0u);
}

// After a failed load, items are refused instead of being stored unconverted, so a broken script
// cannot let raw content through.
TEST(ContentCollectionTest, AScriptThatDoesNotLoadLetsNoItemThrough) {
  ContentCollection content;
  EXPECT_FALSE(content.setTranslationScript("function (", "number"));
  EXPECT_EQ(store(content, pollXml(5, "P", false)), nullptr);
  EXPECT_EQ(content.count(), 0);
}

}  // namespace
