// ServerConfig: reading the configuration file, its master-config files and the singleton.
#include "server/engine/ServerConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/Registry.h"
#include "runtime/NumberText.h"
#include "runtime/SSLContext.h"
#include "runtime/Tokenizer.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"

using AdvXMLParser::Document;
using AdvXMLParser::Element;

namespace {

// Loads the server's settings from an XML file into one process-wide object. getInstance makes the
// object and keeps it only if load succeeds; load finds the path and parseFile reads the file. A
// file may name a master-config, which parseFile reads first and into the same object, so that the
// including file's own settings are written over the master's. Most read steps leave a field alone
// when its attribute or element is absent, which is how the master's values and the constructor's
// defaults survive.
constexpr int kTraceLevel = 1;
constexpr int32_t kDefaultRefreshInterval = 7200000;  // seconds
constexpr int32_t kTearLogInterval = 7200000;         // milliseconds: two hours
constexpr int32_t kDefaultMaxLogSize = 512000;        // bytes
constexpr uint16_t kCoordClientPort = 5150;
constexpr uint16_t kOVDSSPort = 5152;
constexpr uint16_t kPassiveServerPort = 5153;
constexpr uint16_t kManagementPort = 5154;
constexpr uint16_t kCommunicationPort = 5724;
constexpr const char* kAnyAddress = "*";

std::unique_ptr<ServerConfig> gInstance;

void trace(const std::string& text) { traceLog("ServerConfig : " + text, kTraceLevel); }

// The whole of a regular file; false when it cannot be read. Anything else is refused, and the
// file is opened without blocking, so that a FIFO cannot hold start-up.
bool readWholeFile(const std::string& path, std::string& bytes) {
  // O_CLOEXEC keeps the descriptor from passing to a program started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  // The type is asked of the open descriptor, not of the path, so the file checked is the file
  // read.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  bytes.clear();
  char chunk[8192];
  while (ok) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt read before it delivers a byte; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file, so an empty file succeeds with no bytes. A negative count is
      // a failure, and bytes may then hold the part read so far.
      ok = n == 0;
      break;
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// The real path, so that one file reached by two names is still one file; the path itself when
// it has none (it cannot be read then anyway).
std::string canonicalPath(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// A relative master-config path names a file beside the file that includes it.
std::string besideFile(const std::string& includingPath, const std::string& path) {
  // The path must not be empty, as front() needs a character; readMasterConfig returns before
  // calling with one. Beside "conf/site.xml", "base.xml" becomes "conf/base.xml"; beside plain
  // "site.xml" it stays "base.xml".
  if (path.front() == '/') return path;
  size_t slash = includingPath.rfind('/');
  return slash == std::string::npos ? path : includingPath.substr(0, slash + 1) + path;
}

// A directory ending in exactly one "/"; the empty text stays empty rather than becoming the
// file system's root.
HVNString directory(const HVNString& text) {
  std::string path = text.c_str();
  if (path.empty()) return HVNString();
  // For "logs//" the last other character is at 3, so the text is cut to "logs" and becomes
  // "logs/". For "/" there is none, so all is erased and the result is "/" again.
  size_t last = path.find_last_not_of('/');
  path.erase(last == std::string::npos ? 0 : last + 1);
  return HVNString((path + "/").c_str());
}

// Sets field from the attribute when the element has it; an absent attribute leaves the field.
void readText(Element* element, const char* attribute, HVNString& field) {
  if (element->hasAttribute(attribute)) field = element->getAttribute(attribute);
}

void readNumber(Element* element, const char* attribute, int32_t& field) {
  if (element->hasAttribute(attribute)) {
    field = atoiSaturating(element->getAttribute(attribute).c_str());
  }
}

// The text of a present child element (empty when it has none); an absent child leaves field.
void readChildText(Element* element, const char* child, HVNString& field) {
  Element* found = element->getElement(child);
  if (!found->isNull()) field = found->getText();
}

}  // namespace

ServerConfig* ServerConfig::getInstance() {
  if (gInstance == nullptr) {
    gInstance = std::make_unique<ServerConfig>();
    // A failed load leaves no object behind: the caller gets null, and the next call starts afresh
    // with finding the path.
    if (gInstance->load() < 0) gInstance.reset();
  }
  return gInstance.get();
}

// Pointers got from getInstance are dead after this; a later getInstance reads the files again.
void ServerConfig::release() { gInstance.reset(); }

ServerConfig::ServerConfig()
    : sslCipherList_(SSLContext::kDefaultCipherList),
      refreshInterval_(kDefaultRefreshInterval),
      tearLogInterval_(kTearLogInterval),
      coordClientInterface_(kAnyAddress, kCoordClientPort),
      ovdssInterface_(kAnyAddress, kOVDSSPort),
      passiveServerInterface_(kAnyAddress, kPassiveServerPort),
      managementInterface_(kAnyAddress, kManagementPort),
      communicationInterface_(kAnyAddress, kCommunicationPort),
      redirectAddress_(kAnyAddress, kCommunicationPort),
      maxLogSize_(kDefaultMaxLogSize) {}

int ServerConfig::load() {
  HVNString path = readRegistryPath();
  if (path.length() == 0) {
    trace(std::string("no configuration file: neither --config nor ") +
          platform::Registry::kServerConfigVariable + " names one");
    return -1;
  }
  return parseFile(path);
}

HVNString ServerConfig::readRegistryPath() {
  return HVNString(platform::Registry::readServerConfigPath().c_str());
}

int ServerConfig::parseFile(const HVNString& path) {
  // The files being read at the moment, outermost first; readMasterConfig uses it to limit the
  // depth and to find cycles.
  std::vector<std::string> chain;
  return parseFile(path.c_str(), chain);
}

// Gives -1 for a file that cannot be read and -2 for malformed XML, in both cases before any field
// has changed; otherwise the result of readConfigUrls.
int ServerConfig::parseFile(const std::string& path, std::vector<std::string>& chain) {
  std::string bytes;
  if (!readWholeFile(path, bytes)) {
    trace("cannot read " + path);
    return -1;
  }
  std::unique_ptr<Document> document;
  try {
    document = Document::parse(bytes.data(), bytes.size());
  } catch (const AdvXMLParser::ParsingException& e) {
    trace(path + " is not well-formed XML: line " + std::to_string(e.getLine()) + ", column " +
          std::to_string(e.getColumn()) + ": " + e.getMessage());
    return -2;
  }

  Element* root = document->getRoot();
  // The file stands in the chain while its master is read, so that a master leading back to it is
  // noticed.
  chain.push_back(canonicalPath(path));
  readMasterConfig(path, root, chain);
  chain.pop_back();

  readNumber(root, "server-id", serverId_);
  readText(root, "server-name", serverName_);
  readInterfaces(root);
  // A bad "config-urls" does not stop the reading: the remaining settings are still taken, and the
  // result is returned at the end.
  int result = readConfigUrls(path, root);
  readLogFiles(root);
  readOtherSettings(root);
  // "lost-user-parameters" and "smtp" carry nothing the server uses; smtp's password is not even
  // read.
  return result;
}

void ServerConfig::readMasterConfig(const std::string& path, Element* root,
                                    std::vector<std::string>& chain) {
  std::string master = root->getAttribute("master-config").c_str();
  if (master.empty()) return;
  master = besideFile(path, master);
  // The chain already holds the including file. With a limit of 2, the first file (size 1) and its
  // master (size 2) may include another, but the third file (size 3) may not: two nested includes
  // in all.
  if (chain.size() > static_cast<size_t>(kMaxIncludeDepth)) {
    trace("master-config " + master + " skipped: more than " + std::to_string(kMaxIncludeDepth) +
          " nested includes");
    return;
  }
  // If A names B and B names A, the chain is A, B when A comes up again, and the include is
  // skipped. The settings of B and A themselves are still read.
  if (std::find(chain.begin(), chain.end(), canonicalPath(master)) != chain.end()) {
    trace("master-config " + master + " skipped: it is already being read (an include cycle)");
    return;
  }
  parseFile(master, chain);  // a failing master is ignored: the including file decides
}

void ServerConfig::readInterfaces(Element* root) {
  struct Interface {
    const char* element;
    uint16_t defaultPort;
    InetAddr ServerConfig::*address;
    InetAddr ServerConfig::*redirect;  // null but for the communication interface
  };
  static constexpr Interface kInterfaces[] = {
      {"coord-client-interface", kCoordClientPort, &ServerConfig::coordClientInterface_, nullptr},
      {"ovdss-interface", kOVDSSPort, &ServerConfig::ovdssInterface_, nullptr},
      {"passive-server-interface", kPassiveServerPort, &ServerConfig::passiveServerInterface_,
       nullptr},
      {"management-interface", kManagementPort, &ServerConfig::managementInterface_, nullptr},
      {"communication-interface", kCommunicationPort, &ServerConfig::communicationInterface_,
       &ServerConfig::redirectAddress_},
  };
  for (const Interface& interface : kInterfaces) {
    Element* element = root->getElement(interface.element);
    // An absent element keeps the address set by a master or by the constructor.
    if (element->isNull()) continue;
    // Both parts start from the element's defaults, not from an included file's values.
    HVNString host(kAnyAddress);
    readText(element, "ip-address", host);
    int32_t port = interface.defaultPort;
    readNumber(element, "port", port);
    this->*interface.address = InetAddr(host.c_str(), static_cast<uint16_t>(port));
    if (interface.redirect != nullptr) {
      // At this point host still holds the "ip-address" value, so without a "redirect-address"
      // clients are redirected to the same host; the port is shared in either case.
      readText(element, "redirect-address", host);
      this->*interface.redirect = InetAddr(host.c_str(), static_cast<uint16_t>(port));
    }
  }
  HVNString masters;
  readText(root->getElement("coord-client-interface"), "allowed-masters", masters);
  // A list given here replaces the one held rather than adding to it; an absent or empty attribute
  // keeps it.
  if (masters.length() > 0) {
    allowedMasters_ = TList<InetAddr>();
    const Tokenizer names(masters.c_str(), ',');
    for (int i = 0; i < names.count(); ++i) {
      std::string name = names.getToken(i);
      // From "a, b" the second token is " b" and is trimmed to "b". For a token of blanks alone
      // the search gives npos and the first erase empties it; in the second, npos + 1 wraps to 0,
      // which is valid on an empty string.
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      // Port 0 is only a filler: isAllowedMaster compares addresses without ports.
      if (!name.empty()) allowedMasters_.append(InetAddr(name.c_str(), 0));
    }
  }
}

bool ServerConfig::isAllowedMaster(const InetAddr& peer) const {
  // An empty list means no restriction.
  if (allowedMasters_.count() == 0) return true;
  for (TList<InetAddr>::ConstIterator it(allowedMasters_); !it.isDone(); it.Step()) {
    // A name that did not resolve matches no peer, so it is passed over, while the other entries
    // still count.
    if (it.iterator().resolved() && it.iterator().getAddress() == peer.getAddress()) return true;
  }
  return false;
}

int ServerConfig::readConfigUrls(const std::string& path, Element* root) {
  struct Url {
    const char* element;
    bool required;
    HVNString ServerConfig::*before;
    HVNString ServerConfig::*after;
  };
  static constexpr Url kUrls[] = {
      {"all-blocks", true, &ServerConfig::allBlocksUrlBefore_, &ServerConfig::allBlocksUrlAfter_},
      {"one-block", true, &ServerConfig::oneBlockUrlBefore_, &ServerConfig::oneBlockUrlAfter_},
      {"one-playtime", false, &ServerConfig::onePlaytimeUrlBefore_,
       &ServerConfig::onePlaytimeUrlAfter_},
  };
  Element* urls = root->getElement("config-urls");
  // No element is no error: the URLs read from a master, if any, stay in force.
  if (urls->isNull()) return 0;
  readNumber(urls, "refresh-interval", refreshInterval_);
  int result = 0;
  for (const Url& url : kUrls) {
    Element* element = urls->getElement(url.element);
    // An absent element is an error only if it is required; a present one needs "url-before" in
    // either case. So "one-playtime" may be left out, but not given without it. The test looks at
    // this file alone: a file with its own "config-urls" has to name the required elements even if
    // its master did.
    if (element->isNull() ? url.required : !element->hasAttribute("url-before")) {
      trace(path + ": \"config-urls\" needs \"" + url.element + "\" with \"url-before\"");
      // The loop goes on, so that one reading traces each faulty element and still takes the
      // others.
      result = -1;
    }
    readText(element, "url-before", this->*url.before);
    readText(element, "url-after", this->*url.after);
  }
  return result;
}

void ServerConfig::readLogFiles(Element* root) {
  struct LogFile {
    const char* element;
    HVNString ServerConfig::*dir;
    HVNString ServerConfig::*header;
    HVNString ServerConfig::*footer;
  };
  static constexpr LogFile kLogFiles[] = {
      {"event-data", &ServerConfig::eventDataDir_, &ServerConfig::eventDataHeader_,
       &ServerConfig::eventDataFooter_},
      {"otf-content", &ServerConfig::otfContentDir_, &ServerConfig::otfContentHeader_,
       &ServerConfig::otfContentFooter_},
      {"error-log", &ServerConfig::errorLogDir_, &ServerConfig::errorLogHeader_,
       &ServerConfig::errorLogFooter_},
  };
  for (const LogFile& log : kLogFiles) {
    Element* element = root->getElement(log.element);
    if (element->isNull()) continue;
    // A present element sets its directory outright, while header and footer change only when
    // their child element is there and may otherwise come from a master.
    this->*log.dir = directory(element->getAttribute("dirpath"));
    readChildText(element, "header", this->*log.header);
    readChildText(element, "footer", this->*log.footer);
  }
  // There is one size limit, and it is taken from "event-data"; the other two log elements are not
  // asked for one.
  readNumber(root->getElement("event-data"), "max-size", maxLogSize_);

  Element* tempLogDir = root->getElement("temp-log-dir");
  if (!tempLogDir->isNull()) tempLogDir_ = directory(tempLogDir->getAttribute("path"));
}

void ServerConfig::readOtherSettings(Element* root) {
  Element* atvef = root->getElement("atvef");
  // Kept as written, without the closing "/" that directory() gives the log directories.
  if (!atvef->isNull()) atvefContentDir_ = atvef->getAttribute("content-dir");

  Element* ssl = root->getElement("ssl");
  // Each attribute is taken by itself, so a file can replace the certificate, say, and keep the
  // cipher list of its master or the default from the constructor.
  readText(ssl, "certificate", sslCertificate_);
  readText(ssl, "private-key", sslPrivateKey_);
  readText(ssl, "cert-auth-file", sslCertAuthFile_);
  readText(ssl, "key-pass-phrase", sslKeyPassPhrase_);
  readText(ssl, "cipher-list", sslCipherList_);

  Element* script = root->getElement("translation-script");
  if (!script->isNull()) {
    // Only ever set, not cleared: a file can name another function than its master, but cannot
    // take the translation script away. PlaytimeConfig asks this flag before it hands its
    // generation script to the content store.
    hasTranslationScript_ = true;
    translationFunction_ = script->getAttribute("function");
  }
}
