// BlockConfigReporter: queueing the configuration warnings and logging them on a node.
#include "server/engine/BlockConfigReporter.h"

#include "server/cluster/MgmtNode.h"

void BlockConfigReporter::report(const HVNString& text) { warnings_.push(text); }

void BlockConfigReporter::flush(MgmtNode* node) {
  if (node == nullptr) return;
  // The warnings quote configuration text, so each is data, never the format.
  while (warnings_.count() > 0) node->log(1, "%s", warnings_.pop().c_str());
}
