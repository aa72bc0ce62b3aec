// SceneChangeMessage: the event's announcement of its current block, playtime, segment, scene
// and round.
#pragma once

#include "messaging/MessageClass.h"

class SceneChangeMessage : public WireMessage<SceneChangeMessage> {
 public:
  SceneChangeMessage() : WireMessage(kSceneChange) {}
  // Note the order: the scene comes last.
  SceneChangeMessage(int32_t blockId, int32_t app, int32_t show, int32_t segment, int32_t round,
                     int32_t roundOffset, int32_t scene);

  int toFieldList(FieldList& list) override;
  int fromFieldList(FieldList&) override { return -1; }
  int fromXML(AdvXMLParser::Element*) override { return -1; }
  HVNString toATVEFTrigger() override;

  // "4444444" in field order.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.int32(m.blockId_);
    v.int32(m.app_);
    v.int32(m.show_);
    v.int32(m.segment_);
    v.int32(m.scene_);
    v.int32(m.round_);
    v.int32(m.roundOffset_);
  }

 private:
  // The typeID a client knows a scene change by.
  static constexpr int32_t kTriggerTypeId = -5;

  int32_t blockId_ = 0;
  int32_t app_ = 0;
  int32_t show_ = 0;
  int32_t segment_ = 0;
  int32_t scene_ = 0;
  int32_t round_ = 0;
  int32_t roundOffset_ = 0;
};
