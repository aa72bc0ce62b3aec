// ATVEFContentGenerator: its tasks, its engine with the script's classes and functions, and the
// pages it stores.
#include "server/engine/ATVEFContentGenerator.h"

#include <exception>
#include <utility>

#include "messaging/ContentItemMessage.h"
#include "runtime/Task.h"
#include "runtime/Trace.h"
#include "server/access/HTTPInterface.h"
#include "server/access/PageFiles.h"

namespace {

using platform::NativeCall;
using platform::ScriptValue;

constexpr char kScriptName[] = "ATVEF Content Generation Script";

// A copy of every item of the store, in its walk order.
class ItemCopier : public ContentCollection::ContentIterator {
 public:
  explicit ItemCopier(std::vector<MessagePtr>& items) : items_(items) {}
  // An item whose clone comes back null is left out of the pass without a trace, so the script may
  // see fewer elements than the store holds.
  int visit(ContentItemMessage* item) override {
    OVMessage* copy = item->clone();
    if (copy != nullptr) items_.emplace_back(copy);
    return 0;
  }

 private:
  std::vector<MessagePtr>& items_;
};

// Both integer types go through asLong and both floating types through asDouble. A field of type
// kNone, or of a type not listed here, becomes undefined: its property still exists on the object
// but carries no value.
ScriptValue fieldValue(GenericValue& value) {
  switch (value.getType()) {
    case GenericValue::kInt:
    case GenericValue::kLong:
      return ScriptValue::integer(value.asLong());
    case GenericValue::kDouble:
    case GenericValue::kFloat:
      return ScriptValue::number(value.asDouble());
    case GenericValue::kString:
      return ScriptValue::text(value.asString());
    case GenericValue::kNone:
      break;
  }
  return ScriptValue::undefined();
}

// An "OVMessage" object: one read-only property per field, as the field list has them.
ScriptValue messageObject(OVMessage& message) {
  FieldList fields;
  std::vector<ScriptValue::Property> properties;
  // A message that cannot list its fields (a negative result) still yields an OVMessage object,
  // one without properties. The script then reads undefined fields rather than the null that
  // retrieveMessage gives for an item it does not find.
  if (message.toFieldList(fields) >= 0) {
    for (fields.first(); !fields.isDone(); fields.Step()) {
      auto& pair = fields.iterator();
      properties.push_back({pair.key.c_str(), fieldValue(pair.value)});
    }
  }
  return ScriptValue::object("OVMessage", std::move(properties), true);
}

}  // namespace

// What a pass works on, made on the event's thread when it is queued.
struct ATVEFContentGenerator::Pass {
  int32_t blockId = 0;
  int32_t playtimeId = 0;
  std::vector<MessagePtr> items;
  int32_t submissions = 0;
};

// Carries its own copy of the text to the generator's thread. It deletes itself at the end of
// execute or in cancel, so whoever queues it must not keep the pointer.
class ATVEFContentGenerator::UpdateScriptTask : public Task {
 public:
  UpdateScriptTask(ATVEFContentGenerator* generator, std::string text, int32_t loopLimit)
      : generator_(generator), text_(std::move(text)), loopLimit_(loopLimit) {}
  void execute() override {
    generator_->doUpdateScript(text_, loopLimit_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  ATVEFContentGenerator* generator_;
  std::string text_;
  int32_t loopLimit_;
};

// Owns the pass, and with it the copied items, until the run is over. Deleting the task frees
// them, which is why doProcessContent must not leave pass_ pointing at the pass when it returns.
class ATVEFContentGenerator::ProcessContentTask : public Task {
 public:
  ProcessContentTask(ATVEFContentGenerator* generator, std::unique_ptr<Pass> pass)
      : generator_(generator), pass_(std::move(pass)) {}
  void execute() override {
    generator_->doProcessContent(*pass_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  ATVEFContentGenerator* generator_;
  std::unique_ptr<Pass> pass_;
};

ATVEFContentGenerator::ATVEFContentGenerator() = default;

ATVEFContentGenerator::~ATVEFContentGenerator() {
  // The thread uses the members below: it ends first.
  if (isRunning()) stop();
  // Detached after the thread has ended, because a running pass logs through this target.
  logTarget_.detach();
}

// The copy is made by pointer and length, so a zero byte inside the text does not cut it short.
void ATVEFContentGenerator::updateScript(const HVNString& text, int32_t loopLimit) {
  queueTask(new UpdateScriptTask(this, std::string(text.c_str(), text.length()), loopLimit));
}

void ATVEFContentGenerator::processContent(int32_t blockId, int32_t playtimeId,
                                           ContentCollection& collection) {
  auto pass = std::make_unique<Pass>();
  pass->blockId = blockId;
  pass->playtimeId = playtimeId;
  ItemCopier copier(pass->items);
  // The walk and the cloning happen on the calling thread, before the task is queued. The
  // generator's thread therefore never touches the collection itself.
  collection.iterate(copier);
  queueTask(new ProcessContentTask(this, std::move(pass)));
}

int ATVEFContentGenerator::stop() {
  {
    // The lock covers just the abort and is dropped before Reactor::stop. The generator's thread
    // takes the same mutex in releaseEngine on its way out, so holding it while waiting for that
    // thread would deadlock. A null context means init has not made one, or uninit has already
    // released it.
    std::lock_guard<std::mutex> guard(contextMutex_);
    if (context_ != nullptr) context_->abort();
  }
  return Reactor::stop();
}

void ATVEFContentGenerator::configureMgmt(MgmtNode* parent) {
  logTarget_.attach(parent, "Content Generator", "content_generator");
}

void ATVEFContentGenerator::init() {
  try {
    std::lock_guard<std::mutex> guard(contextMutex_);
    // When this throws, context_ stays null and the reactor runs on without scripting:
    // doUpdateScript returns before making a global, and a pass goes no further than clearing old
    // pages.
    context_ = std::make_unique<platform::ScriptContext>();
  } catch (const std::exception& e) {
    traceLog(std::string("ATVEFContentGenerator::init() - no script engine: ") + e.what(), 1);
  }
}

std::unique_ptr<platform::ActiveScript> ATVEFContentGenerator::makeEngine() {
  auto engine = std::make_unique<platform::ActiveScript>();
  engine->defineFunction("print", 0, platform::printArguments);
  // The callbacks capture this and reach the running pass through pass_, so the global must not
  // outlive the generator. Two arguments are declared here, while submitContent itself also
  // accepts a third, the content type.
  engine->defineFunction("SubmitContent", 2,
                         [this](NativeCall& call) { return submitContent(call); });
  engine->defineClass("OVMessage", {});
  engine->defineClass("ContentElements", {});
  // The collection object that a pass hands to the script holds no items. Its one method looks
  // them up in the current pass.
  engine->defineClass(
      "ContentCollection",
      {{"retrieveMessage", 2, [this](NativeCall& call) { return retrieveMessage(call); }}});
  return engine;
}

void ATVEFContentGenerator::uninit() { releaseEngine(); }

void ATVEFContentGenerator::releaseEngine() {
  // The global goes before the context, the reverse of the order in which they are made. It needs
  // no lock because stop touches context_ alone.
  engine_.reset();
  std::lock_guard<std::mutex> guard(contextMutex_);
  context_.reset();
}

void ATVEFContentGenerator::doUpdateScript(const std::string& text, int32_t loopLimit) {
  loopLimit_ = loopLimit;
  // A fresh global, so that nothing of the script before outlives it, even when this one fails.
  engine_.reset();
  // Reading context_ without the mutex is enough here, since it changes on this thread alone. An
  // empty text leaves engine_ null, so passes return early. With a text that does not compile, the
  // fresh global stays, so passes get as far as reporting the missing function.
  if (context_ == nullptr || text.empty() || !replaceEngine()) return;
  // The load's own errors are not logged; a pass then reports what is missing. What the script
  // defines lives on in the global, so the compiled text goes after its run.
  const std::unique_ptr<platform::CompiledScript> script =
      engine_->compile(text, kScriptName, nullptr, platform::ActiveScript::Loops::kCounted);
  // A first run that fails or runs out of time keeps no script: not even the functions it
  // defined before it failed.
  if (script != nullptr &&
      engine_->execute(*script, nullptr, kRunawayBudget) != platform::RunStatus::kCompleted) {
    replaceEngine();
  }
}

bool ATVEFContentGenerator::replaceEngine() {
  // The old global is dropped before the new one is made, so an exception from makeEngine leaves
  // engine_ null and not the earlier script.
  engine_.reset();
  try {
    engine_ = makeEngine();
  } catch (const std::exception& e) {
    traceLog(std::string("ATVEFContentGenerator::doUpdateScript() - no script global: ") + e.what(),
             1);
  }
  return engine_ != nullptr;
}

void ATVEFContentGenerator::doProcessContent(Pass& pass) {
  // The generator lives as long as its event: its first pass begins the block's run, whose
  // pages must not be held back by those of an earlier run of the block.
  if (!pagesCleared_) {
    // Done before the check for an engine, so a block without a usable script also loses the pages
    // of its earlier run.
    HTTPInterface::instance()->clearPages(pass.blockId);
    pagesCleared_ = true;
  }
  if (engine_ == nullptr) return;
  std::vector<ScriptValue> elements;
  for (const MessagePtr& item : pass.items) {
    // An element carries no more than the key of its item. For an item of type 7 and id 42 the
    // script gets type 7 and id 42, and calls retrieveMessage(7, 42) to read the fields.
    elements.push_back(ScriptValue::object("ContentElements",
                                           {{"type", ScriptValue::integer(item->getType())},
                                            {"id", ScriptValue::integer(item->getItemID())}},
                                           false));
  }
  std::vector<ScriptValue> arguments;
  arguments.push_back(ScriptValue::object("ContentCollection", {}, false));
  arguments.push_back(ScriptValue::array(std::move(elements)));
  // Set for the duration of the call alone. When a script's top level runs in doUpdateScript there
  // is no pass, so SubmitContent fails there and retrieveMessage returns null.
  pass_ = &pass;
  const auto outcome = engine_->callFunction(
      "ProcessAllContent", arguments,
      [this](const platform::ScriptError& error) { reportError(error); }, kRunawayBudget,
      loopLimit_);
  pass_ = nullptr;
  reportOutcome(outcome);
}

void ATVEFContentGenerator::reportOutcome(platform::ActiveScript::CallOutcome outcome) {
  using Outcome = platform::ActiveScript::CallOutcome;
  switch (outcome) {
    case Outcome::kLoopLimit:
      logTarget_.log(0, "Infinite loop detected.  Aborting content generation script.");
      return;
    case Outcome::kTimedOut:
      logTarget_.log(0, "The content generation script ran for %lld ms and was stopped.",
                     static_cast<long long>(kRunawayBudget.count()));
      return;
    case Outcome::kMissingFunction:
      reportError({"ProcessAllContent is not defined", 0, 0});
      return;
    case Outcome::kString:
    case Outcome::kNotString:
    case Outcome::kScriptError:  // reported as it happened
    case Outcome::kAborted:      // the generator is stopping
      return;
  }
}

void ATVEFContentGenerator::reportError(const platform::ScriptError& error) {
  logTarget_.log(0, "%s; line %d, byte %d", error.description.c_str(), error.line, error.column);
}

bool ATVEFContentGenerator::retrieveMessage(NativeCall& call) {
  int32_t type = 0;
  int32_t id = 0;
  if (!call.expectArguments(2, 2) || !call.integerArgument(0, type) ||
      !call.integerArgument(1, id)) {
    return false;
  }
  if (pass_ != nullptr) {
    // A linear search over the copies taken when the pass was queued. If two items share type and
    // id, the first in the store's walk order is returned.
    for (const MessagePtr& item : pass_->items) {
      if (item->getType() == type && item->getItemID() == id) {
        return call.returnValue(messageObject(*item));
      }
    }
  }
  return call.returnValue(ScriptValue::null());
}

bool ATVEFContentGenerator::submitContent(NativeCall& call) {
  if (!call.expectArguments(2, 3)) return false;
  // Numbers and other values are refused here rather than converted to text.
  if (!call.isTextArgument(0) || !call.isTextArgument(1)) {
    return call.fail("SubmitContent: the page name and text must be strings");
  }
  std::string name;
  std::string text;
  std::string contentType = PageFiles::kDefaultContentType;
  // A third argument that is absent or not text is ignored, and the page keeps the default content
  // type.
  if (!call.textArgument(0, name) || !call.textArgument(1, text) ||
      (call.isTextArgument(2) && !call.textArgument(2, contentType))) {
    return false;
  }
  if (pass_ == nullptr) return call.fail("SubmitContent: no content is being processed");
  // Counted before the store is asked, so a refused page uses up a submission too. With the limit
  // at 10000, the 10000th call still reaches the store and the 10001st fails.
  if (++pass_->submissions > kMaxSubmissions) {
    return call.fail("SubmitContent: more than " + std::to_string(kMaxSubmissions) +
                     " pages in one pass");
  }
  logTarget_.log(2, "Submitting page \"%s\" to the content store", name.c_str());
  switch (HTTPInterface::instance()->writePage(pass_->blockId, pass_->playtimeId, name, text,
                                               contentType)) {
    case HTTPInterface::kStored:
      return true;
    case HTTPInterface::kBadName:
      return call.fail("SubmitContent: \"" + name + "\" is not a page name");
    case HTTPInterface::kTooLarge:
      return call.fail("SubmitContent: the page \"" + name + "\" is too large");
    case HTTPInterface::kTooManyPages:
      return call.fail("SubmitContent: the block has too many pages to add \"" + name + "\"");
  }
  return false;
}
