// HostOptions: the connection limits that the descriptor limit gives, and the flags over them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/HostOptions.h"

namespace {

HostOptions parsed(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "vessikd");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  const std::optional<HostOptions> options =
      parseHostOptions(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(options.has_value());
  return options.value_or(HostOptions{});
}

TEST(HostOptionsTest, TheConnectionLimitsFollowTheDescriptorLimit) {
  struct Case {
    rlim_t descriptors;
    unsigned connections;
    unsigned perAddress;
  };
  const Case cases[] = {
      {20000, 9872, 987},  // this machine's hard limit
      {1024, 384, 38},     // an ordinary shell's soft limit
      {300, 75, 7},        // too few for the reserve: half of them
      {8, 2, 1},           // a share is never 0, which would mean no limit
  };
  for (const Case& c : cases) {
    HostOptions options = parsed({});
    applyDescriptorDefaults(options, c.descriptors);
    EXPECT_EQ(options.maxConnections, c.connections) << c.descriptors;
    EXPECT_EQ(options.maxPerAddress, c.perAddress) << c.descriptors;
    EXPECT_GE(options.ioThreads, 1u);
    EXPECT_LE(options.ioThreads, std::min(16u, c.connections)) << c.descriptors;
  }
}

TEST(HostOptionsTest, FlagsOverTheDefaultsAreKept) {
  HostOptions options =
      parsed({"--max-connections", "5000", "--max-per-address", "0", "--io-threads", "3",
              "--module-threads", "12", "--idle-timeout", "7"});
  applyDescriptorDefaults(options, 1024);
  EXPECT_EQ(options.maxConnections, 5000u);
  EXPECT_EQ(options.maxPerAddress, 0u);  // no limit
  EXPECT_EQ(options.ioThreads, 3u);
  EXPECT_EQ(options.moduleThreads, 12u);
  EXPECT_EQ(options.idleTimeoutSeconds, 7u);
  // A share of what the flag set when only the connections are given.
  options = parsed({"--max-connections", "50"});
  applyDescriptorDefaults(options, 20000);
  EXPECT_EQ(options.maxPerAddress, 5u);
}

TEST(HostOptionsTest, BadValuesAreRefused) {
  for (const char* flag :
       {"--max-connections", "--io-threads", "--module-threads", "--idle-timeout"}) {
    for (const char* value : {"0", "-1", "x", ""}) {
      std::string arguments[] = {"vessikd", flag, value};
      char* argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data()};
      EXPECT_FALSE(parseHostOptions(3, argv).has_value()) << flag << " " << value;
    }
  }
}

}  // namespace
