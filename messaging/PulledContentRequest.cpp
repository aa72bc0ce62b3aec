// PulledContentRequest and PulledContentErrorMessage: their field lists.
#include "messaging/PulledContentRequest.h"

// Reads a client's request for content by name and renders the error that answers it. setError
// takes the requested name and the client's request id along with the code, and toFieldList gives
// both back, which lets a client tell which request failed.
int PulledContentRequest::fromFieldList(FieldList& list) {
  return readFields([&] {
    takeTextField(list, {"RequestId"}, requestId_);
    contentName_ = requireField(list, {"ContentName"}).asString();
    return 2;
  });
}

void PulledContentErrorMessage::setError(int32_t code, const HVNString& contentName,
                                         const HVNString& requestId) {
  errorCode_ = code;
  contentName_ = contentName;
  requestId_ = requestId;
}

int PulledContentErrorMessage::toFieldList(FieldList& list) {
  // Every code but kNotFound, including the initial 0, gets the general text. The description
  // exists only in the field list; the binary form carries just the code.
  const char* description = errorCode_ == kNotFound ? "The requested content could not be found."
                                                    : "An unknown error occurred.";
  return appendFields(OVMessage::toFieldList(list), list,
                      {{"RequestId", requestId_.c_str()},
                       {"ContentName", contentName_.c_str()},
                       {"ErrorCode", errorCode_},
                       {"ErrorDescription", description}});
}
