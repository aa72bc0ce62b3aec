// ServerConfig: defaults, every setting, edge cases, includes, the registry path and the singleton.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Registry.h"
#include "server/engine/ServerConfig.h"
#include "tests/runtime/TestSupport.h"

namespace {

using Settings = std::map<std::string, std::string>;

// Turns the host string into a std::string that gtest can compare and print. The text is read as a
// C string, so it ends at the first NUL.
std::string str(const HVNString& text) { return text.c_str(); }

// "dotted:port", marked when the host gave no address.
std::string address(const InetAddr& a) {
  return str(a.toString()) + ":" + std::to_string(a.getPort()) +
         (a.resolved() ? "" : " unresolved");
}

// Flattens the configuration into one map, so a comparison checks every listed setting at once: a
// test that expects one change also proves that the others did not move. A new setting needs an
// entry here and in kDefaults, because map equality compares the keys as well as the values.
Settings settingsOf(const ServerConfig& c) {
  // Keys must be unique: a std::map built from a list keeps the first entry of a repeated key and
  // silently drops the later one.
  return {
      {"server-name", str(c.getServerName())},
      {"all-blocks-before", str(c.getAllBlocksUrlBefore())},
      {"all-blocks-after", str(c.getAllBlocksUrlAfter())},
      {"one-block-before", str(c.getOneBlockUrlBefore())},
      {"one-block-after", str(c.getOneBlockUrlAfter())},
      {"one-playtime-before", str(c.getOnePlaytimeUrlBefore())},
      {"one-playtime-after", str(c.getOnePlaytimeUrlAfter())},
      {"temp-log-dir", str(c.getTempLogDir())},
      {"event-data-dir", str(c.getEventDataDir())},
      {"otf-content-dir", str(c.getOtfContentDir())},
      {"error-log-dir", str(c.getErrorLogDir())},
      {"event-data-header", str(c.getEventDataHeader())},
      {"event-data-footer", str(c.getEventDataFooter())},
      {"error-log-header", str(c.getErrorLogHeader())},
      {"error-log-footer", str(c.getErrorLogFooter())},
      {"otf-content-header", str(c.getOtfContentHeader())},
      {"otf-content-footer", str(c.getOtfContentFooter())},
      {"atvef-content-dir", str(c.getAtvefContentDir())},
      {"ssl-certificate", str(c.getSslCertificate())},
      {"ssl-private-key", str(c.getSslPrivateKey())},
      {"ssl-cert-auth-file", str(c.getSslCertAuthFile())},
      {"ssl-key-pass-phrase", str(c.getSslKeyPassPhrase())},
      {"ssl-cipher-list", str(c.getSslCipherList())},
      {"translation-script", c.hasTranslationScript() ? "true" : "false"},
      {"translation-function", str(c.getTranslationFunction())},
      {"server-id", std::to_string(c.getServerId())},
      {"refresh-interval", std::to_string(c.getRefreshInterval())},
      {"refresh-interval-ms", std::to_string(c.getRefreshIntervalMs())},
      {"tear-log-interval", std::to_string(c.getTearLogInterval())},
      {"coord-client", address(c.getCoordClientInterface())},
      {"ovdss", address(c.getOVDSSInterface())},
      {"passive-server", address(c.getPassiveServerInterface())},
      {"management", address(c.getManagementInterface())},
      {"communication", address(c.getCommunicationInterface())},
      {"redirect", address(c.getRedirectAddress())},
      {"max-log-size", std::to_string(c.getMaxLogSize())},
  };
}

// The values of a ServerConfig that has read nothing, under the same keys as settingsOf(). The
// millisecond interval is derived: 7200000 * 1000 = 7200000000, above the 32-bit maximum of
// 4294967295. The redirect entry repeats the communication entry, since without a redirect-address
// the one follows the other.
const Settings kDefaults = {
    {"server-name", ""},
    {"all-blocks-before", ""},
    {"all-blocks-after", ""},
    {"one-block-before", ""},
    {"one-block-after", ""},
    {"one-playtime-before", ""},
    {"one-playtime-after", ""},
    {"temp-log-dir", ""},
    {"event-data-dir", ""},
    {"otf-content-dir", ""},
    {"error-log-dir", ""},
    {"event-data-header", ""},
    {"event-data-footer", ""},
    {"error-log-header", ""},
    {"error-log-footer", ""},
    {"otf-content-header", ""},
    {"otf-content-footer", ""},
    {"atvef-content-dir", ""},
    {"ssl-certificate", ""},
    {"ssl-private-key", ""},
    {"ssl-cert-auth-file", ""},
    {"ssl-key-pass-phrase", ""},
    {"ssl-cipher-list", "HIGH:!aNULL:!MD5:!RC4"},
    {"translation-script", "false"},
    {"translation-function", ""},
    {"server-id", "0"},
    {"refresh-interval", "7200000"},
    {"refresh-interval-ms", "7200000000"},  // beyond 32 bits
    {"tear-log-interval", "7200000"},
    {"coord-client", "0.0.0.0:5150"},
    {"ovdss", "0.0.0.0:5152"},
    {"passive-server", "0.0.0.0:5153"},
    {"management", "0.0.0.0:5154"},
    {"communication", "0.0.0.0:5724"},
    {"redirect", "0.0.0.0:5724"},
    {"max-log-size", "512000"},
};

// Builds an expected map from a base and the few settings that differ. The base is taken by value,
// so the shared constants stay as they are.
Settings withChanges(Settings settings,
                     const std::vector<std::pair<std::string, std::string>>& changes) {
  // at() throws for an unknown key, so a misspelled setting fails the test here instead of adding
  // an entry that settingsOf() could never match.
  for (const auto& [key, value] : changes) settings.at(key) = value;
  return settings;
}

// Both secrets are unusual strings, so that finding one in a trace line can only mean that it was
// copied from the configuration.
constexpr const char* kPassPhrase = "open-sesame-7Q";
constexpr const char* kSmtpPassword = "mail-secret-3Z";

// The two secrets, in elements of their own.
const std::string kSecretElements =
    std::string(R"(<ssl certificate="server.crt" private-key="server.key")") +
    R"( cert-auth-file="ca.crt" cipher-list="HIGH" key-pass-phrase=")" + kPassPhrase +
    R"("/><smtp password=")" + kSmtpPassword + R"("/>)";

// Sets every setting to a value other than its default.
const std::string kFullFile = R"(<server-config server-id="7" server-name="studio-a">
  <coord-client-interface ip-address="127.0.0.1" port="6150"/>
  <ovdss-interface ip-address="127.0.0.2" port="6152"/>
  <passive-server-interface ip-address="127.0.0.3" port="6153"/>
  <management-interface ip-address="127.0.0.4" port="6154"/>
  <communication-interface ip-address="127.0.0.5" port="6724" redirect-address="10.1.2.3"/>
  <config-urls refresh-interval="600">
    <all-blocks url-before="http://cfg/list?server=" url-after="&amp;all"/>
    <one-block url-before="http://cfg/block?id=" url-after="&amp;one"/>
    <one-playtime url-before="http://cfg/playtime?id=" url-after="&amp;pt"/>
  </config-urls>
  <event-data dirpath="/var/vessik/events" max-size="1024">
    <header>EH</header><footer>EF</footer>
  </event-data>
  <otf-content dirpath="/var/vessik/otf/"><header>OH</header><footer>OF</footer></otf-content>
  <error-log dirpath="/var/vessik/errors//">
    <header><![CDATA[<errors>]]></header><footer>&lt;/errors&gt;</footer>
  </error-log>
  <temp-log-dir path="/var/vessik/temp"/>
  <atvef content-dir="/var/vessik/atvef"/>
  <translation-script function="translate"/>
  <lost-user-parameters consecutive-messages-dropped="5" total-messages-dropped="50"/>
)" + kSecretElements + "</server-config>";

const Settings kFullSettings =
    withChanges(kDefaults, {
                               {"server-id", "7"},
                               {"server-name", "studio-a"},
                               {"coord-client", "127.0.0.1:6150"},
                               {"ovdss", "127.0.0.2:6152"},
                               {"passive-server", "127.0.0.3:6153"},
                               {"management", "127.0.0.4:6154"},
                               {"communication", "127.0.0.5:6724"},
                               {"redirect", "10.1.2.3:6724"},
                               {"refresh-interval", "600"},
                               {"refresh-interval-ms", "600000"},
                               {"all-blocks-before", "http://cfg/list?server="},
                               {"all-blocks-after", "&all"},
                               {"one-block-before", "http://cfg/block?id="},
                               {"one-block-after", "&one"},
                               {"one-playtime-before", "http://cfg/playtime?id="},
                               {"one-playtime-after", "&pt"},
                               {"event-data-dir", "/var/vessik/events/"},
                               {"max-log-size", "1024"},
                               {"event-data-header", "EH"},
                               {"event-data-footer", "EF"},
                               {"otf-content-dir", "/var/vessik/otf/"},
                               {"otf-content-header", "OH"},
                               {"otf-content-footer", "OF"},
                               {"error-log-dir", "/var/vessik/errors/"},
                               {"error-log-header", "<errors>"},
                               {"error-log-footer", "</errors>"},
                               {"temp-log-dir", "/var/vessik/temp/"},
                               {"atvef-content-dir", "/var/vessik/atvef"},
                               {"ssl-certificate", "server.crt"},
                               {"ssl-private-key", "server.key"},
                               {"ssl-cert-auth-file", "ca.crt"},
                               {"ssl-key-pass-phrase", kPassPhrase},
                               {"ssl-cipher-list", "HIGH"},
                               {"translation-script", "true"},
                               {"translation-function", "translate"},
                           });

// A private folder of configuration files; every test also traces into a private directory.
class ServerConfigTest : public ::testing::Test {
 protected:
  // Gives each test its own folder and clears the environment variable, so a value inherited from
  // the shell that runs the tests cannot stand in for a missing registry value.
  ServerConfigTest() {
    // A writable array, not a pointer to a literal, because mkdtemp() replaces the six X
    // characters in place.
    char pattern[] = "/tmp/vessik-config-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::unsetenv(platform::Registry::kServerConfigVariable);
  }
  // The singleton, the registry value and the environment variable belong to the whole process,
  // not to the fixture. All three are reset here, or the next test would start with this one's
  // configuration. Setting the registry path to "" deletes the value.
  ~ServerConfigTest() override {
    ServerConfig::release();
    platform::Registry::setServerConfigPath("");
    ::unsetenv(platform::Registry::kServerConfigVariable);
    std::filesystem::remove_all(dir_);
  }

  // Only joins the names and creates nothing, so it also serves for files that must be missing.
  // The name is not normalized: "./a.xml" gives "<dir>/./a.xml", the spelling that the include
  // cycle test looks for in the trace.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Creates the file or replaces its whole content, and returns the full path so that the call can
  // sit inside parse(). Tests that rewrite a name, such as "c.xml" for the singleton, depend on
  // the replacement.
  std::string write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the path is returned and anyone reads it.
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  // Passes on the result of parseFile(): 0 for success, -1 for a file that cannot be read or a
  // failed URL rule, -2 for text that is not well-formed XML.
  static int parse(ServerConfig& config, const std::string& file) {
    return config.parseFile(file.c_str());
  }
  // The trace lines that contain `text`.
  std::vector<std::string> traceLinesWith(const std::string& text) const {
    // A plain substring search over the whole trace of the running test. Lines from earlier loop
    // passes are still there, so a test that counts matches in a loop needs a search text that
    // differs from pass to pass.
    std::vector<std::string> found;
    for (const std::string& line : trace_.traceLines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // As a member it is constructed before the fixture's constructor body and destroyed after the
  // destructor body, so it is still in place while release() runs there.
  TempTraceDir trace_;
  // Holds no trailing slash; path() adds the separator.
  std::string dir_;
};

TEST_F(ServerConfigTest, DefaultsStandUntilAFileSetsThem) {
  ServerConfig config;
  EXPECT_EQ(settingsOf(config), kDefaults);
  // Unknown elements and attributes, and the two unused elements, change nothing.
  ServerConfig read;
  // The root is called "anything" here and "c" or "server-config" elsewhere, so the name of the
  // root element does not matter. The port on the unknown element must not reach any listener: an
  // attribute counts only on an element that is known.
  ASSERT_EQ(parse(read, write("c.xml", R"(<anything unknown="1"><other port="1"/>
      <lost-user-parameters consecutive-messages-dropped="5"/><smtp password="x"/></anything>)")),
            0);
  EXPECT_EQ(settingsOf(read), kDefaults);
}

TEST_F(ServerConfigTest, ReadsEverySetting) {
  ServerConfig config;
  // Stops the test on a nonzero result, since comparing the settings of a failed parse would only
  // bury the cause. In the comparison that follows, the listeners all have different addresses and
  // ports, so two that were swapped show up as well as one that was not read.
  ASSERT_EQ(parse(config, write("full.xml", kFullFile)), 0);
  EXPECT_EQ(settingsOf(config), kFullSettings);
}

// One small file and the settings it must change. Whatever is not listed in the changes must keep
// its default, so an empty list states that the file has no effect.
struct EdgeCase {
  const char* what;
  const char* file;
  std::vector<std::pair<std::string, std::string>> changes;  // from the defaults
};

// Numbers are read leniently: "42abc" gives 42 and "x" gives 0. Values out of range stop at the
// 32-bit limits: 99999999999 becomes 2147483647, whose millisecond form 2147483647000 needs 64
// bits. The interval cases also carry all-blocks and one-block with a url-before, because a
// config-urls element without them fails the URL rule and the parse would not return 0. An empty
// url-before is enough for that.
const EdgeCase kEdgeCases[] = {
    {"port without ip-address is any address",
     R"(<c><coord-client-interface port="7000"/></c>)",
     {{"coord-client", "0.0.0.0:7000"}}},
    {"ip-address without port keeps the element's port",
     R"(<c><ovdss-interface ip-address="127.0.0.9"/></c>)",
     {{"ovdss", "127.0.0.9:5152"}}},
    {"the redirect address defaults to the communication address",
     R"(<c><communication-interface ip-address="127.0.0.5" port="7724"/></c>)",
     {{"communication", "127.0.0.5:7724"}, {"redirect", "127.0.0.5:7724"}}},
    {"redirect-address takes the communication port",
     R"(<c><communication-interface port="7724" redirect-address="10.0.0.1"/></c>)",
     {{"communication", "0.0.0.0:7724"}, {"redirect", "10.0.0.1:7724"}}},
    {"an unresolvable host is not any address",
     R"(<c><management-interface ip-address="no..such-host" port="7154"/></c>)",
     {{"management", "0.0.0.0:7154 unresolved"}}},
    {"* is any address",
     R"(<c><passive-server-interface ip-address="*" port="7153"/></c>)",
     {{"passive-server", "0.0.0.0:7153"}}},
    {"only the first element of a name counts",
     R"(<c><coord-client-interface port="1"/><coord-client-interface port="2"/></c>)",
     {{"coord-client", "0.0.0.0:1"}}},
    {"numbers read their leading digits",
     R"(<c server-id="42abc"><event-data max-size="x"/></c>)",
     {{"server-id", "42"}, {"max-log-size", "0"}}},
    {"numbers saturate",
     R"(<c server-id="-99999999999"><config-urls refresh-interval="99999999999">
       <all-blocks url-before=""/><one-block url-before=""/></config-urls></c>)",
     {{"server-id", "-2147483648"},
      {"refresh-interval", "2147483647"},
      {"refresh-interval-ms", "2147483647000"}}},
    {"a refresh interval of 0",
     R"(<c><config-urls refresh-interval="0">
       <all-blocks url-before="a"/><one-block url-before="b"/></config-urls></c>)",
     {{"refresh-interval", "0"},
      {"refresh-interval-ms", "0"},
      {"all-blocks-before", "a"},
      {"one-block-before", "b"}}},
    {"directories end in exactly one slash",
     R"(<c><temp-log-dir path="logs/t"/><event-data dirpath="logs/e/"/>
       <otf-content dirpath="logs/o///"/><error-log dirpath="/"/></c>)",
     {{"temp-log-dir", "logs/t/"},
      {"event-data-dir", "logs/e/"},
      {"otf-content-dir", "logs/o/"},
      {"error-log-dir", "/"}}},
    {"an empty or absent directory stays empty",
     R"(<c><temp-log-dir/><event-data dirpath=""/><otf-content/><error-log dirpath=""/></c>)",
     {}},
    {"the ATVEF directory is stored as written",
     R"(<c><atvef content-dir="pages"/></c>)",
     {{"atvef-content-dir", "pages"}}},
    {"a header without text is empty",
     R"(<c><event-data><header/><footer>F</footer></event-data></c>)",
     {{"event-data-footer", "F"}}},
    {"translation-script without function",
     R"(<c><translation-script/></c>)",
     {{"translation-script", "true"}}},
    {"ssl attributes are each optional",
     R"(<c><ssl certificate="c.pem"/></c>)",
     {{"ssl-certificate", "c.pem"}}},
};

TEST_F(ServerConfigTest, EdgeCases) {
  // Each case starts from a new ServerConfig, so nothing carries over from the one before,
  // although all of them reuse the name edge.xml. A case whose parse fails ends the whole loop,
  // and the scoped trace then names it.
  for (const EdgeCase& c : kEdgeCases) {
    SCOPED_TRACE(c.what);
    ServerConfig config;
    ASSERT_EQ(parse(config, write("edge.xml", c.file)), 0);
    EXPECT_EQ(settingsOf(config), withChanges(kDefaults, c.changes));
  }
}

// Looks at the InetAddr objects themselves rather than at their printed form, and checks that each
// listener keeps its own state: one failed lookup leaves the others resolved.
TEST_F(ServerConfigTest, ListenerAddressesKeepTheirResolution) {
  ServerConfig config;
  // The name has an empty label between its two dots, which no valid host name has, so the lookup
  // fails without depending on what a name server answers.
  ASSERT_EQ(parse(config, write("c.xml", R"(<c>
      <management-interface ip-address="no..such-host"/>
      <communication-interface ip-address="localhost" redirect-address="no..such-host"/></c>)")),
            0);
  EXPECT_FALSE(config.getManagementInterface().resolved());
  // An unresolved address is numerically the same as any address, so code that would listen on it
  // has to ask resolved() and cannot go by the number.
  EXPECT_EQ(config.getManagementInterface().getAddress(), 0u);
  EXPECT_TRUE(config.getCommunicationInterface().resolved());
  EXPECT_EQ(str(config.getCommunicationInterface().toString()), "127.0.0.1");
  // A redirect host that does not resolve stays unresolved. It does not fall back to the
  // communication address, which is used only when the attribute is absent.
  EXPECT_FALSE(config.getRedirectAddress().resolved());
  EXPECT_TRUE(config.getCoordClientInterface().resolved());  // the default "*"
}

// A file and the result its parse must return; the settings read on the way are not compared here.
struct CodeCase {
  const char* what;
  const char* file;  // null: no such file
  int result;
};

// A file without config-urls passes. Once that element is present, all-blocks and one-block must
// both be there, each with a url-before, which may be empty. The one-playtime element may be left
// out, but if it is there it needs its url-before too. A url-after is optional throughout.
// Breaking the rule gives -1, the same code as a file that cannot be read, while -2 is kept for
// malformed text, which includes an empty file.
const CodeCase kCodeCases[] = {
    {"no such file", nullptr, -1},
    {"an empty file", "", -2},
    {"an unclosed element", "<c><d></c>", -2},
    {"two roots", "<a/><b/>", -2},
    {"no config-urls", "<c/>", 0},
    {"every URL", R"(<c><config-urls><all-blocks url-before="a" url-after="b"/>
       <one-block url-before="c" url-after="d"/><one-playtime url-before="e" url-after="f"/>
       </config-urls></c>)",
     0},
    {"no one-playtime, no url-after", R"(<c><config-urls><all-blocks url-before="a"/>
       <one-block url-before=""/></config-urls></c>)",
     0},
    {"no all-blocks", R"(<c><config-urls><one-block url-before="a"/></config-urls></c>)", -1},
    {"all-blocks without url-before", R"(<c><config-urls><all-blocks url-after="a"/>
       <one-block url-before="b"/></config-urls></c>)",
     -1},
    {"all-blocks and one-playtime but no one-block", R"(<c><config-urls>
       <all-blocks url-before="a"/><one-playtime url-before="b"/></config-urls></c>)",
     -1},
    {"one-block without url-before", R"(<c><config-urls><all-blocks url-before="a"/>
       <one-block/></config-urls></c>)",
     -1},
    {"one-playtime without url-before", R"(<c><config-urls><all-blocks url-before="a"/>
       <one-block url-before="b"/><one-playtime url-after="c"/></config-urls></c>)",
     -1},
};

TEST_F(ServerConfigTest, ParseResults) {
  for (const CodeCase& c : kCodeCases) {
    SCOPED_TRACE(c.what);
    ServerConfig config;
    // A null text writes nothing and yields a path at which no file exists.
    std::string file = c.file != nullptr ? write("code.xml", c.file) : path("missing.xml");
    EXPECT_EQ(parse(config, file), c.result);
    // For the case without a file there is nothing to delete; remove() then just returns false.
    std::filesystem::remove(file);
  }
  ServerConfig config;
  EXPECT_EQ(parse(config, dir_), -1);  // a directory is not a file
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
  // regression would show as a test that hangs rather than one that fails. Mode 0600 lets the
  // owner read it, so the -1 is not a matter of permissions.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(parse(config, path("fifo")), -1);  // nor a FIFO, which must not block the start
}

// A result of -1 does not mean that the object is untouched. The missing one-block breaks the
// rule, yet the one-playtime next to it and the translation-script after config-urls are still
// stored. A caller that gets -1 may therefore hold a partly filled configuration.
TEST_F(ServerConfigTest, AFailedUrlRuleStillReadsTheWholeFile) {
  ServerConfig config;
  ASSERT_EQ(parse(config, write("c.xml", R"(<c server-name="s">
      <config-urls refresh-interval="5"><all-blocks url-before="a" url-after="b"/>
        <one-playtime url-before="p"/></config-urls>
      <translation-script function="f"/></c>)")),
            -1);
  EXPECT_EQ(settingsOf(config), withChanges(kDefaults, {{"server-name", "s"},
                                                        {"refresh-interval", "5"},
                                                        {"refresh-interval-ms", "5000"},
                                                        {"all-blocks-before", "a"},
                                                        {"all-blocks-after", "b"},
                                                        {"one-playtime-before", "p"},
                                                        {"translation-script", "true"},
                                                        {"translation-function", "f"}}));
}

TEST_F(ServerConfigTest, AMasterConfigGivesWhatTheFileLeavesOut) {
  write("master.xml", kFullFile);
  ServerConfig config;
  // A relative name is found beside the including file, whatever the working directory.
  ASSERT_EQ(parse(config, write("c.xml", R"(<c master-config="master.xml" server-id="9"/>)")), 0);
  // The including file has the last word: its server-id 9 replaces the master's 7, and everything
  // else comes from the master.
  EXPECT_EQ(settingsOf(config), withChanges(kFullSettings, {{"server-id", "9"}}));

  // What the file sets overrides; an element's attributes that are not presence-tested, and an
  // interface's defaults, start afresh rather than from the master's values.
  ServerConfig overridden;
  // Names the master by its absolute path this time, which must work as well as the relative name
  // above.
  ASSERT_EQ(parse(overridden, write("d.xml", "<c master-config=\"" + path("master.xml") +
                                                 R"(" server-name="mine">
      <coord-client-interface ip-address="127.0.0.8"/>
      <event-data max-size="77"/><atvef/></c>)")),
            0);
  // The coord-client element gives only an address, so the port returns to the default 5150, not
  // the master's 6150. The event-data element has no dirpath, which clears the master's directory,
  // while the header "EH" and footer "EF" survive because those child elements are absent. The
  // empty atvef element clears its directory in the same way.
  EXPECT_EQ(settingsOf(overridden), withChanges(kFullSettings, {{"server-name", "mine"},
                                                                {"coord-client", "127.0.0.8:5150"},
                                                                {"event-data-dir", ""},
                                                                {"max-log-size", "77"},
                                                                {"atvef-content-dir", ""}}));
}

// The master's failure does not spread: the including file still returns 0 and its own settings
// are in force, whether the master is missing, malformed or breaks the URL rule.
TEST_F(ServerConfigTest, AFailingMasterConfigIsIgnored) {
  const std::pair<const char*, const char*> kMasters[] = {
      {"no such file", nullptr},
      {"malformed", "<c server-name=\"bad\">"},
      {"a failed URL rule", "<c server-name=\"m\"><config-urls/></c>"},
  };
  for (const auto& [what, master] : kMasters) {
    SCOPED_TRACE(what);
    // Clears the master of the previous pass, so that the case without a file really finds none,
    // wherever it stands in the list.
    std::filesystem::remove(path("m.xml"));
    if (master != nullptr) write("m.xml", master);
    ServerConfig config;
    EXPECT_EQ(parse(config, write("c.xml", R"(<c master-config="m.xml" server-id="3"/>)")), 0);
    EXPECT_EQ(config.getServerId(), 3);
  }
}

TEST_F(ServerConfigTest, IncludeCyclesEndWithTheIncludingFileDeciding) {
  // The files to write, the settings expected after parsing the first one, and the name of the
  // include that must be skipped, spelled as in its master-config attribute.
  struct Cycle {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // the first is parsed
    const char* serverName;
    int32_t serverId;
    const char* skipped;
  };
  // In the second case a.xml reads b.xml, whose include of "./a.xml" is skipped although it is
  // spelled differently from the path first opened, so comparing the path texts would not be
  // enough. The rest of b.xml still counts: it supplies server-id 2, and a.xml then overrides its
  // server name with "a".
  const Cycle kCycles[] = {
      {"a file including itself",
       {{"a.xml", R"(<c master-config="a.xml" server-name="a"/>)"}},
       "a",
       0,
       "a.xml"},
      {"A includes B includes A",
       {{"a.xml", R"(<c master-config="b.xml" server-name="a"/>)"},
        {"b.xml", R"(<c master-config="./a.xml" server-name="b" server-id="2"/>)"}},
       "a",
       2,
       "./a.xml"},
  };
  for (const Cycle& c : kCycles) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, text] : c.files) write(name, text);
    ServerConfig config;
    EXPECT_EQ(parse(config, path(c.files.front().first)), 0);
    EXPECT_EQ(str(config.getServerName()), c.serverName);
    EXPECT_EQ(config.getServerId(), c.serverId);
    // Exactly one line shows that the cycle is cut at the first repeat. The trace of the first
    // case is still present during the second, but "<dir>/a.xml" and "<dir>/./a.xml" do not match
    // each other's lines.
    EXPECT_EQ(traceLinesWith(path(c.skipped) + " skipped: it is already being read").size(), 1u);
  }
}

TEST_F(ServerConfigTest, IncludesNestAtMostTheDepthLimit) {
  // Tries the longest chain that is still read in full and the one that is a single include
  // longer. A chain of depth n has n includes and n + 1 files.
  for (int depth : {ServerConfig::kMaxIncludeDepth, ServerConfig::kMaxIncludeDepth + 1}) {
    SCOPED_TRACE(depth);
    // f0 includes f1 ... includes f<depth>, which alone sets the server id.
    for (int i = 0; i < depth; ++i) {
      // The second pass also rewrites the file that ended the first chain, so it now includes one
      // more file and no longer sets the server id.
      write("f" + std::to_string(i) + ".xml",
            "<c master-config=\"f" + std::to_string(i + 1) + ".xml\"/>");
    }
    write("f" + std::to_string(depth) + ".xml", "<c server-id=\"5\"/>");
    ServerConfig config;
    EXPECT_EQ(parse(config, path("f0.xml")), 0);
    // In the chain that is too long only the last file is skipped. Its id 5 is then never read,
    // the id stays at the default 0, and the parse still returns 0.
    bool deepestRead = depth <= ServerConfig::kMaxIncludeDepth;
    EXPECT_EQ(config.getServerId(), deepestRead ? 5 : 0);
    EXPECT_EQ(traceLinesWith("f" + std::to_string(depth) + ".xml skipped: more than").size(),
              deepestRead ? 0u : 1u);
  }
}

TEST_F(ServerConfigTest, TheRegistryValueNamesTheFile) {
  // Nothing set: no configuration.
  EXPECT_EQ(str(ServerConfig::readRegistryPath()), "");
  ServerConfig config;
  // With no path to open, load() gives the same -1 as a missing file.
  EXPECT_EQ(config.load(), -1);

  // The environment stands in until the host sets the value, which then wins.
  ::setenv(platform::Registry::kServerConfigVariable, "/from/environment.xml", 1);
  EXPECT_EQ(str(ServerConfig::readRegistryPath()), "/from/environment.xml");
  EXPECT_TRUE(platform::Registry::setServerConfigPath("/from/host.xml"));
  EXPECT_EQ(str(ServerConfig::readRegistryPath()), "/from/host.xml");

  // The value must fit the query's 259-byte buffer with its NUL.
  std::string longest(platform::Registry::kValueBufferSize - 1, 'x');
  // The longest value that fits: the buffer size less one character, which leaves room for the
  // NUL. One more "x" must be refused.
  EXPECT_TRUE(platform::Registry::setServerConfigPath(longest));
  EXPECT_EQ(str(ServerConfig::readRegistryPath()), longest);
  EXPECT_FALSE(platform::Registry::setServerConfigPath(longest + "x"));
  // After the refusal neither the earlier value nor the environment variable, which is still set,
  // is returned. A host value that is too long reads as empty and does not count as absent.
  EXPECT_EQ(str(ServerConfig::readRegistryPath()), "");
  ::setenv(platform::Registry::kServerConfigVariable, (longest + "x").c_str(), 1);
  EXPECT_TRUE(platform::Registry::setServerConfigPath(""));  // deleted: the environment answers
  // The environment variable is bound by the same limit: it is one character too long, so it reads
  // as empty rather than cut short.
  EXPECT_EQ(str(ServerConfig::readRegistryPath()), "");

  EXPECT_TRUE(platform::Registry::setServerConfigPath(write("c.xml", "<c><d></c>")));
  // load() hands on the parser's own code, so a malformed file can be told from a missing one.
  EXPECT_EQ(config.load(), -2);
}

// A failed load is not remembered: each getInstance() call tries again until one succeeds, and
// from then on the same object is returned until release().
TEST_F(ServerConfigTest, TheInstanceIsRetriedUntilItLoadsAndReleaseClearsIt) {
  EXPECT_EQ(ServerConfig::getInstance(), nullptr);  // no value
  platform::Registry::setServerConfigPath(path("c.xml"));
  EXPECT_EQ(ServerConfig::getInstance(), nullptr);  // no file
  // The server id here is readable, but the empty config-urls breaks the URL rule. A configuration
  // that was only partly accepted must not become the instance.
  write("c.xml", "<c server-id=\"1\"><config-urls/></c>");
  EXPECT_EQ(ServerConfig::getInstance(), nullptr);  // the URL rule fails

  write("c.xml", "<c server-id=\"1\"/>");
  ServerConfig* first = ServerConfig::getInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getServerId(), 1);
  EXPECT_EQ(ServerConfig::getInstance(), first);

  write("c.xml", "<c server-id=\"2\"/>");
  EXPECT_EQ(ServerConfig::getInstance()->getServerId(), 1);  // no reload
  // The pointer in first is not used after this. The next call loads the changed file into a new
  // instance, which shows as id 2.
  ServerConfig::release();
  ASSERT_NE(ServerConfig::getInstance(), nullptr);
  EXPECT_EQ(ServerConfig::getInstance()->getServerId(), 2);
}

TEST_F(ServerConfigTest, SecretsNeverReachTheTrace) {
  // Loads that trace: a URL rule failure, an include cycle, a malformed file, a missing master.
  const std::string kFiles[] = {
      "<c><config-urls/>" + kSecretElements + "</c>",
      "<c master-config=\"t.xml\">" + kSecretElements + "</c>",
      "<c>" + kSecretElements,
      "<c master-config=\"missing.xml\">" + kSecretElements + "</c>",
      kFullFile,
  };
  // Every text goes into t.xml, the very name that the second one gives as its master, and this is
  // what makes it include itself.
  for (const std::string& text : kFiles) {
    platform::Registry::setServerConfigPath(write("t.xml", text));
    // The result is ignored because some of these loads are meant to fail. The release() that
    // follows is needed after the ones that succeed, or the next call would return the cached
    // instance and never read the new text.
    ServerConfig::getInstance();
    ServerConfig::release();
  }
  std::vector<std::string> lines = trace_.traceLines();
  // Guards against an empty pass: with no trace lines the loop below would check nothing and the
  // test would succeed.
  EXPECT_GE(lines.size(), 4u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(kPassPhrase), std::string::npos) << line;
    EXPECT_EQ(line.find(kSmtpPassword), std::string::npos) << line;
  }
}

TEST_F(ServerConfigTest, TheLoopbackExampleRunsAsIs) {
  // Climbs from tests/server/ServerConfigTest.cpp through server and tests to the project root. If
  // the compiler was given a relative path, the test has to run from the directory in which that
  // path is valid.
  std::filesystem::path root =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  ServerConfig config;
  ASSERT_EQ(parse(config, (root / "examples/loopback/server.xml").string()), 0);

  const InetAddr* listeners[] = {&config.getCoordClientInterface(), &config.getOVDSSInterface(),
                                 &config.getPassiveServerInterface(),
                                 &config.getManagementInterface(),
                                 &config.getCommunicationInterface()};
  std::set<uint16_t> ports;
  for (const InetAddr* listener : listeners) {
    EXPECT_TRUE(listener->resolved());
    EXPECT_EQ(str(listener->toString()), "127.0.0.1");
    ports.insert(listener->getPort());
  }
  EXPECT_EQ(ports.size(), std::size(listeners));
  EXPECT_EQ(address(config.getRedirectAddress()), address(config.getCommunicationInterface()));

  for (const HVNString* dir :
       {&config.getTempLogDir(), &config.getEventDataDir(), &config.getOtfContentDir(),
        &config.getErrorLogDir(), &config.getAtvefContentDir()}) {
    // rfind() with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest of the string.
    EXPECT_EQ(str(*dir).rfind("run/", 0), 0u) << str(*dir);
    // The parser adds the slash to the other four directories, but the ATVEF directory is stored
    // as written, so the example file itself has to end that one in a slash.
    EXPECT_EQ(str(*dir).back(), '/') << str(*dir);
  }
  EXPECT_EQ(str(config.getSslCertificate()), "run/tls/server.crt");
  EXPECT_EQ(str(config.getSslPrivateKey()), "run/tls/server.key");
  EXPECT_EQ(str(config.getSslCertAuthFile()), "run/tls/ca.crt");
  EXPECT_NE(str(config.getSslKeyPassPhrase()), "");
  EXPECT_EQ(str(config.getAllBlocksUrlBefore()).rfind("http://127.0.0.1:8090/", 0), 0u);
  EXPECT_EQ(str(config.getOneBlockUrlBefore()).rfind("http://127.0.0.1:8090/", 0), 0u);
  EXPECT_EQ(str(config.getOnePlaytimeUrlBefore()).rfind("http://127.0.0.1:8090/", 0), 0u);
  EXPECT_GT(config.getRefreshInterval(), 0);
  EXPECT_NE(str(config.getEventDataHeader()), "");
  EXPECT_NE(str(config.getErrorLogHeader()), "");
  EXPECT_NE(str(config.getOtfContentHeader()), "");
}

}  // namespace
