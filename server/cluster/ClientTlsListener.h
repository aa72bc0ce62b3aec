// ClientTlsListener: the listener and node of a coordination-thread service whose clients come
// over TLS; ServiceSlot: the process's one instance of such a service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "runtime/HVNString.h"
#include "runtime/InetAddr.h"
#include "runtime/ListeningSocket.h"

class MgmtNode;
class Reactor;

// Made with the service's node under the management root; listens once the service is whole
// enough to take connections, and closes before the service ends.
class ClientTlsListener {
 public:
  ClientTlsListener(const HVNString& nodeName, const HVNString& moniker);
  ~ClientTlsListener();
  ClientTlsListener(const ClientTlsListener&) = delete;
  ClientTlsListener& operator=(const ClientTlsListener&) = delete;

  // Binds and listens (backlog 10) on `address` and adds the listener to `reactor` in either
  // case; a failure is logged on the node "Unable to bind to the TCP listening socket.  Error
  // code = %d".
  void open(const InetAddr& address, SocketFactory* factory, Reactor* reactor);
  // Takes the listener off its reactor, then runs endLinks on the reactor's thread, so that no
  // new link comes while the service ends the ones it has.
  void close(const std::function<void()>& endLinks);

  MgmtNode* node() const { return node_; }
  // The port listened on (the bound one for port 0); 0 when not listening.
  uint16_t getListeningPort() const;

 private:
  std::unique_ptr<ListeningSocket> listener_;
  Reactor* reactor_ = nullptr;
  MgmtNode* node_;
  bool listening_ = false;
};

// The one instance of T in the process: made on first use, deleted once at shut-down.
template <typename T>
class ServiceSlot {
 public:
  // The instance, made by make() (which may give null) when there is none.
  template <typename Make>
  T* get(Make make) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (instance_ == nullptr) instance_ = make();
    return instance_;
  }
  T* peek() {
    std::lock_guard<std::mutex> guard(mutex_);
    return instance_;
  }
  void destroy() {
    T* instance;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      instance = instance_;
      instance_ = nullptr;
    }
    delete instance;
  }

 private:
  std::mutex mutex_;
  T* instance_ = nullptr;
};
