// SceneChangeMessage: its field list and trigger text.
#include "messaging/SceneChangeMessage.h"

#include "messaging/TriggerText.h"

// Announces where the event now stands, as a field list or as trigger text, both drawn from the
// same seven numbers. The last parameter, scene, is stored before round and roundOffset, so
// arguments passed in field order would land in the wrong fields without a compile error.
SceneChangeMessage::SceneChangeMessage(int32_t blockId, int32_t app, int32_t show, int32_t segment,
                                       int32_t round, int32_t roundOffset, int32_t scene)
    : WireMessage(kSceneChange),
      blockId_(blockId),
      app_(app),
      show_(show),
      segment_(segment),
      scene_(scene),
      round_(round),
      roundOffset_(roundOffset) {}

int SceneChangeMessage::toFieldList(FieldList& list) {
  return appendFields(OVMessage::toFieldList(list), list,
                      {{"Block", blockId_},
                       {"App", app_},
                       {"Show", show_},
                       {"Segment", segment_},
                       {"Scene", scene_},
                       {"Round", round_},
                       {"RoundOffset", roundOffset_}});
}

HVNString SceneChangeMessage::toATVEFTrigger() {
  TriggerFields fields;
  // The trigger has its own names for some values: app_ goes out as "eventId" and show_ as
  // "playtimeId".
  fields.addNumber("blockId", blockId_);
  fields.addNumber("eventId", app_);
  fields.addNumber("playtimeId", show_);
  fields.addNumber("segment", segment_);
  fields.addNumber("scene", scene_);
  fields.addNumber("round", round_);
  fields.addNumber("roundOffset", roundOffset_);
  // Duration and item id are absent, so the head carries -5 as its typeID and leaves those two
  // empty.
  return makeTrigger(std::nullopt, kTriggerTypeId, std::nullopt, fields);
}
