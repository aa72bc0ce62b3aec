// Playlist planning: the plan's clock and entries, script errors, a run stopped by its budget,
// the engine object without a handler, and the image list built from the plan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/ImageListMessage.h"
#include "server/engine/ConfigReporter.h"
#include "server/engine/EventStateEngine.h"
#include "server/engine/Playlist.h"
#include "tests/platform/ScriptEngineEnvironment.h"

namespace {

// Keeps each reported text in order, so a test can check how many reports came as well as their
// wording.
class Reports : public ConfigReporter {
 public:
  void report(const HVNString& text) override { texts.emplace_back(text.c_str()); }
  std::vector<std::string> texts;
};

// One planned item with its clock, flat enough to write as a list. The order is step, offset,
// type, id: {1, 2000, 15, 2} is item 2 of type 15, at offset 2000 of step 1.
struct Entry {
  int32_t step;
  uint32_t offset;
  int32_t type;
  int32_t id;
  bool operator==(const Entry& other) const {
    return step == other.step && offset == other.offset && type == other.type && id == other.id;
  }
};

// gtest prints a mismatch through this operator. It puts type and id before the clock, the reverse
// of the initializer order.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "(" << e.type << ", " << e.id << ") at " << e.step << "/" << e.offset;
}

class Collector : public PlaylistIterator {
 public:
  // Entries are kept in the order of the visits, so the expected lists below check the order of
  // iteration too.
  void visit(Playlist::ContentTime time, Playlist::ContentItem item) override {
    entries.push_back({time.step, time.offset, item.type, item.id});
  }
  std::vector<Entry> entries;
};

// Takes the caller's playlist, so that its clock can still be read afterwards.
std::vector<Entry> planOf(Playlist& playlist) {
  Collector collector;
  playlist.forEachItem(collector);
  return collector.entries;
}

// For tests that need the entries alone: the playlist, and its clock with it, is gone on return.
std::vector<Entry> plan(const std::string& script, Reports* reports = nullptr) {
  Playlist playlist;
  playlist.build(HVNString(script.c_str()), reports);
  return planOf(playlist);
}

}  // namespace

TEST(PlaylistTest, SendsAndAggregationsArePlannedAtTheirStepsAndOffsets) {
  Playlist playlist;
  playlist.build(HVNString("var s = new EventState(); s.SendContent(9, 3); s.BlockUntil(5000); "
                           "s.SendContent(9, 4); s.BlockUntil(999999999); s.AggregatePoll(7); "
                           "s.BlockUntil(2000); s.AggregateLeaders(2);"),
                 nullptr);
  // The later step is visited first, and inside a step the entries run in the order planned. The
  // wait of 5000 moves the second send to 0/5000. The wait of 999999999 opens step 1 at offset 0,
  // where poll 7 is planned as type 13; 2000 later the leaders follow as type 15.
  EXPECT_EQ(planOf(playlist),
            (std::vector<Entry>{{1, 0, 13, 7}, {1, 2000, 15, 2}, {0, 0, 9, 3}, {0, 5000, 9, 4}}));
  // The clock stays where the script's last wait left it, not at the last step visited.
  EXPECT_EQ(playlist.getStep(), 1);
  EXPECT_EQ(playlist.getOffset(), 2000u);
}

TEST(PlaylistTest, TheClockOfWaitsAndModes) {
  struct Case {
    const char* script;
    std::vector<Entry> plan;
  };
  // An argument is evaluated before its call, so a wait inside SendContent moves that entry's own
  // clock and its result becomes the id. In the first case 999999998 gives 1 and offset 999999998
  // in step 0, 999999999 gives 0 and opens step 1, and -1 gives 0 and opens step 2. GetMode gives
  // the current step: two ended steps make it 2, and the loop leaves at 3 after planning modes 0,
  // 1 and 2.
  const Case cases[] = {
      // A short wait keeps the step; a long or negative one ends it.
      {"var s = new EventState(); s.SendContent(1, s.BlockUntil(999999998)); "
       "s.SendContent(2, s.BlockUntil(999999999)); s.SendContent(3, s.BlockUntil(-1));",
       {{2, 0, 3, 0}, {1, 0, 2, 0}, {0, 999999998, 1, 1}}},
      {"var s = new EventState(); s.SendContent(1, s.GetMode()); s.BlockUntil(-5); "
       "s.BlockUntil(999999999); s.SendContent(2, s.GetMode());",
       {{2, 0, 2, 2}, {0, 0, 1, 0}}},
      {"var s = new EventState(); while (s.GetMode() != 3) { s.SendContent(9, s.GetMode()); "
       "s.BlockUntil(999999999); }",
       {{2, 0, 9, 2}, {1, 0, 9, 1}, {0, 0, 9, 0}}},
      // Extra arguments take no part; state updates and resets plan nothing.
      {"var s = new EventState(); s.SendContent(9, 3, 500); s.UpdateState(1, 2, 3, 4); "
       "s.ResetPoints(); s.AggregatePoll(6, true); s.AggregateLeaders(8, false, 3);",
       {{0, 0, 9, 3}, {0, 0, 13, 6}, {0, 0, 15, 8}}},
      // The callback object itself, with its own argument counts.
      {"orvanta.SendContent(9, 5); orvanta.TearLogs(); orvanta.AssignedPulledContent('x', 9, 5);",
       {{0, 0, 9, 5}}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.script), c.plan) << c.script;
}

TEST(PlaylistTest, ARunTimeErrorKeepsTheEntriesBeforeItAndIsReported) {
  Reports reports;
  // The line break puts the failing statement on the script's second line, which the position
  // check below relies on.
  EXPECT_EQ(plan("var s = new EventState(); s.SendContent(9, 1); s.SendContent(9, 2);\n"
                 "undefinedName + 1;",
                 &reports),
            (std::vector<Entry>{{0, 0, 9, 1}, {0, 0, 9, 2}}));
  ASSERT_EQ(reports.texts.size(), 1u);
  // A search allowed to match only at index 0 is a test for the prefix.
  EXPECT_EQ(reports.texts[0].rfind("Script Error while building playlist: ", 0), 0u);
  EXPECT_NE(reports.texts[0].find("undefinedName"), std::string::npos);
  EXPECT_NE(reports.texts[0].find(". Line 2, Position "), std::string::npos);
  // Without a reporter nothing is said, and the entries stay.
  EXPECT_EQ(plan("orvanta.SendContent(9, 1); undefinedName + 1;").size(), 1u);
}

TEST(PlaylistTest, CallsTheCallbackRefusesAreRunTimeErrors) {
  // TearLogs is refused on the EventState object though the callback itself takes it. The others
  // pass the callback a wrong number of arguments; the EventState object, by contrast, accepts
  // extra ones.
  for (const char* script :
       {"var s = new EventState(); s.TearLogs();", "orvanta.SendContent(9);", "orvanta.GetMode(1);",
        "orvanta.BlockUntil();", "orvanta.UpdateState(1, 2);"}) {
    // Made anew for each script, so the count of one holds per script.
    Reports reports;
    plan(std::string(script) + " orvanta.SendContent(9, 9);", &reports);
    EXPECT_EQ(reports.texts.size(), 1u) << script;
  }
}

TEST(PlaylistTest, AScriptThatDoesNotCompilePlansNothingAndSaysNothing) {
  Reports reports;
  // The syntax error comes after a valid send, yet nothing is planned: a script has to compile as
  // a whole before any of it runs. A run-time error, in contrast, keeps what came before.
  EXPECT_TRUE(plan("var s = new EventState(); s.SendContent(9, 3); }{", &reports).empty());
  EXPECT_TRUE(reports.texts.empty());
}

TEST(PlaylistTest, ARunawayIsStoppedByItsBudgetAndKeepsThePlanSoFar) {
  struct Case {
    const char* what;
    const char* script;
  };
  // The first loop makes no calls at all, while the second makes one in each round, kept going by
  // the 1 that a short wait returns. The budget has to stop both.
  const Case cases[] = {
      {"never ends", "orvanta.SendContent(9, 1); while (true) {}"},
      {"calls without end",
       "var s = new EventState(); s.SendContent(9, 1); while (s.BlockUntil(10)) {}"},
  };
  for (const Case& c : cases) {
    Reports reports;
    const std::vector<Entry> entries = plan(c.script, &reports);
    // An assertion, because front() must not be called on an empty vector.
    ASSERT_FALSE(entries.empty()) << c.what;
    EXPECT_EQ(entries.front(), (Entry{0, 0, 9, 1})) << c.what;
    ASSERT_EQ(reports.texts.size(), 1u) << c.what;
    EXPECT_NE(reports.texts[0].find("The planning run was stopped after"), std::string::npos)
        << reports.texts[0];
  }
}

// A playtime updated with a new script is planned afresh: nothing of the old script's plan
// stays, and the new one's steps count from 0.
TEST(PlaylistTest, ARebuildPlansTheNewScriptAlone) {
  Playlist playlist;
  // Leaves the clock at step 1, offset 5000, so anything carried over would show in the second
  // build.
  playlist.build(HVNString("orvanta.SendContent(9, 1); orvanta.BlockUntil(999999999); "
                           "orvanta.BlockUntil(5000);"),
                 nullptr);
  playlist.build(HVNString("orvanta.SendContent(9, 2); orvanta.BlockUntil(300);"), nullptr);
  EXPECT_EQ(planOf(playlist), (std::vector<Entry>{{0, 0, 9, 2}}));
  EXPECT_EQ(playlist.getStep(), 0);
  EXPECT_EQ(playlist.getOffset(), 300u);
  // A new script that does not compile leaves no plan either.
  playlist.build(HVNString("orvanta.SendContent(9, 3); }{"), nullptr);
  // The failed build clears the clock as well: the offset was 300 before it.
  EXPECT_TRUE(planOf(playlist).empty());
  EXPECT_EQ(playlist.getOffset(), 0u);
}

TEST(EventStateEngineTest, WithoutAHandlerCallsDoNothingAndGiveZero) {
  EventStateEngine* engine = EventStateEngine::create();
  // Both results start at 7, so the zeros below prove that the calls write them.
  int mode = 7;
  int32_t success = 7;
  EXPECT_EQ(engine->GetMode(&mode), S_OK);
  EXPECT_EQ(engine->BlockUntil(10, &success), S_OK);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(success, 0);
  EXPECT_EQ(engine->execute(), 0);  // no engine yet
  EXPECT_EQ(engine->loadScript("x"), 0);
  ASSERT_EQ(engine->initialize(), 1);
  // A script that fails to load gives 0 and leaves the engine able to take the next one.
  EXPECT_EQ(engine->loadScript("if ("), 0);
  ASSERT_EQ(engine->loadScript("orvanta.SendContent(1, 2); orvanta.GetMode();"), 1);
  EXPECT_EQ(engine->execute(), 1);
  // Its interfaces, and nothing else.
  void* out = nullptr;
  EXPECT_EQ(engine->QueryInterface(IID_IEventStateEngine, &out), S_OK);
  EXPECT_EQ(out, static_cast<IEventStateEngine*>(engine));
  // Gives back the reference that the successful query added; with it still held, the last Release
  // below would not end the object.
  engine->Release();
  EXPECT_EQ(engine->QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
  // The pointer still held the engine from the query before, so this shows that a refused query
  // clears it.
  EXPECT_EQ(out, nullptr);
  // Read before the last Release, after which the engine must not be used. Comparing with this
  // count keeps the test independent of other live objects.
  const int32_t live = EventStateEngine::liveObjects();
  engine->Release();
  EXPECT_EQ(EventStateEngine::liveObjects(), live - 1);
}

// The C linkage has to match that of the exported functions, or these names would not link.
extern "C" HRESULT DllGetClassObject(const GUID* classId, const GUID* interfaceId, void** object);
extern "C" HRESULT DllCanUnloadNow();

TEST(EventStateEngineTest, TheComExportsServeTheClass) {
  void* out = nullptr;
  EXPECT_EQ(DllGetClassObject(&IID_IUnknown, &IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(DllGetClassObject(&CLSID_EventStateEngine, &IID_IClassFactory, &out), S_OK);
  auto* factory = static_cast<IClassFactory*>(out);
  // The factory merely serves as a non-null outer object here, which is enough to ask for
  // aggregation.
  EXPECT_EQ(factory->CreateInstance(factory, IID_IEventStateEngine, &out), CLASS_E_NOAGGREGATION);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IEventStateEngine, &out), S_OK);
  auto* engine = static_cast<IEventStateEngine*>(out);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  ASSERT_EQ(engine->initialize(), 1);
  ASSERT_EQ(engine->loadScript("var s = new EventState(); s.SendContent(9, 3);"), 1);
  EXPECT_EQ(engine->execute(), 1);  // no handler: the calls have no effect
  engine->Release();
  // The test still holds the factory at this point, so a factory alone does not keep the module
  // loaded; a live engine or a server lock does.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  factory->LockServer(TRUE);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  factory->LockServer(FALSE);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}
