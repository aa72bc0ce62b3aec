// BlockConfigReporter: keeps the block configuration's warnings until the event's node shows them.
#pragma once

#include "runtime/HVNString.h"
#include "runtime/TQueue.h"
#include "server/engine/ConfigReporter.h"

class MgmtNode;

// Event's thread only: the block is parsed there and the node is made there.
class BlockConfigReporter : public ConfigReporter {
 public:
  void report(const HVNString& text) override;
  // Logs every kept warning on the node at level 1, in order, and forgets them; with no node
  // they are kept for a later flush.
  void flush(MgmtNode* node);
  int count() const { return warnings_.count(); }

 private:
  TQueue<HVNString> warnings_;
};
