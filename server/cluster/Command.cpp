// Command base: ids, the parent link, and the report of calls only a concrete command answers.
#include "server/cluster/Command.h"

#include <atomic>

#include "runtime/NumberText.h"
#include "runtime/Trace.h"
#include "server/cluster/MgmtNode.h"

namespace {

// Gives commands their ids and turns them into the elements that consoles read. A concrete command
// calls describe() from generateDescription(), adding its arguments through describeArgument(),
// and later reads the console's answers with argument() in execute(). The id counter is atomic, so
// commands can be made on several threads at once.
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

HVNString Command::argument(AdvXMLParser::Element* args, int32_t argId, bool* given) {
  HVNString value;
  bool found = false;
  if (args != nullptr) {
    for (AdvXMLParser::Element* arg : args->elements()) {
      // There is no break after a match, so the last one wins: with ids 1, 2, 1 and values a, b,
      // c, asking for 1 gives c. An empty value still counts as given.
      if (atoiSaturating(arg->getAttribute("arg-id").c_str()) != argId) continue;
      value = arg->getAttribute("value");
      found = true;
    }
  }
  if (given != nullptr) *given = found;
  return value;
}

void Command::describe(AdvXMLParser::Element* command, const char* name, const char* prompt,
                       const char* moniker, const std::function<void()>& describeArguments) const {
  command->setAttribute("cmd-id", getCommandId());
  command->setAttribute("name", name);
  command->setAttribute("prompt", prompt);
  command->setAttribute("parent", parentId());
  if (moniker != nullptr) command->setAttribute("moniker", moniker);
  // An empty function tests false, so a command without arguments can leave the parameter out.
  if (describeArguments) describeArguments();
  command->setAttribute("enabled", isEnabled() ? "1" : "0");
}

void Command::describeArgument(AdvXMLParser::Element* command, int32_t argId, const char* name,
                               const char* value, const char* units, const char* description) {
  AdvXMLParser::Element* arg = command->addElement("arg");
  arg->setAttribute("arg-id", argId);
  arg->setAttribute("name", name);
  arg->setAttribute("value", value);
  arg->setAttribute("units", units);
  arg->setAttribute("desc", description);
}
