// AnimationMessage: its field list, XML and frame media.
#include "messaging/AnimationMessage.h"

#include "messaging/XmlFields.h"
#include "runtime/XmlDocument.h"

using AdvXMLParser::Element;

// Fields go in as the content part, the animation's own five, one pair per frame, then points and
// responses, with sofar carrying the running count through each step. The c_str() pointers from
// numberedKey stay valid because those temporaries live until the appendFields call ends.
int AnimationMessage::toFieldList(FieldList& list) {
  int sofar = appendFields(ContentItemMessage::toFieldList(list), list,
                           {{"Text", text_.c_str()},
                            {"ID", getItemID()},
                            {"Duration", duration_},
                            {"FrameRate", frameRate_},
                            {"FrameCount", frames_.count()}});
  // Frame keys count from 1 in list order, so two frames give FrameImage 1 and 2 and FramePoints 1
  // and 2, matching FrameCount.
  int32_t k = 1;
  for (TList<AnimationFrame>::ConstIterator it(frames_); !it.isDone(); it.Step(), ++k) {
    sofar = appendFields(sofar, list,
                         {{numberedKey("FrameImage", k).c_str(), it.iterator().image.c_str()},
                          {numberedKey("FramePoints", k).c_str(), it.iterator().points}});
  }
  return finishFieldList(appendResponseFields(appendPointFields(sofar, list), list), list);
}

int AnimationMessage::fromXML(Element* element) {
  int read = ContentItemMessage::fromXML(element);
  // A negative result from the content part is passed on before any animation field is changed.
  if (read < 0) return read;
  read += takeTextAttribute(*element, "text", text_);
  read += takeNumberAttribute(*element, "duration", duration_);
  Element* frames = element->getElement("frames");
  if (takeNumberAttribute(*frames, "rate", frameRate_)) {
    for (Element* frame : frames->elements()) {
      // Frames keep document order; the "number" attribute that fillXMLElement writes is not
      // consulted. Frames already held stay in front of the new ones.
      frames_.append({frame->getAttribute("image"), readNumberAttribute(*frame, "points")});
      ++read;
    }
  }
  return read + readRewardsXml(*element);
}

int AnimationMessage::fillXMLElement(Element* element) {
  element->setAttribute("text", text_);
  element->setAttribute("duration", duration_);
  Element* frames = element->addElement("frames");
  frames->setAttribute("rate", frameRate_);
  int32_t number = 1;
  for (TList<AnimationFrame>::ConstIterator it(frames_); !it.isDone(); it.Step(), ++number) {
    Element* frame = frames->addElement("frame");
    frame->setAttribute("number", number);
    frame->setAttribute("image", it.iterator().image);
    frame->setAttribute("points", it.iterator().points);
  }
  // The 3 stands for text, duration and rate, and a frame counts once whatever its attributes, so
  // two frames give 5 plus the content part's count.
  return 3 + frames_.count() + ContentItemMessage::fillXMLElement(element);
}

void AnimationMessage::visitMedia(ContentMediaIterator& visitor) {
  // Frames are offered in list order, including any whose image name is empty.
  for (TList<AnimationFrame>::ConstIterator it(frames_); !it.isDone(); it.Step()) {
    visitor.visit(it.iterator().image, HVNString(), 0);
  }
}
