// ServerConfig: the process-wide configuration of one server, read once at start-up from the XML
// file that the registry value names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/HVNString.h"
#include "runtime/InetAddr.h"
#include "runtime/TList.h"

namespace AdvXMLParser {
class Element;
}

// Loaded once, before the server's other threads exist, and only read afterwards: every getter is
// safe from any thread without a lock once getInstance has returned the instance.
class ServerConfig {
 public:
  // master-config files nest at most this deep below the file given to parseFile.
  static constexpr int kMaxIncludeDepth = 8;

  // The instance, made with the defaults and loaded on the first call; null when the load fails,
  // and then the next call tries again. Takes no lock: first called during start-up only.
  static ServerConfig* getInstance();
  // Destroys the instance (server shut-down); the next getInstance loads afresh.
  static void release();

  // The defaults of every setting.
  ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;
  virtual ~ServerConfig() = default;

  // Parses the file the registry names: -1 when it names none, else what parseFile returns.
  int load();
  // HKEY_LOCAL_MACHINE "SOFTWARE\Halvern" "ServerConfig"; empty when there is no such value.
  static HVNString readRegistryPath();
  // Reads one configuration file into this object: 0 when it was read; -1 when it cannot be read
  // or its "config-urls" lack a required URL (every other setting of the file is read all the
  // same); -2 when it is not well-formed XML. A "master-config" file is read first, into this
  // same object, and its result ignored; a relative master-config path is taken from the
  // including file's directory. A master already being read (compared by real path) or nested
  // deeper than kMaxIncludeDepth is skipped with a trace line.
  int parseFile(const HVNString& path);

  const HVNString& getServerName() const { return serverName_; }
  // The scheduler asks for prefix + server id + suffix (the event list), prefix + block id +
  // suffix, prefix + playtime id + suffix.
  const HVNString& getAllBlocksUrlBefore() const { return allBlocksUrlBefore_; }
  const HVNString& getAllBlocksUrlAfter() const { return allBlocksUrlAfter_; }
  const HVNString& getOneBlockUrlBefore() const { return oneBlockUrlBefore_; }
  const HVNString& getOneBlockUrlAfter() const { return oneBlockUrlAfter_; }
  const HVNString& getOnePlaytimeUrlBefore() const { return onePlaytimeUrlBefore_; }
  const HVNString& getOnePlaytimeUrlAfter() const { return onePlaytimeUrlAfter_; }

  // The four log directories end in exactly one "/" when their element gave a path. One whose
  // element gave none (or none was configured) is empty, never "/": writers refuse an empty
  // directory instead of writing to the file system's root or the working directory.
  const HVNString& getTempLogDir() const { return tempLogDir_; }
  const HVNString& getEventDataDir() const { return eventDataDir_; }
  const HVNString& getOtfContentDir() const { return otfContentDir_; }
  const HVNString& getErrorLogDir() const { return errorLogDir_; }
  // Header and footer texts are written unchanged around the records.
  const HVNString& getEventDataHeader() const { return eventDataHeader_; }
  const HVNString& getEventDataFooter() const { return eventDataFooter_; }
  const HVNString& getErrorLogHeader() const { return errorLogHeader_; }
  const HVNString& getErrorLogFooter() const { return errorLogFooter_; }
  const HVNString& getOtfContentHeader() const { return otfContentHeader_; }
  const HVNString& getOtfContentFooter() const { return otfContentFooter_; }
  // As written: page files are looked up below it.
  const HVNString& getAtvefContentDir() const { return atvefContentDir_; }

  const HVNString& getSslCertificate() const { return sslCertificate_; }
  const HVNString& getSslPrivateKey() const { return sslPrivateKey_; }
  const HVNString& getSslCertAuthFile() const { return sslCertAuthFile_; }
  // A secret: hand it to the TLS context only, never to a trace or log line.
  const HVNString& getSslKeyPassPhrase() const { return sslKeyPassPhrase_; }
  // The OpenSSL cipher list of the TLS listeners ("ssl" "cipher-list").
  const HVNString& getSslCipherList() const { return sslCipherList_; }

  bool hasTranslationScript() const { return hasTranslationScript_; }
  const HVNString& getTranslationFunction() const { return translationFunction_; }

  int32_t getServerId() const { return serverId_; }
  // Seconds between event-list refreshes, as read (0: refresh only on request).
  int32_t getRefreshInterval() const { return refreshInterval_; }
  // The same in milliseconds, computed in 64 bits so that no 32-bit value overflows.
  int64_t getRefreshIntervalMs() const { return int64_t{refreshInterval_} * 1000; }
  // Milliseconds between two tears of the errors log; not configurable.
  int32_t getTearLogInterval() const { return tearLogInterval_; }
  int32_t getMaxLogSize() const { return maxLogSize_; }

  // Listener addresses. "*" is every interface; a host name that does not resolve gives an
  // address with resolved() false, which a listener must refuse to bind. A port outside 16 bits
  // keeps its low 16 bits.
  const InetAddr& getCoordClientInterface() const { return coordClientInterface_; }
  const InetAddr& getOVDSSInterface() const { return ovdssInterface_; }
  const InetAddr& getPassiveServerInterface() const { return passiveServerInterface_; }
  const InetAddr& getManagementInterface() const { return managementInterface_; }
  const InetAddr& getCommunicationInterface() const { return communicationInterface_; }
  // Sent to UDP clients; the communication address unless "redirect-address" names another host
  // (always with the communication port).
  const InetAddr& getRedirectAddress() const { return redirectAddress_; }
  // The masters allowed to connect to the coordination interface ("allowed-masters", addresses
  // separated by commas). Empty: any master may.
  const TList<InetAddr>& getAllowedMasters() const { return allowedMasters_; }
  // Whether a master connecting from that address may start events here.
  bool isAllowedMaster(const InetAddr& peer) const;

 private:
  // chain: the real paths of the files being read, the outermost first.
  int parseFile(const std::string& path, std::vector<std::string>& chain);
  void readMasterConfig(const std::string& path, AdvXMLParser::Element* root,
                        std::vector<std::string>& chain);
  void readInterfaces(AdvXMLParser::Element* root);
  // 0, or -1 when a required URL is missing.
  int readConfigUrls(const std::string& path, AdvXMLParser::Element* root);
  void readLogFiles(AdvXMLParser::Element* root);
  void readOtherSettings(AdvXMLParser::Element* root);

  HVNString serverName_;
  HVNString allBlocksUrlBefore_;
  HVNString allBlocksUrlAfter_;
  HVNString oneBlockUrlBefore_;
  HVNString oneBlockUrlAfter_;
  HVNString onePlaytimeUrlBefore_;
  HVNString onePlaytimeUrlAfter_;
  HVNString tempLogDir_;
  HVNString eventDataDir_;
  HVNString otfContentDir_;
  HVNString errorLogDir_;
  HVNString eventDataHeader_;
  HVNString eventDataFooter_;
  HVNString errorLogHeader_;
  HVNString errorLogFooter_;
  HVNString otfContentHeader_;
  HVNString otfContentFooter_;
  HVNString atvefContentDir_;
  HVNString sslCertificate_;
  HVNString sslPrivateKey_;
  HVNString sslCertAuthFile_;
  HVNString sslKeyPassPhrase_;
  HVNString sslCipherList_;
  bool hasTranslationScript_ = false;
  HVNString translationFunction_;
  int32_t serverId_ = 0;
  int32_t refreshInterval_;
  int32_t tearLogInterval_;
  InetAddr coordClientInterface_;
  InetAddr ovdssInterface_;
  InetAddr passiveServerInterface_;
  InetAddr managementInterface_;
  InetAddr communicationInterface_;
  InetAddr redirectAddress_;
  TList<InetAddr> allowedMasters_;
  int32_t maxLogSize_;
};
