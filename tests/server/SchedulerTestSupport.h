// Helpers of the scheduler tests: a configuration service on 127.0.0.1 (Python's http.server
// serving a scratch directory, or a server that never answers), and a fixture with a configured
// server whose management, event registry, downloader and scheduler run as in the server.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "runtime/HTTPDownloader.h"
#include "runtime/SystemTime.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/Scheduler.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/ServerConfig.h"
#include "tests/platform/Loopback.h"
#include "tests/runtime/ChildProcess.h"
#include "tests/runtime/ScratchDirectory.h"
#include "tests/runtime/TestSupport.h"
#include "tests/server/EventTestSupport.h"
#include "tests/server/ManagementTestSupport.h"

// "files DIR": http.server serving DIR. "silent": reads each request and never answers. Prints
// its port first, then the path of each request, before answering it.
inline constexpr char kConfigServiceScript[] = R"PY(
import functools, http.server, socket, sys, threading

# Requests are served on threads of their own: one line must not break into another.
printing = threading.Lock()
def report(line):
    with printing:
        print(line, flush=True)

if sys.argv[1] == "files":
    class Logged(http.server.SimpleHTTPRequestHandler):
        def do_GET(self):
            report(self.path)
            super().do_GET()
        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Logged, directory=sys.argv[2]))
    print(server.server_address[1], flush=True)
    server.serve_forever()

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
held = []
while True:
    connection, _ = listener.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = connection.recv(4096)
        if not chunk:
            break
        request += chunk
    report(request.split(b" ")[1].decode())
    held.append(connection)
)PY";

inline std::string timeText(const SystemTime& time) {
  HVNString text;
  time.format(text, 0);
  return text.c_str();
}

// A time ms from now, moved up to the next quarter second: the server reads a time's seconds
// as a binary fraction, so many millisecond values come back one low, and a test that compares
// a time it set with the time shown would fail on them. Quarter seconds read back exactly.
inline std::string fromNow(int64_t ms) {
  SystemTime time = SystemTime::now();
  time.addMilliseconds(ms);
  const int64_t pastQuarter = time.toMilliseconds() % 250;
  if (pastQuarter != 0) time.addMilliseconds(250 - pastQuarter);
  return timeText(time);
}

// One "event" of an event list; an empty lastModified leaves the attribute out.
struct ListEntry {
  std::string blockId;
  std::string lastModified;
};

// A block configuration; an empty startTime leaves the attribute out.
inline std::string blockConfig(const std::string& blockId, const std::string& name,
                               const std::string& startTime) {
  return "<block block-id='" + blockId + "' block-name='" + name + "'" +
         (startTime.empty() ? "" : " start-time='" + startTime + "'") + "/>";
}

class SchedulerFixture : public ::testing::Test {
 protected:
  // Every list the tests serve ends with this block, which the service never has: each refresh
  // logs its download, after the lines of every block before it.
  static constexpr char kEndMarker[] = "end";
  static constexpr int32_t kServerId = 2;

  void SetUp() override {
    script_ = scratch_.write("config_service.py", kConfigServiceScript);
    for (const char* folder : {"/www", "/www/list", "/www/block", "/www/playtime"}) {
      ::mkdir((scratch_.path() + folder).c_str(), 0700);
    }
    configPath_ = scratch_.file("server.xml");
  }

  void TearDown() override {
    // In the server's order: the registry's end cancels the scheduler's tasks and downloads.
    EventRegistry::release();
    Scheduler::destroy();
    HTTPDownloader::destroyInstance();
    if (Management::instance() != nullptr) {
      onManagement([this] { Management::instance()->removeMonitor(&console_); });
      Management::destroy();
    }
    ServerConfig::release();
    platform::Registry::setServerConfigPath("");
  }

  // Starts the configuration service: "files" serves the scratch folder www, "silent" never
  // answers. Returns its port.
  uint16_t startService(const std::string& mode = "files") {
    service_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", script_, mode, scratch_.file("www")});
    std::optional<std::string> port = service_->readLine();
    EXPECT_TRUE(port.has_value()) << "the configuration service did not start";
    port_ = port ? static_cast<uint16_t>(std::stoi(*port)) : 0;
    return port_;
  }

  // A port on which nothing listens.
  static uint16_t refusingPort() {
    uint16_t port = 0;
    ::close(loopback::listenOn(&port));
    return port;
  }

  // Configures the server for the service on port (refreshInterval as the attribute's text,
  // none when empty) and starts what the server starts, the scheduler fetching the list at once.
  void startScheduler(const std::string& refreshInterval = "0", uint16_t port = 0) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port != 0 ? port : port_);
    std::ofstream(configPath_)
        << "<c server-id='" << kServerId << "' server-name='srv2'><config-urls"
        << (refreshInterval.empty() ? "" : " refresh-interval='" + refreshInterval + "'") << ">"
        << "<all-blocks url-before='" << base << "/list/' url-after='.xml'/>"
        << "<one-block url-before='" << base << "/block/' url-after='.xml'/>"
        << "<one-playtime url-before='" << base << "/playtime/' url-after='.xml'/>"
        << "</config-urls></c>";
    platform::Registry::setServerConfigPath(configPath_);
    ServerConfig::release();
    ASSERT_NE(ServerConfig::getInstance(), nullptr);
    Management::create("srv");
    ASSERT_EQ(Management::instance()->start(), 0);
    onManagement([this] { Management::instance()->addMonitor(&console_); });
    registry_ = EventRegistry::getInstance();
    HTTPDownloader::createInstance(registry_, limits_);
    Scheduler::createInstance(registry_, 0);
    refreshes_ = 1;
  }

  // Writes a file of the service whole, so that no request reads it half written.
  void serve(const std::string& path, const std::string& content) {
    const std::string target = scratch_.file("www" + path);
    std::ofstream(target + ".new", std::ios::binary) << content;
    std::filesystem::rename(target + ".new", target);
  }
  void serveList(const std::vector<ListEntry>& entries) {
    std::string list = "<event-list>";
    for (const ListEntry& entry : entries) {
      list += "<event block-id='" + entry.blockId + "'" +
              (entry.lastModified.empty() ? "" : " last-modified='" + entry.lastModified + "'") +
              "/>";
    }
    list += "<event block-id='" + std::string(kEndMarker) + "'/></event-list>";
    serve(listPath(), list);
  }
  void serveBlock(const std::string& blockId, const std::string& name,
                  const std::string& startTime) {
    serve(blockPath(blockId), blockConfig(blockId, name, startTime));
  }
  static std::string listPath() { return "/list/" + std::to_string(kServerId) + ".xml"; }
  static std::string blockPath(const std::string& blockId) { return "/block/" + blockId + ".xml"; }
  HVNString url(const std::string& path) const {
    return HVNString(("http://127.0.0.1:" + std::to_string(port_) + path).c_str());
  }

  // Waits until the list has been fetched and reconciled count times in all.
  bool awaitRefreshes(int count) {
    const std::string endLine = std::string("Downloading the config for ") + kEndMarker + ".";
    return waitUntil([&] { return logged(endLine) == count; });
  }
  // The operator's refresh, done once the scheduler has gone through the whole list.
  void refresh() {
    Scheduler::refreshEventList();
    ASSERT_TRUE(awaitRefreshes(++refreshes_)) << "refresh " << refreshes_ << " did not end";
  }

  // The requests the service has seen for path so far, and a bounded wait for them.
  int requests(const std::string& path) {
    while (std::optional<std::string> line = service_->readLine(std::chrono::milliseconds(20))) {
      seen_.push_back(*line);
    }
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), path));
  }
  bool awaitRequests(const std::string& path, int count) {
    return waitUntil([&] { return requests(path) >= count; }, std::chrono::seconds(20));
  }

  // How many operator messages carried exactly this text so far, and a bounded wait for one.
  int logged(const std::string& text) {
    return console_.count("text=\"" + std::string(HVNString(text.c_str()).escapeXml().c_str()) +
                          "\"");
  }
  bool awaitLogged(const std::string& text, int count = 1) {
    return waitUntil([&] { return logged(text) >= count; });
  }

  // The management tree as a console's dump holds it.
  static std::unique_ptr<AdvXMLParser::Document> dumpTree() {
    HVNString text;
    onManagement([&] {
      AdvXMLParser::Document dump("dump");
      Management::instance()->rootNode()->describe(dump.getRoot()->addElement("node"));
      dump.getRoot()->write(text);
    });
    return AdvXMLParser::Document::parse(text);
  }
  // The child nodes of `node` with this moniker.
  static std::vector<AdvXMLParser::Element*> children(AdvXMLParser::Element* node,
                                                      const char* moniker) {
    std::vector<AdvXMLParser::Element*> found;
    for (AdvXMLParser::Element* child : node->getElement("children")->elements("node")) {
      if (child->getAttribute("moniker") == HVNString(moniker)) found.push_back(child);
    }
    return found;
  }
  static AdvXMLParser::Element* schedulerNode(AdvXMLParser::Document& tree) {
    std::vector<AdvXMLParser::Element*> nodes =
        children(tree.getRoot()->getElement("node"), "scheduler");
    return nodes.size() == 1 ? nodes[0] : AdvXMLParser::Element::null();
  }
  static AdvXMLParser::Element* statistic(AdvXMLParser::Element* node, const char* name) {
    for (AdvXMLParser::Element* stat : node->getElement("statistics")->elements("stat")) {
      if (stat->getAttribute("name") == HVNString(name)) return stat;
    }
    return AdvXMLParser::Element::null();
  }

  // The pending blocks as the tree shows them, by node name, once each is complete (its four
  // statistics and its command attached).
  struct PendingBlock {
    std::string name;
    std::string nodeId;
  };
  std::vector<PendingBlock> pendingBlocks() {
    std::unique_ptr<AdvXMLParser::Document> tree = dumpTree();
    std::vector<PendingBlock> blocks;
    for (AdvXMLParser::Element* node : children(schedulerNode(*tree), "pending_event")) {
      if (node->getElement("statistics")->getElementCount("stat") == 4 &&
          node->getElement("commands")->getElementCount("command") == 1) {
        blocks.push_back(
            {node->getAttribute("name").c_str(), node->getAttribute("node-id").c_str()});
      }
    }
    return blocks;
  }
  // In name order: downloads of several blocks arrive in any order.
  std::vector<std::string> pendingNames() {
    std::vector<std::string> names;
    for (const PendingBlock& block : pendingBlocks()) names.push_back(block.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  bool awaitPendingNames(const std::vector<std::string>& names) {
    return waitUntil([&] { return pendingNames() == names; });
  }
  // The node id of the pending block of that name, empty when there is none.
  std::string pendingNodeId(const std::string& name) {
    for (const PendingBlock& block : pendingBlocks()) {
      if (block.name == name) return block.nodeId;
    }
    return "";
  }

  ScratchDirectory scratch_;
  std::string script_;
  std::string configPath_;
  std::unique_ptr<ChildProcess> service_;
  uint16_t port_ = 0;
  std::vector<std::string> seen_;
  // A silent service costs each attempt this much rather than a minute.
  HTTPClientSocket::Limits limits_{300, 1024 * 1024};
  RecordingConsole console_;
  EventRegistry* registry_ = nullptr;
  int refreshes_ = 0;
};
