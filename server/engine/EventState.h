// EventState: the event script host, a reactor whose thread runs the current playtime's script.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ActiveScript.h"
#include "platform/JsEngine.h"
#include "runtime/HVNString.h"
#include "runtime/Reactor.h"
#include "runtime/SystemTime.h"
#include "server/engine/JSEventStateInterface.h"
#include "server/engine/ScriptLogTarget.h"

class EventScriptTarget;
class MgmtNode;

// The script engine's context lives and dies on the host's thread: made in init, destroyed in
// uninit. The event's thread only queues to the host (updateScript, processScript) or signals it
// (the mode, abortScript); the script reaches the event only through EventScriptTarget. The host
// runs one task at a time, so a running script delays the host's later tasks until it ends.
class EventState : public Reactor {
 public:
  // A script that runs this long without waiting and without calling into its event is a
  // runaway, and the engine's watchdog stops it. A real script runs for microseconds between its
  // waits, even under the sanitizers, or polls its event (its mode) until an operator acts; the
  // host's thread is its own, so a runaway costs only this much of one processor.
  static constexpr std::chrono::milliseconds kRunawayBudget{5000};

  EventState();
  explicit EventState(std::chrono::milliseconds runawayBudget);
  ~EventState() override;

  // Event's thread, once: binds the event and starts the host's thread.
  void Initialize(EventScriptTarget* event);
  // Any thread: queues the compile of a copy of the text, which replaces the script compiled
  // before; a text that does not compile leaves none, and processScript then does nothing.
  void updateScript(const HVNString& text);
  // Any thread: queues a run of the compiled script. A run that ends normally has the event
  // advance to its next playtime.
  void processScript();
  // Event's thread: the mode and the start of the script's clock; with wake, a waiting
  // BlockUntil returns 0. No effect before Initialize.
  void setMode(int32_t mode, const SystemTime& time);
  void setModeAndWake(int32_t mode, const SystemTime& time);
  // Any thread, once Initialize has returned: stops the running script through the engine's
  // interrupt, wakes it if it waits, and drops the runs queued before this call. Runs queued
  // afterwards go ahead.
  void abortScript();
  // abortScript, then Reactor::stop: returns once the host's thread has ended, even while a
  // script waits or loops.
  int stop() override;
  // Any thread: replaces the node "Event Script" ("event_script") under parent; null removes it.
  void configureMgmt(MgmtNode* parent);

 private:
  class UpdateScriptTask;
  class ProcessScriptTask;

  void init() override;
  void uninit() override;
  void releaseEngine();

  void doUpdateScript(const std::string& text);
  void doProcessEventStateScript(uint64_t abortsWhenQueued);
  bool abortedSince(uint64_t aborts) const { return aborts_.load() != aborts; }
  void reportOutcome(platform::RunStatus status);
  void reportError(const platform::ScriptError& error);

  const std::chrono::milliseconds runawayBudget_;
  const platform::ScriptErrorReporter reporter_;  // reportError
  EventScriptTarget* event_ = nullptr;
  ScriptLogTarget logTarget_;
  // Set by Initialize, before the host's thread starts; never replaced.
  std::unique_ptr<JSEventStateInterface> interface_;
  std::atomic<uint64_t> aborts_{0};

  // The engine, on the host's thread only. The compiled script and the global hold roots in the
  // context, so they go first.
  std::mutex contextMutex_;  // guards context_ against abortScript on other threads
  std::unique_ptr<platform::ScriptContext> context_;
  std::unique_ptr<platform::ActiveScript> engine_;
  std::unique_ptr<platform::CompiledScript> script_;
};
