// ContentCollection: the content store, its derived items and the conversion script.
#include "server/engine/ContentCollection.h"

#include <string>

#include "messaging/ContentItemMessage.h"
#include "messaging/LeaderBoardMessage.h"
#include "messaging/MessageTypes.h"
#include "messaging/PollMessage.h"
#include "messaging/PollResultsMessage.h"
#include "messaging/QuestionMessage.h"
#include "platform/ActiveScript.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/engine/ConfigReporter.h"
#include "server/engine/ContentTranslator.h"

using AdvXMLParser::Document;
using AdvXMLParser::Element;
using Outcome = ContentTranslator::Outcome;

namespace {

constexpr char kNoFunction[] = "Unable to locate conversion function in the content script.";
constexpr char kStopped[] =
    "Error translating content: the conversion function was stopped after running too long.";
constexpr char kAborted[] = "Error translating content: the conversion was aborted.";

// Takes over the caller's reference: a message of another kind is released here, so the caller has
// nothing to clean up when null comes back.
ContentItemMessage* asContentItem(OVMessage* message) {
  auto* item = dynamic_cast<ContentItemMessage*>(message);
  if (item == nullptr && message != nullptr) message->release();
  return item;
}

void report(ConfigReporter* reporter, const HVNString& text) {
  if (reporter != nullptr) reporter->report(text);
}

}  // namespace

// With 31 buckets, type 5 and id 13 give 65, and 65 % 31 is bucket 3; id -13 gives remainder -3,
// which is also bucket 3. The remainder is smaller in size than bucketCount, so negating it cannot
// overflow.
int ContentHashFunc::hash(const ContentIdentifier& key, int bucketCount) const {
  if (bucketCount <= 0) return 0;
  // The product wraps as 32-bit arithmetic does; through unsigned so that it is defined.
  const auto product = static_cast<int32_t>(static_cast<uint32_t>(key.getType()) *
                                            static_cast<uint32_t>(key.getId()));
  const int32_t remainder = product % bucketCount;
  return remainder < 0 ? -remainder : remainder;
}

// Messages are reference counted, so an ItemRef gives back its one reference instead of deleting
// the message.
void ContentCollection::ItemDeleter::operator()(ContentItemMessage* item) const { item->release(); }

// hashFunc_ is declared before items_, so it is constructed before the table receives its address
// and destroyed after the table.
ContentCollection::ContentCollection() : items_(&hashFunc_, kBucketCount) {}

// Releases both slots even when they hold the same message, as derived items do: deriveOne took a
// second reference for that. No lock is taken, so no other thread may still be using the
// collection.
ContentCollection::~ContentCollection() {
  for (items_.first(); !items_.isDone(); items_.Step()) {
    ContentItemPair& pair = items_.iterator().value;
    pair.first->release();
    pair.second->release();
  }
}

bool ContentCollection::setTranslationScript(const HVNString& script,
                                             const HVNString& functionName) {
  WriteLockGuard guard(lock_);
  // Set before the load, so a script that fails to start leaves the flag on with no translator,
  // the state in which translate refuses every item.
  translationConfigured_ = true;
  translator_.reset();
  translator_ = ContentTranslator::start(script, functionName);
  return translator_ != nullptr;
}

int ContentCollection::parseContent(Element* content, ConfigReporter* reporter) {
  int stored = 0;
  for (Element* child : content->elements()) {
    // A failed child does not stop the loop. Updates of stored items count as well, companions do
    // not: two new items, one update and one failure give 3.
    if (parseXml(child, reporter) != nullptr) ++stored;
  }
  return stored;
}

ContentItemMessage* ContentCollection::parseXml(Element* element, ConfigReporter* reporter) {
  ItemRef configured(asContentItem(factory_.createFromXML(element)));
  if (!configured) return nullptr;
  const ContentIdentifier key(configured->getType(), configured->getItemID());
  bool known = false;
  try {
    ReadLockGuard guard(lock_);
    // The answer is used after this lock is dropped, which relies on a single thread doing the
    // parsing.
    known = items_.contains(key);
  } catch (...) {
    writeCrashLine("Exception caught betn locks in ContentCollection::parseXml");
    return nullptr;
  }
  std::unique_ptr<Document> converted;
  ContentItemMessage* served = nullptr;
  try {
    WriteLockGuard guard(lock_);
    served = known ? updateStored(element, key, reporter, converted)
                   : storeNew(element, configured, reporter, converted);
  } catch (...) {
    writeCrashLine("Exception caught in ContentCollection::parseXml while translating");
    return nullptr;
  }
  // Only this thread writes, so the served item outlives the lock without a reference.
  if (served != nullptr) deriveCompanions(served, converted->getRoot());
  return served;
}

// Nothing enters the table until every check has passed. Until then both items belong to their
// ItemRefs, so an early return or an exception releases them.
ContentItemMessage* ContentCollection::storeNew(Element* element, ItemRef& configured,
                                                ConfigReporter* reporter,
                                                std::unique_ptr<Document>& converted) {
  HVNString text;
  element->write(text);
  HVNString convertedText;
  if (!translate(text, convertedText, reporter)) return nullptr;
  converted = parseConverted(convertedText, *configured, reporter);
  if (!converted) return nullptr;
  // The served item is built from the converted text even when nothing converts, so the two slots
  // hold separate messages.
  ItemRef served(asContentItem(factory_.createFromXML(converted->getRoot())));
  // Readers cast stored items by the type of their key: a conversion may not change the type.
  if (!served || served->getType() != configured->getType()) return nullptr;
  // The type comes from the configured item and the id from the converted one: an item configured
  // with id 5 and converted to id 9 is stored under 9.
  const ContentIdentifier key(configured->getType(), served->getItemID());
  // A conversion that moves the item onto an id already stored must not replace that one.
  if (items_.contains(key)) return nullptr;
  items_.insert(key, ContentItemPair{served.get(), configured.get()});
  // This is the smart pointer's release, which gives up ownership without touching the reference
  // count; the table's slots now own both references. It follows the insert so that a throwing
  // insert leaks nothing.
  configured.release();
  return served.release();
}

ContentItemMessage* ContentCollection::updateStored(Element* element, const ContentIdentifier& key,
                                                    ConfigReporter* reporter,
                                                    std::unique_ptr<Document>& converted) {
  ContentItemPair& pair = items_.lookup(key);
  // The configured item takes the update first and is then rendered whole, so the script sees the
  // stored item's full XML and not just the incoming element. If the conversion fails after this,
  // the served item keeps its previous content.
  if (pair.second->fromXML(element) < 0) return nullptr;
  std::unique_ptr<Document> rendered = pair.second->toXMLElement();
  if (!rendered) return nullptr;
  if (auto* board = dynamic_cast<LeaderBoardMessage*>(pair.second)) {
    // Must come before the text is written, so that the places are part of what is converted and
    // served.
    board->writePlaces(rendered->getRoot());
  }
  HVNString text;
  rendered->getRoot()->write(text);
  HVNString convertedText;
  if (!translate(text, convertedText, reporter)) return nullptr;
  converted = parseConverted(convertedText, *pair.second, reporter);
  // The served message is updated in place, so references borrowed earlier see the new values.
  if (!converted || pair.first->fromXML(converted->getRoot()) < 0) return nullptr;
  return pair.first;
}

// The item serves only to name the type and id in the warning. Exceptions other than a parsing
// failure pass through to parseXml, which logs them and returns null.
std::unique_ptr<Document> ContentCollection::parseConverted(const HVNString& text,
                                                            const ContentItemMessage& item,
                                                            ConfigReporter* reporter) {
  try {
    return Document::parse(text);
  } catch (const AdvXMLParser::ParsingException&) {
    HVNString warning;
    warning.format("Translated XML failed to parse for %s %d.", getMessageTypeName(item.getType()),
                   item.getItemID());
    report(reporter, warning);
    return nullptr;
  }
}

// Companions share the served item's id and differ in type. A delayed poll with id 12 therefore
// takes three entries: the poll, its results and the delayed poll. A failure here does not change
// what parseXml returns.
void ContentCollection::deriveCompanions(ContentItemMessage* served, Element* element) {
  const int32_t id = served->getItemID();
  if (auto* question = dynamic_cast<QuestionMessage*>(served)) {
    if (!question->isDelayed()) return;
    deriveOne(ContentIdentifier(OVMessage::kDelayedQuestion, id), element,
              [question] { return new DelayedQuestionMessage(*question); });
    return;
  }
  auto* poll = dynamic_cast<PollMessage*>(served);
  if (poll == nullptr) return;
  auto* results = dynamic_cast<PollResultsMessage*>(
      deriveOne(ContentIdentifier(OVMessage::kPollResults, id), element,
                [poll] { return new PollResultsMessage(*poll); }));
  // The delayed poll is built from the results, so it is skipped when those could not be stored.
  if (results == nullptr || !poll->isDelayed()) return;
  deriveOne(ContentIdentifier(OVMessage::kDelayedPoll, id), element,
            [results] { return new DelayedPollMessage(*results); });
}

ContentItemMessage* ContentCollection::deriveOne(const ContentIdentifier& key, Element* element,
                                                 const std::function<ContentItemMessage*()>& make) {
  try {
    bool present = false;
    {
      ReadLockGuard guard(lock_);
      present = items_.contains(key);
    }
    WriteLockGuard guard(lock_);
    // make runs only for a new key; an existing companion keeps its message and is just refreshed
    // from the element below.
    if (!present) {
      ItemRef derived(make());
      items_.insert(key, ContentItemPair{derived.get(), derived.get()});
      derived->addRef();  // one reference for each slot
      derived.release();
    }
    ContentItemMessage* stored = items_.lookup(key).first;
    stored->fromXML(element);
    return stored;
  } catch (...) {
    writeCrashLine("Exception caught in ContentCollection::parseXml while translating");
    return nullptr;
  }
}

bool ContentCollection::translate(const HVNString& in, HVNString& out, ConfigReporter* reporter) {
  if (!translationConfigured_) {
    out = in;
    return true;
  }
  // A script that failed to load must not let items through unconverted.
  if (!translator_) return false;
  // Script errors reach the reporter through this callback, so the script error case below adds no
  // warning of its own.
  const platform::ScriptErrorReporter onError = [reporter](const platform::ScriptError& error) {
    HVNString warning;
    warning.format("Error translating content: %s.  Line %d, Position %d.",
                   error.description.c_str(), error.line, error.column);
    report(reporter, warning);
  };
  std::string result;
  switch (translator_->call(std::string(in.c_str(), in.length()), result, onError)) {
    case Outcome::kString:
      // An empty string drops the item without a warning, whereas a result that is not a string
      // lets the input through unchanged.
      if (result.empty()) return false;
      out = HVNString(result.c_str(), static_cast<int>(result.size()));
      return true;
    case Outcome::kNotString:
      out = in;
      return true;
    case Outcome::kMissingFunction:
      report(reporter, kNoFunction);
      return false;
    case Outcome::kTimedOut:
      report(reporter, kStopped);
      return false;
    case Outcome::kAborted:
      report(reporter, kAborted);
      return false;
    case Outcome::kScriptError:
    case Outcome::kLoopLimit:  // translations run without one
      return false;
  }
  return false;
}

// An absent key shows up as an OVException from the lookup and quietly gives null; any other
// exception is also logged. The clone is made under the read lock, so an update cannot change the
// item halfway through the copy.
ContentItemMessage* ContentCollection::retrieveCopy(const ContentIdentifier& key) {
  try {
    ReadLockGuard guard(lock_);
    return asContentItem(items_.lookup(key).first->clone());
  } catch (const OVException&) {
    return nullptr;
  } catch (...) {
    writeCrashLine("Exception caught betn locks in ContentCollection::retrieveCopy");
    return nullptr;
  }
}

ContentItemMessage* ContentCollection::borrowReference(const ContentIdentifier& key) {
  try {
    ReadLockGuard guard(lock_);
    ContentItemMessage* item = items_.lookup(key).first;
    // The reference is added while the lock is held, when the collection's own reference still
    // keeps the item alive.
    item->addRef();
    return item;
  } catch (const OVException&) {
    return nullptr;
  } catch (...) {
    writeCrashLine("Exception caught betn locks in ContentCollection::borrowReference");
    return nullptr;
  }
}

ContentItemMessage* ContentCollection::safeBorrow(const ContentIdentifier& key) {
  try {
    ReadLockGuard guard(lock_);
    // Checking first keeps an absent key from going through an exception, so whatever is caught
    // below is logged.
    if (!items_.contains(key)) return nullptr;
    ContentItemMessage* item = items_.lookup(key).first;
    item->addRef();
    return item;
  } catch (...) {
    writeCrashLine("Exception caught betn locks in ContentCollection::safeBorrow");
    return nullptr;
  }
}

void ContentCollection::release(ContentItemMessage* item) {
  if (item != nullptr) item->release();
}

// An exception, including one thrown by the visitor, ends the walk with -1 just as a negative
// visit does.
int ContentCollection::iterate(ContentIterator& visitor) {
  try {
    ReadLockGuard guard(lock_);
    std::lock_guard<std::mutex> walk(walkMutex_);
    for (items_.first(); !items_.isDone(); items_.Step()) {
      if (visitor.visit(items_.iterator().value.first) < 0) return -1;
    }
    return 0;
  } catch (...) {
    writeCrashLine("Exception caught betn locks in ContentCollection::iterate");
    return -1;
  }
}

int ContentCollection::count() {
  ReadLockGuard guard(lock_);
  // A plain question counts 1, a delayed question 2, a plain poll 2 and a delayed poll 3, once
  // their companions are stored.
  return items_.count();
}
