// CoordinationServer: the peer list, the relay of documents and the peers' life cycle.
#include "server/cluster/CoordinationServer.h"

#include <vector>

#include "runtime/NumberText.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/AddSlaveCommand.h"
#include "server/cluster/CoordinationLock.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/SlaveConnection.h"
#include "server/engine/EventLogic.h"

namespace {

// Runs work under the coordination lock; an exception is written to the crash file and the lock
// is let go all the same.
template <typename Work>
void underLock(ReactorProxy& proxy, const char* crashText, Work&& work) {
  // Declared outside the try block, so the lock is still held while the crash line is written, and
  // is released on every way out.
  CoordinationLock guard(proxy);
  try {
    work();
  } catch (...) {
    writeCrashLine(crashText);
  }
}

}  // namespace

// Holds its own copy of the text. The bare server pointer stays good because the server's
// destructor waits for the tasks queued earlier.
class CoordinationServer::SendCoordMsgTask : public Task {
 public:
  SendCoordMsgTask(CoordinationServer* server, const HVNString& text)
      : server_(server), text_(text) {}
  void execute() override {
    server_->doSendMessage(text_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  CoordinationServer* server_;
  HVNString text_;
};

// Owns the peer's fate until it runs: execute() passes the peer on to be listed or shut down, and
// cancel() shuts it down itself.
class CoordinationServer::AddSlaveTask : public Task {
 public:
  AddSlaveTask(CoordinationServer* server, SlaveServer* peer, int32_t key)
      : server_(server), peer_(peer), key_(key) {}
  void execute() override {
    server_->doAddSlaveServer(peer_, key_);
    delete this;
  }
  // Never listed, so nobody else would let it go.
  void cancel() override {
    peer_->shutdownLink();
    delete this;
  }

 private:
  CoordinationServer* server_;
  SlaveServer* peer_;
  int32_t key_;
};

CoordinationServer::CoordinationServer(EventLogic* owner, MgmtNode* parent, Reactor* coordination)
    : ReactorProxy(coordination),
      owner_(owner),
      blockId_(owner->getBlockId()),
      node_(parent != nullptr ? parent->createChild("Slave Servers", "slave_servers", "")
                              : nullptr),
      addSlaveCommand_(nullptr) {
  if (node_ != nullptr) {
    // Made only when there is a node to show it on; the destructor relies on the same condition
    // when it removes the command.
    addSlaveCommand_ = new AddSlaveCommand(blockId_, node_);
    node_->addCommand(addSlaveCommand_);
  }
}

CoordinationServer::~CoordinationServer() {
  // The tasks queued for it before run first.
  getReactor()->runAndWait([] {});
  std::vector<SlaveServer*> peers;
  underLock(*this, "Exception caught betn locks in CoordinationServer::~CoordinationServer", [&] {
    for (slaves_.first(); !slaves_.isDone(); slaves_.Step())
      peers.push_back(slaves_.iterator().value);
    slaves_ = TLookupList<int32_t, SlaveServer*>();
  });
  // Done outside the lock, on the copied list: shutting a link down waits for the coordination
  // thread, which may itself be waiting for this lock.
  for (SlaveServer* peer : peers) peer->shutdownLink();
  if (node_ != nullptr) {
    node_->removeCommand(addSlaveCommand_);
    node_->destroy();
  }
}

void CoordinationServer::sendMessage(const HVNString& text) {
  queueTask(new SendCoordMsgTask(this, text));
}

void CoordinationServer::doSendMessage(const HVNString& text) {
  underLock(*this, "Exception caught betn locks in CoordinationServer::doSendMessage", [&] {
    for (slaves_.first(); !slaves_.isDone(); slaves_.Step())
      slaves_.iterator().value->sendMessage(text);
  });
}

void CoordinationServer::addSlave(const SlaveServerConfig& slave) {
  addSlaveServer(new SlaveConnection(slave, this, blockId_, getReactor()), slave.index);
}

void CoordinationServer::addSlaveServer(SlaveServer* peer, int32_t key) {
  // A key of -1 means the slave has no index of its own. The counter is lowered before use, so
  // from -5 the next peers get -6 and -7, and two unnumbered slaves do not collide.
  if (key == -1) {
    CoordinationLock guard(*this);
    key = --nextNegativeKey_;
  }
  queueTask(new AddSlaveTask(this, peer, key));
}

void CoordinationServer::doAddSlaveServer(SlaveServer* peer, int32_t key) {
  bool listed = false;
  underLock(*this, "Exception caught betn locks in CoordinationServer::doAddSlaveServer", [&] {
    if (slaves_.contains(key)) {
      if (node_ != nullptr) {
        node_->log(0, "Unable to add a slave server because an internal error occurred.");
      }
      // Leaves only the lambda. listed is still false, so the peer is shut down below, once the
      // lock is free.
      return;
    }
    slaves_.insert(key, peer);
    // Set before createNode(), so an exception there does not shut down a peer that is already in
    // the list.
    listed = true;
    peer->createNode(node_);
  });
  if (!listed) peer->shutdownLink();
}

void CoordinationServer::removeSlaveById(int32_t index) {
  SlaveServer* peer = nullptr;
  underLock(*this, "Exception caught betn locks in CoordinationServer::doRemoveSlaveServer", [&] {
    if (slaves_.contains(index)) peer = slaves_.lookup(index);
  });
  // The lock is free between the lookup and this call. unlinkSlave() searches for the pointer
  // again, so a peer taken off in the meantime is not shut down twice.
  if (peer != nullptr) unlinkSlave(peer);
}

// Leaves the removal to the owning event; the list is not changed here.
void CoordinationServer::removeSlaveServer(SlaveServer* peer) { owner_->detachSlaveServer(peer); }

bool CoordinationServer::takeOffList(SlaveServer* peer) {
  bool found = false;
  CoordinationLock guard(*this);
  // The loop steps only when nothing was removed, since remove() already leaves the iterator on
  // the next entry. Searching by value works whatever key the peer was given.
  for (TList<LookupPair<int32_t, SlaveServer*>>::Iterator it(slaves_); !it.isDone();) {
    if (it.iterator().value == peer) {
      it.remove();
      found = true;
    } else {
      it.Step();
    }
  }
  return found;
}

int CoordinationServer::unlinkSlave(SlaveServer* peer) {
  // Shut down outside the lock: it waits for the coordination thread, which takes the lock to
  // send.
  if (!takeOffList(peer)) return -1;
  peer->shutdownLink();
  return 0;
}

int32_t CoordinationServer::getSlaveLoad() {
  // Summed in 64 bits and cut to the 32-bit range at the end: two loads of 2,000,000,000 give
  // 2,147,483,647 and not a negative number.
  int64_t load = 0;
  underLock(*this, "Exception caught betn locks in CoordinationServer::calculateLoad", [&] {
    for (slaves_.first(); !slaves_.isDone(); slaves_.Step())
      load += slaves_.iterator().value->getLoad();
  });
  return saturateToInt32(load);
}

int CoordinationServer::createStartMessage(HVNString& text) {
  return owner_->createStartMessage(text);
}

// Ownership of a slave's document passes on to the event.
void CoordinationServer::handleMessage(std::unique_ptr<AdvXMLParser::Document> document) {
  owner_->handleXmlMessage(std::move(document), nullptr);
}
