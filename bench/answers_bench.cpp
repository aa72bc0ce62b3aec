// Question responses credited per second by one event with 10,000 and 100,000 logged-in users.
// The responses are queued in batches from several threads, as the communication thread's
// workers hand each completion's messages to an event, once with the event log writing every
// record and once without; beside it, the reactor's hand-off of as many empty tasks from the
// same threads, the most an event's thread could run.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/LoginMessage.h"
#include "messaging/QuestionResponseMessage.h"
#include "messaging/UserSession.h"
#include "platform/JsEngine.h"
#include "platform/Registry.h"
#include "runtime/Reactor.h"
#include "runtime/TList.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/Management.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/ServerConfig.h"

namespace {

using Clock = std::chrono::steady_clock;

// Message i goes to producer i % 4, so each of the four threads queues 500,000 of the 2,000,000
// answers.
constexpr int kProducers = 4;
constexpr int kBatch = 64;  // messages handed over per completion
constexpr int64_t kAnswers = 2'000'000;

// The ids here are repeated as plain numbers below: logIn passes block 42 and creditAnswers
// answers question 3, so a change here must be made there too.
constexpr char kBlock[] =
    "<block block-id='42' block-name='Bench'><playtimes>"
    "<playtime playtime-id='1' event-id='1' playtime-name='Only' default-mode='1'>"
    "<event-script>var s = new EventState(); while (true) s.BlockUntil(600000);</event-script>"
    "<content><question cid='3' text='Q'><question-choices><answer number='1' text='A' "
    "correct='1'/><answer number='2' text='B'/></question-choices></question></content>"
    "</playtime></playtimes></block>";

// A viewer's session that takes what the event sends and drops it.
class QuietSession : public UserSession {
 public:
  int sendMessage(OVMessage*) override { return 0; }
  void teardown() override {}
  const HVNString& getTypeString() override { return type_; }

 private:
  HVNString type_{"2"};
};

// Lives on the waiting thread's stack, so neither execute nor cancel deletes it. Cancelling also
// sets the flag, or a waiter would poll forever for a task that was dropped.
class Marker : public Task {
 public:
  void execute() override { done = true; }
  virtual ~Marker() = default;
  void cancel() override { done = true; }
  std::atomic<bool> done{false};
};

void waitFor(Marker& marker) {
  while (!marker.done) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The tasks are elements of a vector in main, which is why they don't delete themselves.
class EmptyTask : public Task {
 public:
  void execute() override {}
  void cancel() override {}
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Queues every producer's messages in batches at once, then waits until the reactor has run
// them all; the tasks per second.
template <class Prepare>
double handOff(Reactor& reactor, int64_t count, Prepare prepare) {
  // All tasks are built before the clock starts, so the rate covers queueing and running but not
  // allocation.
  std::vector<std::vector<Task*>> work(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    for (int64_t i = p; i < count; i += kProducers) work[p].push_back(prepare(i));
  }
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      TList<Task*> batch;
      for (Task* task : work[p]) {
        batch.append(task);
        // The same list is filled again without being cleared, so this relies on queueTasks
        // leaving it empty.
        if (batch.count() == kBatch) reactor.queueTasks(batch);
      }
      // 500,000 messages make 7,812 full batches and a last one of 32, which is queued here.
      if (batch.count() > 0) reactor.queueTasks(batch);
    });
  }
  for (std::thread& producer : producers) producer.join();
  // Queued only after every producer has joined, so the marker stands behind all their tasks. With
  // tasks run in queue order, its flag means that the whole count is done.
  Marker marker;
  reactor.queueTask(&marker);
  waitFor(marker);
  return static_cast<double>(count) / secondsSince(start);
}

class Server {
 public:
  Server(const std::string& directory, bool withLog) : path_(directory + "/server.xml") {
    std::ofstream config(path_);
    config << "<c server-id='2' server-name='bench'>";
    if (withLog) {
      config << "<temp-log-dir path='" << directory << "/'/><event-data dirpath='" << directory
             << "/' max-size='512000'/>";
    }
    config << "</c>";
    // Closed here rather than at the end of the scope, so that the complete text is in the file
    // before the configuration is first asked for.
    config.close();
    platform::Registry::setServerConfigPath(path_);
    ServerConfig::getInstance();
    Management::create("bench")->start();
    auto document = AdvXMLParser::Document::parse(HVNString(kBlock));
    event_ = EventRegistry::getInstance()->createEvent(document, true, false, false);
  }
  // Main builds several servers in turn in one process, so the singletons must be released here
  // for the next one to start with its own configuration and no users.
  ~Server() {
    for (UserSession* session : sessions_) session->release();
    EventRegistry::release();
    Management::destroy();
    ServerConfig::release();
    std::remove(path_.c_str());
  }

  void logIn(int users) {
    for (int i = 0; i < users; ++i) {
      auto* session = new QuietSession();
      sessions_.push_back(session);
      auto* login = new LoginMessage();
      login->set(("user" + std::to_string(i)).c_str(), "", "", "", "", "", "", "", "", "", 0, 42);
      event_->handleMessage(login, session);
      login->release();
    }
    // Waits behind whatever the logins left on the event's thread, so that the timed run doesn't
    // begin with that work.
    Marker marker;
    event_->queueTask(&marker);
    waitFor(marker);
  }

  // The points all users hold, read on the event's thread: each credited answer brings 5.
  int64_t creditedPoints(int users) {
    // User ids are taken to run from (2 << 20) + 1 = 2,097,153 upwards. An id that isn't found
    // adds nothing, so a missing user shows up as lost answers.
    int64_t points = 0;
    class SumTask : public Marker {
     public:
      SumTask(EventLogic* event, int users, int64_t& points)
          : event_(event), users_(users), points_(points) {}
      void execute() override {
        for (int i = 1; i <= users_; ++i) {
          if (UserData* user = event_->findUser((2u << 20) + static_cast<uint32_t>(i))) {
            points_ += user->getPoints(0);
          }
        }
        // Must come last: once the flag is set, the waiting thread may return and this stack
        // object is gone. The sum is written before the flag, so the waiter reads it complete.
        Marker::execute();
      }

     private:
      EventLogic* event_;
      int users_;
      int64_t& points_;
    } sum(event_, users, points);
    event_->queueTask(&sum);
    waitFor(sum);
    return points;
  }

  // Answers go round the sessions in turn: with 10,000 users, answers 0 and 10,000 share a session
  // and each user gives 200. logIn must have run first, since the index is taken modulo the number
  // of sessions.
  double creditAnswers(int64_t answers) {
    return handOff(*event_, answers, [&](int64_t i) -> Task* {
      auto* answer = new QuestionResponseMessage();
      answer->set(3, 1, 5, 1);
      UserSession* session = sessions_[static_cast<size_t>(i) % sessions_.size()];
      // What a worker's batch does for each message it hands over.
      session->addRef();
      answer->setContext(session, event_);
      return answer;
    });
  }

 private:
  std::string path_;
  EventLogic* event_ = nullptr;
  std::vector<UserSession*> sessions_;
};

class PlainReactor : public Reactor {
 public:
  // Stops in the derived destructor, before the base part is destroyed. Main has already called
  // stop by then, so a second call must be harmless.
  ~PlainReactor() override { stop(); }
};

}  // namespace

int main() {
  char pattern[] = "/tmp/vessik-answers-XXXXXX";
  const std::string directory = ::mkdtemp(pattern);
  platform::initializeScriptEngine();

  PlainReactor reactor;
  reactor.start();
  std::vector<EmptyTask> empty(static_cast<size_t>(kAnswers));
  const double baseline = handOff(reactor, kAnswers, [&](int64_t i) { return &empty[i]; });
  // Stopped before the first server starts, so that its thread takes no part in the figures below.
  reactor.stop();

  std::printf("%d producers, batches of %d, %lld answers per run\n", kProducers, kBatch,
              static_cast<long long>(kAnswers));
  std::printf("reactor hand-off of empty tasks: %.0f per second\n", baseline);
  std::printf("%8s %12s %16s %8s\n", "users", "event log", "answers/s", "ratio");
  for (int users : {10'000, 100'000}) {
    for (bool withLog : {false, true}) {
      // A fresh server for each row, so points start at zero and the check counts this run alone.
      Server server(directory, withLog);
      server.logIn(users);
      const double rate = server.creditAnswers(kAnswers);
      // With nothing lost the users hold 10,000,000 points, which gives back 2,000,000 answers.
      // The sum is taken after the rate, outside the timed part.
      const int64_t credited = server.creditedPoints(users) / 5;
      std::printf("%8d %12s %16.0f %8.2f%s\n", users, withLog ? "every record" : "none", rate,
                  rate / baseline, credited == kAnswers ? "" : "  (answers lost!)");
      std::fflush(stdout);
    }
  }
  platform::shutdownScriptEngine();
  std::string command = "rm -rf '" + directory + "'";
  // The exit code reflects only the removal of the directory; lost answers are reported in the
  // table alone.
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
