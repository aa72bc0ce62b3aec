// ContentCollection: a playtime's content items by type and id, with their derived companions
// and the optional conversion of every item through the content script.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "messaging/MessageFactory.h"
#include "messaging/OVMessage.h"
#include "runtime/HVNString.h"
#include "runtime/MRSWLock.h"
#include "runtime/THashTable.h"

class ConfigReporter;
class ContentItemMessage;
class ContentTranslator;

namespace AdvXMLParser {
class Document;
class Element;
}  // namespace AdvXMLParser

// The key of a stored item: its message type number and its item id.
class ContentIdentifier {
 public:
  ContentIdentifier(int32_t type, int32_t id) : type_(type), id_(id) {}
  virtual ~ContentIdentifier() = default;

  int32_t getType() const { return type_; }
  int32_t getId() const { return id_; }
  bool operator==(const ContentIdentifier& other) const {
    return type_ == other.type_ && id_ == other.id_;
  }

 private:
  int32_t type_;
  int32_t id_;
};

// Bucket = |(type * id) mod count| in wrapping 32-bit arithmetic, the remainder signed like the
// product.
class ContentHashFunc : public THashFunc<ContentIdentifier> {
 public:
  int hash(const ContentIdentifier& key, int bucketCount) const override;
};

// Thread safety: every public operation is safe from any thread. Readers (lookups, copies,
// borrows, walks) share the lock; parsing takes it alone, conversions included, so a slow
// conversion script holds readers back.
class ContentCollection {
 public:
  static constexpr int kBucketCount = 31;

  // first: the item as served (the converted item, or a fresh copy when nothing converts);
  // second: the item as configured. The collection holds one reference on each slot, the same
  // message twice for derived items.
  struct ContentItemPair {
    ContentItemMessage* first = nullptr;
    ContentItemMessage* second = nullptr;
  };

  // The visitor of iterate. visit runs under the collection's read lock: it must not call back
  // into the collection. A negative result stops the walk.
  class ContentIterator {
   public:
    virtual ~ContentIterator() = default;
    virtual int visit(ContentItemMessage* item) = 0;
  };

  ContentCollection();
  virtual ~ContentCollection();
  ContentCollection(const ContentCollection&) = delete;
  ContentCollection& operator=(const ContentCollection&) = delete;

  // Marks the conversion as configured and loads the script for functionName, replacing any
  // earlier one. False, with no script left, when the script cannot be loaded: from then on
  // every new item fails to convert and is left out, rather than served unconverted.
  bool setTranslationScript(const HVNString& script, const HVNString& functionName);

  // parseXml for every child element; the number that produced an item.
  int parseContent(AdvXMLParser::Element* content, ConfigReporter* reporter = nullptr);
  // Stores one item, or updates the stored one with the same key, and derives its companions
  // (poll results and delayed reveals). The served item (no reference added), or null when
  // nothing was stored or the update failed.
  ContentItemMessage* parseXml(AdvXMLParser::Element* element, ConfigReporter* reporter = nullptr);

  // A new copy of the served item, owned by the caller; null when absent.
  ContentItemMessage* retrieveCopy(const ContentIdentifier& key);
  // The served item with one reference added for the caller, or null when absent; give it back
  // with release. The two differ only in how they find out that the key is absent.
  ContentItemMessage* borrowReference(const ContentIdentifier& key);
  ContentItemMessage* safeBorrow(const ContentIdentifier& key);
  // Gives back one reference; nothing for null.
  void release(ContentItemMessage* item);

  // visit for the served item of every entry, bucket by bucket; 0, or -1 when the visitor
  // stopped the walk.
  int iterate(ContentIterator& visitor);
  // The number of entries, derived ones included.
  int count();

 private:
  // The item with its references handed on when it is stored; released otherwise.
  struct ItemDeleter {
    void operator()(ContentItemMessage* item) const;
  };
  using ItemRef = std::unique_ptr<ContentItemMessage, ItemDeleter>;

  // Converts one item's XML text; true with out set, false (reported) when it failed.
  bool translate(const HVNString& in, HVNString& out, ConfigReporter* reporter);
  // The converted text as a document, or null (reported) when it is not well-formed.
  std::unique_ptr<AdvXMLParser::Document> parseConverted(const HVNString& text,
                                                         const ContentItemMessage& item,
                                                         ConfigReporter* reporter);
  // Under the write lock: the two halves of parseXml. converted receives the converted item.
  ContentItemMessage* storeNew(AdvXMLParser::Element* element, ItemRef& configured,
                               ConfigReporter* reporter,
                               std::unique_ptr<AdvXMLParser::Document>& converted);
  ContentItemMessage* updateStored(AdvXMLParser::Element* element, const ContentIdentifier& key,
                                   ConfigReporter* reporter,
                                   std::unique_ptr<AdvXMLParser::Document>& converted);
  void deriveCompanions(ContentItemMessage* served, AdvXMLParser::Element* element);
  // Stores make()'s item under key unless the key is taken, then has the stored item read the
  // element. The stored item (no reference added), or null.
  ContentItemMessage* deriveOne(const ContentIdentifier& key, AdvXMLParser::Element* element,
                                const std::function<ContentItemMessage*()>& make);

  MRSWLock lock_;
  // The table keeps one walk position, so walks take turns even though they only read.
  std::mutex walkMutex_;
  ContentHashFunc hashFunc_;
  THashTable<ContentIdentifier, ContentItemPair> items_;
  MessageFactory factory_;
  bool translationConfigured_ = false;
  std::unique_ptr<ContentTranslator> translator_;
};
