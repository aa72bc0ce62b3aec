// LoginResponseMessage: its field list and the "301" text for TCP clients.
#include "messaging/LoginResponseMessage.h"

// Stores the answer to a login and renders it as a field list or as message text. Both renderings
// read what setInfo stored; before that call the numbers are 0. The text leaves out the scene,
// which the field list includes.
void LoginResponseMessage::setInfo(int32_t blockId, int32_t app, int32_t show, int16_t scene,
                                   int16_t segment, int16_t round, int16_t roundOffset,
                                   const HVNString& loginData) {
  blockId_ = blockId;
  app_ = app;
  show_ = show;
  scene_ = scene;
  segment_ = segment;
  round_ = round;
  roundOffset_ = roundOffset;
  loginData_ = loginData;
}

int LoginResponseMessage::toFieldList(FieldList& list) {
  // The base class adds the message type entry first, and its result is the count that
  // appendFields starts from.
  return appendFields(OVMessage::toFieldList(list), list,
                      {{"App", app_},
                       {"Block", blockId_},
                       {"Show", show_},
                       {"Scene", int32_t{scene_}},
                       {"Segment", int32_t{segment_}},
                       {"Round", int32_t{round_}},
                       {"RoundOffset", int32_t{roundOffset_}},
                       {"LoginData", loginData_.c_str()}});
}

HVNString LoginResponseMessage::toATVEFTrigger() {
  HVNString text;
  text.format(
      "<message type=\"301\"><info app=\"%d\" block=\"%d\" playtime=\"%d\" segment=\"%d\" "
      "round=\"%d\" roundoffset=\"%d\"/>",
      app_, blockId_, show_, segment_, round_, roundOffset_);
  // Appended rather than formatted, so a percent sign in the login data stays literal.
  text += loginData_;
  text += "</message>";
  return text;
}
