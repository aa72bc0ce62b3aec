// Command base: ids, the parent link, and the report of calls only a concrete command answers.
#include "server/cluster/Command.h"

#include <atomic>

#include "runtime/Trace.h"
#include "server/cluster/MgmtNode.h"

namespace {

constexpr int kTraceLevel = 3;

std::atomic<int32_t> gLastCommandId{0};

}  // namespace

Command::Command() : commandId_(++gLastCommandId) {}

bool Command::execute(AdvXMLParser::Element* /*args*/) {
  traceLog("Old pure virtual function call: Command::execute", kTraceLevel);
  return false;
}

void Command::generateDescription(AdvXMLParser::Element* /*command*/) {
  traceLog("Old pure virtual function call: Command::generateDescription", kTraceLevel);
}

int32_t Command::parentId() const { return parent_ != nullptr ? parent_->getNodeId() : 0; }
