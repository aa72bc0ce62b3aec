// ATVEFContentGenerator: the content-generation script host, a reactor whose thread runs the
// playtime's script over its content items and stores the pages it submits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/OVMessage.h"
#include "platform/ActiveScript.h"
#include "platform/JsEngine.h"
#include "runtime/HVNString.h"
#include "runtime/Reactor.h"
#include "server/engine/ContentCollection.h"
#include "server/engine/ScriptLogTarget.h"

class MgmtNode;

// The script engine's context lives and dies on the generator's thread (init and uninit). The
// event's thread only queues to it: a new script, and a pass over a playtime's content, which
// works on copies of the items taken when it is queued, so the store and its playtime may
// change or go meanwhile.
//
// A pass calls the script's "ProcessAllContent" (collection, elements) once; the script reads
// items through collection.retrieveMessage(type, id) and stores pages with SubmitContent(name,
// text[, content type]). A pass is stopped past its loop limit (the iterations of its loops), past
// kRunawayBudget of running, past kMaxSubmissions pages, or at a page the page interface refuses.
class ATVEFContentGenerator : public Reactor {
 public:
  static constexpr std::chrono::milliseconds kRunawayBudget{5000};
  static constexpr int32_t kMaxSubmissions = 10000;

  // Pages go to the process's page interface (HTTPInterface::instance).
  ATVEFContentGenerator();
  ~ATVEFContentGenerator() override;

  // Any thread: queues the compile and first run of a copy of the text, in a fresh global, with
  // the loop limit of later passes. A text that does not compile, or whose first run fails,
  // leaves no script, and the passes report the missing function; an empty text leaves none and
  // its passes do nothing.
  void updateScript(const HVNString& text, int32_t loopLimit);
  // Any thread: queues a pass over copies of the store's items for that block and playtime.
  void processContent(int32_t blockId, int32_t playtimeId, ContentCollection& collection);
  // Stops a running pass, then the thread.
  int stop() override;
  // Any thread: replaces the node "Content Generator" ("content_generator"); null removes it.
  void configureMgmt(MgmtNode* parent);

 private:
  class UpdateScriptTask;
  class ProcessContentTask;
  struct Pass;

  void init() override;
  void uninit() override;
  void releaseEngine();
  // A global with the script's functions and classes; throws std::runtime_error.
  std::unique_ptr<platform::ActiveScript> makeEngine();
  // A fresh global in place of the one held; false (and none held) when none can be made.
  bool replaceEngine();

  void doUpdateScript(const std::string& text, int32_t loopLimit);
  void doProcessContent(Pass& pass);
  void reportOutcome(platform::ActiveScript::CallOutcome outcome);
  void reportError(const platform::ScriptError& error);
  bool submitContent(platform::NativeCall& call);
  bool retrieveMessage(platform::NativeCall& call);

  ScriptLogTarget logTarget_;
  int32_t loopLimit_ = 50000;
  Pass* pass_ = nullptr;       // the pass that runs now, on the generator's thread
  bool pagesCleared_ = false;  // generator's thread: the block's pages of earlier runs are gone

  std::mutex contextMutex_;  // guards context_ against stop on other threads
  std::unique_ptr<platform::ScriptContext> context_;
  std::unique_ptr<platform::ActiveScript> engine_;
};
