// ContentItemMessage: the base of every content message (item id, title, media, variable
// fields, sponsor, pulled-content name and request id, type id, location), and the visitor of
// its media.
#pragma once

#include <cstdint>
#include <optional>

#include "messaging/MessageClass.h"
#include "messaging/TriggerText.h"
#include "runtime/TList.h"
#include "runtime/TLookupList.h"

// Called for each medium of an item (the event's image-list builder).
class ContentMediaIterator {
 public:
  virtual void visit(const HVNString& path, const HVNString& url, int16_t location) = 0;

 protected:
  ~ContentMediaIterator() = default;
};

class ContentItemMessage : public WireMessage<ContentItemMessage> {
 public:
  struct Media {
    HVNString cid;  // a kind word, a blank and an id
    HVNString url;
    int32_t location = 0;  // used as a signed 16-bit value
  };
  // Names compare with letter case.
  using TextPairs = TLookupList<HVNString, HVNString>;

  explicit ContentItemMessage(MessageType type) : WireMessage(type) {}

  // Adds, as strings, the variable fields whose names the list does not hold; how many.
  virtual int addVarFields(FieldList& list);
  // The content part's keys; stops without failing at a key the list already holds.
  virtual int addContentFields(FieldList& list);
  virtual void setPulledContentName(const HVNString& name) { pulledContentName_ = name; }
  virtual void setPulledContentRequestId(const HVNString& id) { pulledContentRequestId_ = id; }
  // Reads the content part of a definition element; the item id from `id` (when not 0) if the
  // item has none. Never fails: a count of the values read.
  virtual int readContentXML(AdvXMLParser::Element* element, int32_t id);
  // Each medium with the path "<first five characters of the cid>/<cid after its blank>".
  virtual void visitMedia(ContentMediaIterator& visitor);

  int32_t getItemID() const override { return itemId_; }
  int fromXML(AdvXMLParser::Element* element) override { return readContentXML(element, 0); }
  // Content is defined in XML; only a few subclasses take a field list.
  int fromFieldList(FieldList&) override { return -1; }
  // "MessageType" and the content part; -1 only when "MessageType" is refused.
  int toFieldList(FieldList& list) override;
  int fillXMLElement(AdvXMLParser::Element* element) override;

  // The field elements a subclass puts right after "<fields>" in its trigger text.
  HVNString getTriggerFields() const;
  // A content item's trigger: the head with the duration (empty when absent), the type id and
  // the item id, then the content part's fields followed by the subclass's own.
  HVNString makeContentTrigger(std::optional<int32_t> duration,
                               const TriggerFields& own = TriggerFields()) const;

  const HVNString& getTitle() const { return title_; }
  void setTitle(const HVNString& title) { title_ = title; }
  const HVNString& getAlias() const { return alias_; }
  int16_t getTypeId() const { return typeId_; }
  int16_t getLocation() const { return location_; }
  const TList<Media>& getMedia() const { return media_; }
  void addMedium(const Media& medium) { media_.append(medium); }
  const TextPairs& getVarFields() const { return varFields_; }
  const TextPairs& getMetaData() const { return metaData_; }
  const HVNString& getSponsor() const { return sponsor_; }
  const HVNString& getSponsorImage() const { return sponsorImage_; }
  const HVNString& getSponsorUrl() const { return sponsorUrl_; }
  const HVNString& getPulledContentName() const { return pulledContentName_; }
  const HVNString& getPulledContentRequestId() const { return pulledContentRequestId_; }

  // "4s11", "ss2" per medium, "ss" per variable field, "sssss22". Alias and meta-data do not
  // travel in the binary form.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.int32(m.itemId_);
    v.text(m.title_);
    const int32_t media = v.count(m.media_.count(), ListCount::k8Bits);
    const int32_t varFields = v.count(m.varFields_.count(), ListCount::k8Bits);
    v.entries(m.media_, media, [](auto& fields, auto& medium) {
      fields.text(medium.cid);
      fields.text(medium.url);
      fields.int16(medium.location);
    });
    v.entries(m.varFields_, varFields, [](auto& fields, auto& pair) {
      fields.text(pair.key);
      fields.text(pair.value);
    });
    v.text(m.sponsor_);
    v.text(m.sponsorImage_);
    v.text(m.sponsorUrl_);
    v.text(m.pulledContentName_);
    v.text(m.pulledContentRequestId_);
    v.int16(m.typeId_);
    v.int16(m.location_);
  }

 protected:
  // The end of a subclass's toFieldList: `sofar` (-1 when one of its keys was refused) plus the
  // variable fields added.
  int finishFieldList(int sofar, FieldList& list);

  HVNString title_;
  TList<Media> media_;
  TextPairs varFields_;
  HVNString sponsor_;
  HVNString sponsorImage_;
  HVNString sponsorUrl_;
  TextPairs metaData_;
  HVNString alias_;
  HVNString pulledContentName_;
  HVNString pulledContentRequestId_;
  int32_t itemId_ = 0;
  int16_t typeId_ = 0;
  int16_t location_ = 0;
};
