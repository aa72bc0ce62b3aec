// MgmtNode: the node operations, the "node" element, and the tasks that change the tree on the
// management thread.
#include "server/cluster/MgmtNode.h"

#include <cstdarg>
#include <iterator>
#include <memory>
#include <string>

#include "runtime/LogRateLimit.h"
#include "runtime/OVException.h"
#include "runtime/SystemTime.h"
#include "runtime/Task.h"
#include "runtime/Trace.h"
#include "server/cluster/Command.h"
#include "server/cluster/Management.h"
#include "server/cluster/Statistic.h"

namespace {

// Removal documents are fixed texts, sent byte for byte; the node's has a tab and no final line
// feed.
constexpr char kNodeRemoval[] = "<remove>\n\t<node node-id=\"%d\"/>\n</remove>";
constexpr char kStatRemoval[] = "<remove>\n<stat stat-id=\"%d\"/>\n</remove>\n";
constexpr char kCommandRemoval[] = "<remove>\n<command cmd-id=\"%d\"/>\n</remove>\n";

void broadcastRemoval(const char* format, int32_t id) {
  HVNString text;
  text.format(format, id);
  Management::instance()->broadcast(text.c_str());
}

// The "msg" element of each log level, and whether the errors log gets the message too.
struct LogLevel {
  const char* element;
  bool toErrorLog;
};
constexpr LogLevel kLogLevels[] = {
    {"error", true}, {"warn", true}, {"info", false}, {"info", true}};

std::atomic<int32_t> gLastNodeId{0};

Management* management() { return Management::instance(); }

// Writes `listName` with one `itemName` element per item that `describe` fills; nothing for an
// empty list.
template <typename T, typename Describe>
void describeList(AdvXMLParser::Element* node, const char* listName, const char* itemName,
                  const TList<T>& items, Describe describe) {
  if (items.count() == 0) return;
  AdvXMLParser::Element* list = node->addElement(listName);
  for (typename TList<T>::ConstIterator it(items); !it.isDone(); it.Step()) {
    describe(it.iterator(), list->addElement(itemName));
  }
}

}  // namespace

// A tree task whose cancel runs the same body as its execute, so that links are made, references
// released and objects deleted even when the management reactor is closing or closed. The task
// is deleted after its body however the body ends; what the body throws goes on to the reactor
// (or to the caller whose task the closed reactor cancelled).
class MgmtNode::TreeTask : public Task {
 public:
  void execute() final { runOnce(); }
  void cancel() final {
    management()->runCancelled([this] { runOnce(); });
  }

 protected:
  virtual void body() = 0;

 private:
  void runOnce() {
    std::unique_ptr<TreeTask> self(this);
    body();
  }
};

class MgmtNode::AddChildTask final : public TreeTask {
 public:
  AddChildTask(MgmtNode* node, MgmtNode* child) : node_(node), child_(child) {}

 private:
  void body() override { node_->addChild(child_); }

  MgmtNode* node_;
  MgmtNode* child_;
};

// Never lets an exception out: a failed add is written to the crash file; a removal ends
// silently at an OVException (a statistic that is not listed, or no longer, is left alone).
class MgmtNode::StatUpdateTask final : public TreeTask {
 public:
  // The caller's statistic is alive now; the names are kept for crash lines written after the
  // removal has deleted it.
  StatUpdateTask(MgmtNode* node, Statistic* stat, bool add)
      : node_(node),
        stat_(stat),
        add_(add),
        statName_(stat->getName().c_str()),
        className_(stat->getClassName()) {}

 private:
  void body() override {
    try {
      if (add_) {
        node_->doAddStatistic(stat_);
      } else {
        node_->doRemoveStatistic(stat_);
      }
    } catch (const OVException& e) {
      if (add_) {
        writeCrashLine("Received an OVException executing the MgmtNode::StatUpdateTask for \"" +
                       statName_ + "\".  " + e.getMessage());
      }
    } catch (...) {
      writeCrashLine("Received an excption executing the MgmtNode::StatUpdateTask for \"" +
                     className_ + "\".");
    }
  }

  MgmtNode* node_;
  Statistic* stat_;
  bool add_;
  std::string statName_;
  std::string className_;
};

class MgmtNode::CommandUpdateTask final : public TreeTask {
 public:
  CommandUpdateTask(MgmtNode* node, Command* command, bool add)
      : node_(node), command_(command), add_(add) {}

 private:
  void body() override {
    if (add_) {
      node_->doAddCommand(command_);
    } else {
      node_->doRemoveCommand(command_);
    }
  }

  MgmtNode* node_;
  Command* command_;
  bool add_;
};

// Gives up a reference taken with addRef.
class MgmtNode::ReleaseReferenceTask : public TreeTask {
 public:
  explicit ReleaseReferenceTask(MgmtNode* node) : node_(node) {}

 private:
  void body() override { node_->release(); }

  MgmtNode* node_;
};

// Gives up the creator's reference; the same release, told apart for whoever reads a queue.
class MgmtNode::DestroyNodeTask final : public ReleaseReferenceTask {
 public:
  using ReleaseReferenceTask::ReleaseReferenceTask;
};

// Keeps copies of the node's path and id, so the node may be gone by the time it runs. Cancelled,
// the message is dropped.
class MgmtNode::LogInfoTask final : public Task {
 public:
  LogInfoTask(int level, const HVNString& path, int32_t nodeId, const HVNString& text)
      : level_(level), path_(path), nodeId_(nodeId), text_(text) {}

  void execute() override {
    std::unique_ptr<LogInfoTask> self(this);
    const LogLevel& level = kLogLevels[level_];
    AdvXMLParser::Document msg("msg");
    AdvXMLParser::Element* entry = msg.getRoot()->addElement(level.element);
    HVNString time;
    SystemTime::now().format(time, 0);
    entry->setAttribute("time", time);
    entry->setAttribute("node-id", nodeId_);
    entry->setAttribute("text", text_);
    management()->broadcast(msg.getRoot());
    if (!level.toErrorLog) return;
    // Added after the broadcast: consoles never see the path.
    entry->setAttribute("path", path_);
    management()->logToErrorFile(entry);
  }
  void cancel() override { delete this; }

 private:
  int level_;
  HVNString path_;
  int32_t nodeId_;
  HVNString text_;
};

MgmtNode::MgmtNode(const HVNString& name, const HVNString& moniker, const HVNString& assocName,
                   MgmtNode* parent)
    : name_(name),
      moniker_(moniker),
      path_((parent != nullptr ? parent->path_ : HVNString("")) + "\\" + name),
      parent_(parent),
      assocName_(assocName),
      nodeId_(++gLastNodeId),
      creatorReleased_(parent == nullptr) {}

MgmtNode* MgmtNode::createChild(const HVNString& name, const HVNString& moniker,
                                const HVNString& assocName) {
  auto* child = new MgmtNode(name, moniker, assocName, this);
  addRef();  // the child's reference on this node
  management()->queueTask(new AddChildTask(this, child));
  return child;
}

void MgmtNode::addStatistic(Statistic* stat) {
  addRef();
  management()->queueTask(new StatUpdateTask(this, stat, true));
}

void MgmtNode::removeStatistic(Statistic* stat) {
  management()->queueTask(new StatUpdateTask(this, stat, false));
}

void MgmtNode::addCommand(Command* command) {
  addRef();
  management()->queueTask(new CommandUpdateTask(this, command, true));
}

void MgmtNode::removeCommand(Command* command) {
  management()->queueTask(new CommandUpdateTask(this, command, false));
}

void MgmtNode::log(int level, const char* format, ...) {
  if (level < 0 || level >= static_cast<int>(std::size(kLogLevels))) return;
  HVNString text;
  va_list args;
  va_start(args, format);
  text.vformat(format, args);
  va_end(args);
  management()->queueTask(new LogInfoTask(level, path_, nodeId_, text));
}

void MgmtNode::logLimited(LogRateLimit& limit, int level, const char* format, ...) {
  if (!limit.admit([&](const std::string& count) { log(level, "%s", count.c_str()); })) return;
  HVNString text;
  va_list args;
  va_start(args, format);
  text.vformat(format, args);
  va_end(args);
  log(level, "%s", text.c_str());
}

int32_t MgmtNode::addRef() { return ++refCount_; }

void MgmtNode::destroy() {
  if (creatorReleased_.exchange(true)) return;
  management()->queueTask(new DestroyNodeTask(this));
}

void MgmtNode::releaseReference() { management()->queueTask(new ReleaseReferenceTask(this)); }

int32_t MgmtNode::release() {
  management()->assertOnManagementThread();
  const int32_t count = --refCount_;
  // The root is never removed this way: Management deletes it.
  if (count != 0 || parent_ == nullptr) return count;
  broadcastRemoval(kNodeRemoval, nodeId_);
  parent_->children_.remove(this);
  parent_->release();
  delete this;
  return 0;
}

void MgmtNode::addChild(MgmtNode* child) {
  management()->assertOnManagementThread();
  children_.append(child);
  management()->broadcastUpdate("node",
                                [child](AdvXMLParser::Element* node) { child->describe(node); });
}

void MgmtNode::describe(AdvXMLParser::Element* node) const {
  management()->assertOnManagementThread();
  node->setAttribute("node-id", nodeId_);
  node->setAttribute("name", name_);
  node->setAttribute("moniker", moniker_);
  if (assocName_.length() > 0) node->setAttribute("assoc-name", assocName_);
  node->setAttribute("parent", parent_ != nullptr ? parent_->nodeId_ : 0);
  describeList(node, "children", "node", children_,
               [](MgmtNode* child, AdvXMLParser::Element* element) { child->describe(element); });
  describeList(node, "statistics", "stat", statistics_,
               [](Statistic* stat, AdvXMLParser::Element* element) { stat->describe(element); });
  describeList(node, "commands", "command", commands_,
               [](Command* command, AdvXMLParser::Element* element) {
                 command->generateDescription(element);
               });
}

void MgmtNode::doAddStatistic(Statistic* stat) {
  management()->assertOnManagementThread();
  statistics_.append(stat);
  stat->setParent(this);
  stat->sendUpdate();
}

void MgmtNode::doRemoveStatistic(Statistic* stat) {
  management()->assertOnManagementThread();
  statistics_.remove(stat);
  broadcastRemoval(kStatRemoval, stat->getStatId());
  delete stat;
  release();
}

void MgmtNode::doAddCommand(Command* command) {
  management()->assertOnManagementThread();
  commands_.append(command);
  management()->registerCommand(command);
  command->setParent(this);
  management()->broadcastUpdate("command", [command](AdvXMLParser::Element* element) {
    command->generateDescription(element);
  });
}

void MgmtNode::doRemoveCommand(Command* command) {
  management()->assertOnManagementThread();
  commands_.remove(command);
  management()->unregisterCommand(command);
  broadcastRemoval(kCommandRemoval, command->getCommandId());
  delete command;
  release();
}
