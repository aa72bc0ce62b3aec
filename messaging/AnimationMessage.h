// AnimationMessage: a frame animation with a text, a frame rate, and the points and response
// texts of each kind of answer.
#pragma once

#include <cstdint>

#include "messaging/ContentItemMessage.h"
#include "messaging/ResponseParts.h"
#include "runtime/TList.h"

class AnimationMessage : public WireMessage<AnimationMessage, ContentItemMessage>,
                         public AnswerRewards {
 public:
  struct AnimationFrame {
    HVNString image;  // the frame's image name
    int32_t points = 0;
  };

  AnimationMessage() : WireMessage(kAnimation) {}

  const TList<AnimationFrame>& getFrames() const { return frames_; }
  const HVNString& getText() const { return text_; }
  int32_t getDuration() const { return duration_; }
  int32_t getFrameRate() const { return frameRate_; }

  int toFieldList(FieldList& list) override;
  // The content part, "text", "duration", the frames (appended, and only when "frames" carries
  // a "rate"), then the rewards. The element's name is not looked at.
  int fromXML(AdvXMLParser::Element* element) override;
  // No rewards: point values and response texts do not travel in the XML the server writes.
  int fillXMLElement(AdvXMLParser::Element* element) override;
  // The frames' images, each with an empty url and location 0; the content's own media are
  // not offered.
  void visitMedia(ContentMediaIterator& visitor) override;

  // "s444444ssss1": text, duration, frame rate, the rewards, frame count; "s4" per frame.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.text(m.text_);
    v.int32(m.duration_);
    v.int32(m.frameRate_);
    describeRewards(v, m);
    const int32_t frames = v.count(m.frames_.count(), ListCount::k8Bits);
    v.entries(m.frames_, frames, [](auto& fields, auto& frame) {
      fields.text(frame.image);
      fields.int32(frame.points);
    });
  }

 private:
  TList<AnimationFrame> frames_;
  HVNString text_;
  int32_t duration_ = 0;
  int32_t frameRate_ = 0;
};
