// ImageListMessage: the images an event will show, in planned order, for clients to load ahead.
#pragma once

#include <cstdint>

#include "messaging/MessageClass.h"
#include "runtime/TPriorityQueue.h"

class ImageListMessage : public WireMessage<ImageListMessage> {
 public:
  // The planned position of a content item in the playlist, ordered by first, then second,
  // both signed.
  struct PlaylistTime {
    int16_t first = 0;
    int16_t second = 0;
    bool operator<(const PlaylistTime& other) const {
      return first != other.first ? first < other.first : second < other.second;
    }
  };
  using Images = TPriorityQueue<HVNString, PlaylistTime>;

  ImageListMessage() : WireMessage(kImageList) {}

  // Goes after the images of an equal key.
  void addImage(int16_t first, int16_t second, const HVNString& name) {
    images_.push(name, {first, second});
  }
  const Images& getImages() const { return images_; }

  // Only the binary form: the event sends the list to UDP clients.
  int toFieldList(FieldList&) override { return -1; }
  int fromFieldList(FieldList&) override { return -1; }
  int fromXML(AdvXMLParser::Element*) override { return -1; }

  // "2": entry count (up to 32767 travel); "22s" per entry in order: first, second, name.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    const int32_t images = v.count(m.images_.count(), ListCount::k16Bits);
    v.entries(m.images_, images, [](auto& fields, auto& image) {
      fields.int16(image.priority.first);
      fields.int16(image.priority.second);
      fields.text(image.value);
    });
  }

 private:
  Images images_{0};
};
