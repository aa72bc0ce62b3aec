// ContentItemMessage: the content part of the field list, XML and trigger renderings.
#include "messaging/ContentItemMessage.h"

#include <atomic>

#include "messaging/XmlFields.h"
#include "runtime/XmlDocument.h"

namespace {

using AdvXMLParser::Element;

// Items defined without an id get -1, -2, ... in the order they are read, process-wide.
std::atomic<int32_t> anonymousItemIds{0};

// Titles carrying this flag get a blank after its first occurrence, for the clients' parser.
constexpr char kSponsorFlag[] = "PARANOIDSPONSORFLAG";

// The part of a cid after its first blank; the whole cid when it has none.
HVNString cidId(const HVNString& cid) {
  // Only the first blank splits, so "IMAGE 12 b" gives "12 b", and a cid that ends with its blank
  // gives an empty id. The count passed is the whole length, more than what is left, so the call
  // relies on substr stopping at the end of the text.
  const uint32_t blank = cid.find(" ", 0);
  return blank == HVNString::kNotFound ? cid : cid.substr(blank + 1, cid.length());
}

// Replaces the pairs of `into` by the (name, value) attributes of the children named `item`;
// a name given twice keeps its last value, moved to the end.
int readTextPairs(const Element& parent, const char* item, ContentItemMessage::TextPairs& into) {
  // The old pairs go before any child is read, so a parent without matching children leaves the
  // list empty. Callers must test for a missing parent first if the old pairs are to survive.
  into = ContentItemMessage::TextPairs();
  int read = 0;
  for (Element* child : parent.elements(item)) {
    const HVNString name = child->getAttribute("name");
    // The earlier pair has to go first because insert refuses a name already held. With a=1, b=2,
    // a=3 the list ends as b=2, a=3, while the result is 3, since repeated elements are counted
    // too.
    if (into.contains(name)) into.remove(name);
    into.insert(name, child->getAttribute("value"));
    ++read;
  }
  return read;
}

// Adds one child named `item` per pair under `parent`.
void writeTextPairs(Element* parent, const char* item, const ContentItemMessage::TextPairs& pairs) {
  for (ContentItemMessage::TextPairs::ConstIterator it(pairs); !it.isDone(); it.Step()) {
    Element* child = parent->addElement(item);
    child->setAttribute("name", it.iterator().key);
    child->setAttribute("value", it.iterator().value);
  }
}

}  // namespace

int ContentItemMessage::addVarFields(FieldList& list) {
  int added = 0;
  for (TextPairs::ConstIterator it(varFields_); !it.isDone(); it.Step()) {
    const LookupPair<HVNString, HVNString>& pair = it.iterator();
    // A refused name is skipped and the loop goes on, unlike insertFields, which stops. The target
    // list ignores letter case but varFields_ does not, so of "Color" and "color" only the first
    // gets in, and a variable field "title" cannot replace "Title".
    if (tryInsertField(list, pair.key, pair.value.c_str())) ++added;
  }
  return added;
}

int ContentItemMessage::addContentFields(FieldList& list) {
  int added = insertFields(list, {{"Title", title_.c_str()},
                                  {"Sponsor", sponsor_.c_str()},
                                  {"SponsorImage", sponsorImage_.c_str()},
                                  {"SponsorURL", sponsorUrl_.c_str()},
                                  {"PulledContentName", pulledContentName_.c_str()},
                                  {"PulledContentRequestId", pulledContentRequestId_.c_str()},
                                  {"Type", int32_t{typeId_}},
                                  {"Location", int32_t{location_}},
                                  {"ImageCount", GenericValue::fromLong(media_.count())}});
  // Fewer than nine means one of the keys was already held, and the images are then left out. If
  // the list already has "Type", the six keys before it go in and the result is 6.
  if (added < 9) return added;
  int32_t k = 1;
  for (TList<Media>::ConstIterator it(media_); !it.isDone(); it.Step(), ++k) {
    const Media& medium = it.iterator();
    // The chain stops at the first refused key. Keys of this medium inserted before that stay in
    // the list but are not counted: with "ImageURL2" already held, "Image2" goes in and the result
    // is still 13 (9 + 4).
    const bool all = tryInsertField(list, numberedKey("Image", k), medium.cid.c_str()) &&
                     tryInsertField(list, numberedKey("ImageURL", k), medium.url.c_str()) &&
                     tryInsertField(list, numberedKey("ImageLocation", k), medium.location) &&
                     (k != 1 || tryInsertField(list, "Image", medium.cid.c_str()));
    if (!all) return added;
    // The first medium adds a fourth key, the unnumbered "Image". Two media therefore bring the
    // count to 9 + 4 + 3 = 16.
    added += k == 1 ? 4 : 3;
  }
  // A question repeats its type, location and title under keys ending in 1. A key refused here
  // only shortens the count.
  if (getType() == kQuestion) {
    added += insertFields(list, {{"Type1", int32_t{typeId_}},
                                 {"Location1", int32_t{location_}},
                                 {"Title1", title_.c_str()}});
  }
  return added;
}

int ContentItemMessage::toFieldList(FieldList& list) {
  const int base = OVMessage::toFieldList(list);
  // Only a failure of the base part is passed on as -1; a refused content key merely gives a
  // smaller sum.
  return base < 0 ? -1 : base + addContentFields(list);
}

int ContentItemMessage::finishFieldList(int sofar, FieldList& list) {
  // Subclasses call this after adding their own keys, so that a variable field of the same name is
  // the one that gives way.
  return sofar < 0 ? -1 : sofar + addVarFields(list);
}

int ContentItemMessage::readContentXML(AdvXMLParser::Element* element, int32_t id) {
  const Element& item = *element;
  int read = 0;
  // An id is taken only while the item has none, so reading a second element into the same message
  // keeps the first id. The caller's id comes before the "cid" attribute, and the counter is the
  // last resort.
  if (itemId_ == 0) {
    if (id != 0) {
      itemId_ = id;
    } else if (item.hasAttribute("cid")) {
      itemId_ = readNumberAttribute(item, "cid");
    } else {
      // fetch_sub returns the value before the subtraction, hence the extra - 1: the first item
      // gets 0 - 1 = -1, the next -1 - 1 = -2. The atomic step keeps the ids distinct when several
      // threads read items.
      itemId_ = anonymousItemIds.fetch_sub(1) - 1;
    }
    ++read;
  }
  // Reads through a 32-bit value because the fields have 16 bits. When nothing is taken, the field
  // keeps its value and is not counted; a larger number keeps its low 16 bits, so 65537 becomes 1.
  auto number = [&](const char* name, int16_t& field) {
    int32_t value = 0;
    if (!takeNumberAttribute(item, name, value)) return;
    field = static_cast<int16_t>(value);
    ++read;
  };
  read += takeTextAttribute(item, "title", title_);
  read += takeTextAttribute(item, "alias", alias_);
  number("type", typeId_);
  number("location", location_);

  Element* media = element->getElement("media");
  // A missing child comes back as a null element rather than a null pointer. Without "media" the
  // present list stays; an empty "media" clears it.
  if (!media->isNull()) {
    media_ = TList<Media>();
    for (Element* medium : media->elements("medium")) {
      media_.append({medium->getAttribute("asset"), medium->getAttribute("url"),
                     readNumberAttribute(*medium, "location")});
      ++read;
    }
  }
  Element* varFields = element->getElement("varfields");
  if (!varFields->isNull()) read += readTextPairs(*varFields, "field", varFields_);
  Element* sponsor = element->getElement("sponsor");
  // The sponsor counts as one value however many of its parts are given. Image and URL change only
  // when the sponsor has a "media" child of its own, so a new name can stand beside the earlier
  // image.
  if (!sponsor->isNull()) {
    sponsor_ = sponsor->getAttribute("name");
    Element* sponsorMedia = sponsor->getElement("media");
    if (!sponsorMedia->isNull()) {
      sponsorImage_ = sponsorMedia->getAttribute("asset");
      sponsorUrl_ = sponsorMedia->getAttribute("url");
    }
    ++read;
  }
  Element* metaData = element->getElement("meta-data");
  if (!metaData->isNull()) read += readTextPairs(*metaData, "meta-item", metaData_);
  return read;
}

int ContentItemMessage::fillXMLElement(AdvXMLParser::Element* element) {
  element->setAttribute("cid", itemId_);
  element->setAttribute("title", title_);
  element->setAttribute("alias", alias_);
  element->setAttribute("type", int32_t{typeId_});
  element->setAttribute("location", int32_t{location_});
  Element* sponsor = element->addElement("sponsor");
  sponsor->setAttribute("name", sponsor_);
  Element* sponsorMedia = sponsor->addElement("media");
  sponsorMedia->setAttribute("asset", sponsorImage_);
  sponsorMedia->setAttribute("url", sponsorUrl_);
  // Media and meta-data get an element only when there are entries, whereas the sponsor element is
  // written even when its texts are empty.
  if (media_.count() > 0) {
    Element* media = element->addElement("media");
    for (TList<Media>::ConstIterator it(media_); !it.isDone(); it.Step()) {
      Element* medium = media->addElement("medium");
      medium->setAttribute("asset", it.iterator().cid);
      medium->setAttribute("url", it.iterator().url);
      medium->setAttribute("location", it.iterator().location);
    }
  }
  writeTextPairs(element, "field", varFields_);
  if (metaData_.count() > 0)
    writeTextPairs(element->addElement("meta-data"), "meta-item", metaData_);
  // The 6 stands for the five attributes and the sponsor. Two media, one variable field and no
  // meta-data give 6 + 2 + 1 = 9.
  return 6 + media_.count() + varFields_.count() + metaData_.count();
}

HVNString ContentItemMessage::getTriggerFields() const {
  TriggerFields fields;
  if (title_.length() > 0) {
    // Works on a copy, so the blank goes into the trigger text only and the stored title stays as
    // it was.
    HVNString title = title_;
    const uint32_t flag = title.find(kSponsorFlag, 0);
    // sizeof counts the closing zero, hence the - 1. The flag has 19 characters, so for a title
    // starting with it the position is 19, and assigning to a range of length 0 inserts the blank
    // there without overwriting anything.
    if (flag != HVNString::kNotFound) title.substr(flag + sizeof kSponsorFlag - 1, 0) = " ";
    fields.addText("title", title);
  }
  int32_t k = 1;
  for (TList<Media>::ConstIterator it(media_); !it.isDone(); it.Step(), ++k) {
    const Media& medium = it.iterator();
    // Empty cids and URLs are left out but the location is written regardless, and k advances for
    // each medium. "medium_2_..." thus means the second medium even when the first has no cid.
    if (medium.cid.length() > 0)
      fields.addText(numberedKey("medium_", k, "_cid"), cidId(medium.cid));
    if (medium.url.length() > 0) fields.addText(numberedKey("medium_", k, "_url"), medium.url);
    fields.addNumber(numberedKey("medium_", k, "_location"), medium.location);
  }
  for (TextPairs::ConstIterator it(varFields_); !it.isDone(); it.Step()) {
    if (it.iterator().value.length() > 0) fields.addText(it.iterator().key, it.iterator().value);
  }
  // The last two names start in lower case here, unlike the same values' keys in the field list.
  const std::pair<const char*, const HVNString*> sponsorFields[] = {
      {"Sponsor", &sponsor_},
      {"SponsorImage", &sponsorImage_},
      {"SponsorURL", &sponsorUrl_},
      {"pulledContentName", &pulledContentName_},
      {"pulledContentRequestId", &pulledContentRequestId_}};
  for (const auto& [name, value] : sponsorFields) {
    if (value->length() > 0) fields.addText(name, *value);
  }
  fields.addNumber("location", location_);
  return fields.text();
}

HVNString ContentItemMessage::makeContentTrigger(std::optional<int32_t> duration,
                                                 const TriggerFields& own) const {
  TriggerFields fields;
  fields.append(getTriggerFields());
  // The subclass's fields are appended after the content part, so their order in the text is fixed
  // here and not by the caller.
  fields.append(own.text());
  return makeTrigger(duration, int32_t{typeId_}, itemId_, fields);
}

void ContentItemMessage::visitMedia(ContentMediaIterator& visitor) {
  for (TList<Media>::ConstIterator it(media_); !it.isDone(); it.Step()) {
    const Media& medium = it.iterator();
    // The folder part is cut by length, not at the blank, which fits kind words of five letters:
    // "IMAGE 12" gives "IMAGE/12". A cid without a blank is used whole after the slash, so
    // "IMAGE12" gives "IMAGE/IMAGE12".
    HVNString path = medium.cid.substr(0, 5);
    path += "/";
    path += cidId(medium.cid);
    visitor.visit(path, medium.url, static_cast<int16_t>(medium.location));
  }
}
