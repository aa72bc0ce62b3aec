// HostOptions: vessikd's flags, and the connection limits that the descriptor limit gives.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Descriptors kept back from the HTTP connections for the server's own files, logs and links.
inline constexpr unsigned kReservedDescriptors = 256;

struct HostOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t port = 8080;
  std::string configFile;
  std::string modulePath;
  std::string traceDirectory;
  std::string smtpRelay = "127.0.0.1:25";
  std::vector<std::string> consoleAllow = {"127.0.0.1", "::1"};
  // Unset: from the descriptor limit (applyDescriptorDefaults).
  std::optional<unsigned> maxConnections;
  std::optional<unsigned> maxPerAddress;  // 0: no limit
  unsigned idleTimeoutSeconds = 30;
  unsigned ioThreads = 0;  // 0: one per processor, at most 16
  unsigned moduleThreads = 256;
};

// The options of the command line; --help prints the usage and exits. Nothing (after a line on
// standard error) when a flag is unknown or its value bad.
std::optional<HostOptions> parseHostOptions(int argc, char** argv);

// What the descriptor limit allows where no flag said otherwise: half of what the reserve leaves
// goes to HTTP connections, the other half stays for the TCP viewers, and one client address may
// hold a tenth of the connections, so that it takes at most its share from everyone else. The
// I/O threads are never more than the connections, each of which serves its part.
void applyDescriptorDefaults(HostOptions& options, rlim_t descriptors);

// Raises the soft descriptor limit to the hard one, so that an ordinary shell's 1,024 does not
// cap the viewers; the limit in force afterwards, and in `before` the one there was.
rlim_t raiseDescriptorLimit(rlim_t& before);
