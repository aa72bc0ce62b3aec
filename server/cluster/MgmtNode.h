// MgmtNode: one node of the management tree, shown to every management console.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/HVNString.h"
#include "runtime/TList.h"
#include "runtime/XmlDocument.h"

class Command;
class LogRateLimit;
class Statistic;

// A node has a name for people, a moniker for programs, an optional associated name, children,
// statistics and commands. Its lists live on the management thread: the operations callable from
// any thread queue a task there and return at once, and their effects happen in call order.
//
// Nodes are reference counted. The creator holds one reference (given up with destroy), and every
// child, attached statistic and attached command holds one; a node is removed, and the consoles
// told, when the last one goes, after which its parent loses the child's reference. The root
// belongs to Management, which deletes it directly.
class MgmtNode {
 public:
  MgmtNode(const MgmtNode&) = delete;
  MgmtNode& operator=(const MgmtNode&) = delete;

  // Any thread. Constructs the child at once (path: this path, a backslash, name) and returns it
  // with one reference, the caller's; the consoles hear of it when its add task runs, so the
  // caller may add statistics and commands to it at once.
  MgmtNode* createChild(const HVNString& name, const HVNString& moniker,
                        const HVNString& assocName);
  // Any thread. The statistic holds a reference on this node until it is removed.
  void addStatistic(Statistic* stat);
  // Any thread. The removal deletes the statistic; one that is not listed is left alone.
  void removeStatistic(Statistic* stat);
  // Any thread. The command holds a reference on this node until it is removed.
  void addCommand(Command* command);
  // Any thread. The removal deletes the command; one that is not listed throws OVException
  // "TList::remove(): value does not exist" on the management thread.
  void removeCommand(Command* command);
  // Any thread. Formats the text at once from the caller's own format (never pass a peer's text
  // as the format) and sends it as a "msg": level 0 "error", 1 "warn", 2 "info" to the consoles
  // only, 3 "info"; levels 0, 1 and 3 also go to the errors log. Other levels are not shown.
  // Messages still queued when the reactor closes are dropped.
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Any thread. As log, for a line that a peer's input causes, under `limit`: lines past it are
  // held back, and the first one let through after them is preceded by one that counts them.
  void logLimited(LogRateLimit& limit, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Any thread: takes a reference; returns the new count.
  int32_t addRef();
  // Any thread: the creator gives up its reference. Only the first call counts; on the root it
  // does nothing.
  void destroy();
  // Any thread: gives up a reference taken with addRef.
  void releaseReference();

  // Management thread: gives up a reference; at 0 removes the node (consoles told, unlinked from
  // the parent, whose reference it drops) and deletes it. Returns the new count.
  int32_t release();
  // Management thread: links a child made by createChild and shows it to the consoles.
  void addChild(MgmtNode* child);
  // Management thread: writes this node with its whole subtree into `node`.
  void describe(AdvXMLParser::Element* node) const;

  // Any thread: fixed at construction.
  int32_t getNodeId() const { return nodeId_; }
  const HVNString& getName() const { return name_; }
  const HVNString& getMoniker() const { return moniker_; }
  const HVNString& getPath() const { return path_; }
  const HVNString& getAssocName() const { return assocName_; }
  MgmtNode* getParent() const { return parent_; }

 private:
  friend class Management;

  class TreeTask;
  class AddChildTask;
  class StatUpdateTask;
  class CommandUpdateTask;
  class LogInfoTask;
  class ReleaseReferenceTask;
  class DestroyNodeTask;

  // A null parent makes a root.
  MgmtNode(const HVNString& name, const HVNString& moniker, const HVNString& assocName,
           MgmtNode* parent);
  virtual ~MgmtNode() = default;

  // The management-thread halves of the add and remove operations.
  void doAddStatistic(Statistic* stat);
  void doRemoveStatistic(Statistic* stat);
  void doAddCommand(Command* command);
  void doRemoveCommand(Command* command);

  std::atomic<int32_t> refCount_{1};
  TList<Statistic*> statistics_;  // not owned: deleted by the removal task
  TList<Command*> commands_;      // not owned: deleted by the removal task
  TList<MgmtNode*> children_;     // not owned: children delete themselves
  HVNString name_;
  HVNString moniker_;
  HVNString path_;
  MgmtNode* parent_;
  HVNString assocName_;
  int32_t nodeId_;
  // Set once the creator's reference is given up (from the start for the root, whose life is
  // Management's), so no second destroy can release a reference someone else holds.
  std::atomic<bool> creatorReleased_;
};
