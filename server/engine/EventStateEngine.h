// EventStateEngine: the engine object of a planning run: the prelude and an event script run to
// their end, every call on "orvanta" handed to an EventStateHandler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/isapi.h"

// The receiver of the script's calls, on the planning run's thread while the caller of execute
// waits for it.
class EventStateHandler {
 public:
  virtual void TearLogs() = 0;
  virtual void ResetPoints() = 0;
  virtual void AssignedPulledContent(const char* name, int32_t type, int32_t id) = 0;
  virtual void AggregateLeaders(int32_t id, bool distribute, int32_t dbId) = 0;
  virtual void AggregatePoll(int32_t id, bool distribute, int32_t dbId) = 0;
  virtual void SendContent(int32_t type, int32_t id, int32_t dbId) = 0;
  virtual bool BlockUntil(uint32_t millis) = 0;
  virtual void UpdateState(int32_t segment, int32_t round, int32_t roundOffset, int32_t playtime,
                           int32_t event) = 0;
  virtual int GetMode() = 0;
  // A run-time error of the script, or the run stopped by its time budget (line and position 0).
  virtual void scriptError(const char* text, uint32_t line, int32_t position) = 0;
  virtual ~EventStateHandler() = default;
};

inline constexpr GUID CLSID_EventStateEngine = {
    0x5E0C7A41, 0x2B9D, 0x4F63, {0xA1, 0x8E, 0x3C, 0x5D, 0x9B, 0x2F, 0x74, 0x60}};
inline constexpr GUID IID_IEventStateCallback = {
    0x7C2E9A14, 0x5B3F, 0x4D81, {0x9E, 0x6A, 0x2F, 0x4B, 0x8C, 0x1D, 0x0E, 0x37}};
inline constexpr GUID IID_IEventStateEngine = {
    0x3F8B1D62, 0xA7C4, 0x4E59, {0x8B, 0x20, 0x6D, 0x1E, 0x9F, 0x4A, 0x7C, 0x53}};
inline constexpr GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);

bool sameGuid(const GUID& a, const GUID& b);

// The reference counting every interface shares.
class CountedInterface {
 public:
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~CountedInterface() = default;
};

// Each method gives S_OK; without a handler nothing happens and the out values are 0.
class IEventStateCallback : public virtual CountedInterface {
 public:
  virtual HRESULT GetMode(int* mode) = 0;
  virtual HRESULT UpdateState(int32_t segment, int32_t round, int32_t roundOffset, int32_t playtime,
                              int32_t event) = 0;
  virtual HRESULT BlockUntil(int32_t millis, int32_t* success) = 0;
  virtual HRESULT SendContent(int32_t type, int32_t id, int32_t dbId) = 0;
  virtual HRESULT AggregatePoll(int32_t id, int32_t distribute, int32_t dbId) = 0;
  virtual HRESULT AggregateLeaders(int32_t id, int32_t distribute, int32_t dbId) = 0;
  virtual HRESULT AssignedPulledContent(const char* name, int32_t type, int32_t id) = 0;
  virtual HRESULT ResetPoints() = 0;
  virtual HRESULT TearLogs() = 0;

 protected:
  ~IEventStateCallback() = default;
};

// Results are 1 on success and 0 on failure, not status codes.
class IEventStateEngine : public virtual CountedInterface {
 public:
  virtual int32_t initialize() = 0;
  virtual int32_t loadScript(const char* script) = 0;
  virtual int32_t execute() = 0;

 protected:
  ~IEventStateEngine() = default;
};

// What the COM exports hand out for the class: it makes engine objects.
class IClassFactory : public virtual CountedInterface {
 public:
  virtual HRESULT CreateInstance(CountedInterface* outer, const GUID& iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

class ScriptThread;
namespace platform {
class CompiledScript;
}  // namespace platform

// Made with one reference; the last Release deletes it. Its script engine is a thread with an
// engine context of its own (ScriptThread), made by initialize; the script runs there under
// kPlanningBudget while the caller of execute waits: a planning run never waits, so a script
// still running after it (one that loops on short waits, or calls without end) is a runaway,
// stopped and reported to the handler. Not locked: used from one thread at a time.
class EventStateEngine final : public IEventStateCallback, public IEventStateEngine {
 public:
  static constexpr std::chrono::milliseconds kPlanningBudget{500};

  static EventStateEngine* create() { return new EventStateEngine(); }
  // The objects alive, the COM exports' lock count.
  static int32_t liveObjects() { return liveObjects_.load(); }

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return ++refCount_; }
  uint32_t Release() override;

  HRESULT GetMode(int* mode) override;
  HRESULT UpdateState(int32_t segment, int32_t round, int32_t roundOffset, int32_t playtime,
                      int32_t event) override;
  HRESULT BlockUntil(int32_t millis, int32_t* success) override;
  HRESULT SendContent(int32_t type, int32_t id, int32_t dbId) override;
  HRESULT AggregatePoll(int32_t id, int32_t distribute, int32_t dbId) override;
  HRESULT AggregateLeaders(int32_t id, int32_t distribute, int32_t dbId) override;
  HRESULT AssignedPulledContent(const char* name, int32_t type, int32_t id) override;
  HRESULT ResetPoints() override;
  HRESULT TearLogs() override;

  // Makes a new script engine in place of the one held; 1 when it could be made, else 0.
  int32_t initialize() override;
  // Compiles the prelude and the script; 1 when both compile, and then they are queued for
  // execute. Compile errors go nowhere.
  int32_t loadScript(const char* script) override;
  // Runs the queued prelude and script to their end; 1 when the engine could be started.
  int32_t execute() override;

  HRESULT setHandler(EventStateHandler* handler);
  // Ends the script engine's thread; the next initialize makes a new one. The playlist calls it
  // after its run, so that a playtime does not keep an idle thread for the life of its
  // configuration.
  void releaseEngine();

  // The planning run's own definitions, placed before every script.
  static const char kPrelude[];

 private:
  EventStateEngine();
  ~EventStateEngine();

  static std::atomic<int32_t> liveObjects_;

  uint32_t refCount_ = 1;
  std::unique_ptr<ScriptThread> engine_;
  EventStateHandler* handler_ = nullptr;
  // Compiled by loadScript, run by execute; made and freed on the engine's thread only.
  std::unique_ptr<platform::CompiledScript> prelude_;
  std::unique_ptr<platform::CompiledScript> script_;
};
