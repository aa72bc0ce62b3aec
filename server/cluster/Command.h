// Command: the base of the operator commands that management nodes offer to the consoles.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/HVNString.h"
#include "runtime/LockedObj.h"
#include "runtime/XmlDocument.h"

class MgmtNode;

// A command is shown on one node as a "command" element and executed when a console sends an
// "exec-cmd" with its id. It is attached with MgmtNode::addCommand and deleted by the task of
// MgmtNode::removeCommand; execute and generateDescription run on the management thread.
class Command {
 public:
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Management thread. args is the "args" element of the console's "exec-cmd" (an empty element
  // when it had none); the result is not used by the caller. The base only reports the call.
  virtual bool execute(AdvXMLParser::Element* args);
  // Management thread: fills the "command" element the caller made. The base only reports the
  // call.
  virtual void generateDescription(AdvXMLParser::Element* command);
  virtual ~Command() = default;

  // Management thread, by the node's add task.
  void setParent(MgmtNode* node) { parent_ = node; }
  // Management thread: the parent node's id, 0 before the command is attached.
  int32_t parentId() const;
  // Any thread.
  bool isEnabled() const { return enabled_.get(); }
  int32_t getCommandId() const { return commandId_; }

 protected:
  // Takes the next id of the process-wide counter (the first command gets 1).
  Command();

  // The "value" of the last child of `args` whose "arg-id" is argId (children in document
  // order, a later one overriding an earlier one); empty when there is none. given, when not
  // null, says whether there was one.
  static HVNString argument(AdvXMLParser::Element* args, int32_t argId, bool* given = nullptr);
  // Fills a description in the order consoles expect of most commands: "cmd-id", "name",
  // "prompt", "parent", "moniker" when there is one, the "arg" children that describeArguments
  // adds, and "enabled".
  void describe(AdvXMLParser::Element* command, const char* name, const char* prompt,
                const char* moniker = nullptr,
                const std::function<void()>& describeArguments = nullptr) const;
  // Appends an "arg" child to a description: what a console asks the operator for.
  static void describeArgument(AdvXMLParser::Element* command, int32_t argId, const char* name,
                               const char* value, const char* units, const char* description);

 private:
  int32_t commandId_;
  LockedObj<bool> enabled_{true};  // nothing clears it yet: every description says enabled
  MgmtNode* parent_ = nullptr;
};
