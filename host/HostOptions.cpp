// HostOptions: the command line, and the defaults from the descriptor limit.
#include "host/HostOptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/MailRelay.h"

namespace {

void printUsage(FILE* out) {
  std::fputs(
      "Usage: vessikd [options]\n"
      "Serves HTTP and hands every request to the Vessik server module.\n"
      "\n"
      "  --listen ADDR:PORT         address to serve HTTP on (default 127.0.0.1:8080; port 0\n"
      "                             picks a free one, printed at start)\n"
      "  --config FILE              server configuration (default: $HALVERN_SERVER_CONFIG)\n"
      "  --module PATH              server module (default: libvessik.so beside vessikd)\n"
      "  --trace-dir DIR            where vessik.log and VessikCrashes.txt go (default: the\n"
      "                             working directory)\n"
      "  --console-allow ADDR[,ADDR]\n"
      "                             clients allowed to post console (.tdi) commands; others get\n"
      "                             403 (default 127.0.0.1,::1)\n"
      "  --smtp-relay HOST:PORT     SMTP relay that mail goes to (default 127.0.0.1:25)\n"
      "  --max-connections N        open HTTP connections at most (default: half of what the\n"
      "                             descriptor limit leaves after a reserve of 256)\n"
      "  --max-per-address N        open HTTP connections per client address (default: a tenth\n"
      "                             of --max-connections; 0: no limit)\n"
      "  --idle-timeout SECONDS     close a connection that sends or takes nothing this long,\n"
      "                             an unfinished request too (default 30)\n"
      "  --io-threads N             threads that serve the HTTP connections (default: one per\n"
      "                             processor, at most 16)\n"
      "  --module-threads N         requests the server module serves at once (default 256);\n"
      "                             a login holds its thread while it waits for its event\n"
      "  --help                     this text\n"
      "\n"
      "The soft descriptor limit is raised to the hard one at start.\n"
      "SIGINT or SIGTERM stops accepting, waits for requests in flight, then unloads the server.\n",
      out);
}

// Takes the whole text or nothing: an empty text stops at end == text, "80x" at the leftover "x",
// and a number above UINT_MAX at the range test. On failure value keeps what it had.
bool parseUnsigned(const char* text, unsigned& value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || parsed > UINT_MAX) return false;
  value = static_cast<unsigned>(parsed);
  return true;
}

// Splits at the last colon and takes only a dotted IPv4 address before it, so "localhost:8080" and
// ":8080" both fail in inet_pton. Port 0 passes and asks for a free port. The options are written
// before the address is checked, so after false they hold the bad value and the caller has to drop
// them.
bool parseListen(const std::string& text, HostOptions& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  unsigned port = 0;
  if (!parseUnsigned(text.c_str() + colon + 1, port) || port > 65535) return false;
  in_addr probe{};
  options.listenAddress = text.substr(0, colon);
  options.port = static_cast<uint16_t>(port);
  return inet_pton(AF_INET, options.listenAddress.c_str(), &probe) == 1;
}

// Empty items are skipped: "a,,b," gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma, find returns npos; min turns that into the end of the text, so
    // start becomes size + 1 and the loop ends. Adding 1 to npos itself would wrap start to 0 and
    // begin again.
    const size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

// Addresses in the form inet_ntop writes them, so "::1" and "0:0::1" compare equal.
std::optional<std::string> canonicalAddress(const std::string& text) {
  // Sized for the longest IPv6 text, so it holds IPv4 too. The returned string is a copy, so it
  // outlives this buffer.
  char buffer[INET6_ADDRSTRLEN];
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, buffer, sizeof(buffer));
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return inet_ntop(AF_INET6, &v6, buffer, sizeof(buffer));
  }
  return std::nullopt;
}

}  // namespace

// Reads flag and value in pairs; a repeated flag overrides the earlier one. The first bad flag or
// value is reported on stderr and gives nullopt, so half-filled options never reach the caller.
std::optional<HostOptions> parseHostOptions(int argc, char** argv) {
  HostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Tested before the check for a value because this flag takes none. It ends the process with
    // status 0.
    if (flag == "--help") {
      printUsage(stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vessikd: %s needs a value (see --help)\n", flag.c_str());
      return std::nullopt;
    }
    const std::string value = argv[++i];
    bool ok = true;
    if (flag == "--listen") {
      ok = parseListen(value, options);
    } else if (flag == "--config") {
      options.configFile = value;
    } else if (flag == "--module") {
      options.modulePath = value;
    } else if (flag == "--trace-dir") {
      options.traceDirectory = value;
    } else if (flag == "--console-allow") {
      // The given list replaces the default addresses instead of adding to them.
      options.consoleAllow.clear();
      for (const std::string& item : splitList(value)) {
        const auto address = canonicalAddress(item);
        // One bad address fails the whole flag, even when good ones follow it.
        ok = ok && address.has_value();
        if (address) options.consoleAllow.push_back(*address);
      }
    } else if (flag == "--smtp-relay") {
      ok = platform::isMailRelay(value);
      options.smtpRelay = value;
    } else if (flag == "--max-connections") {
      unsigned count = 0;
      ok = parseUnsigned(value.c_str(), count) && count > 0;
      options.maxConnections = count;
    } else if (flag == "--max-per-address") {
      unsigned count = 0;
      ok = parseUnsigned(value.c_str(), count);
      // Zero is stored as a given value, so applyDescriptorDefaults leaves it alone and it keeps
      // its meaning of no limit.
      options.maxPerAddress = count;
    } else if (flag == "--idle-timeout") {
      ok = parseUnsigned(value.c_str(), options.idleTimeoutSeconds) &&
           options.idleTimeoutSeconds > 0;
    } else if (flag == "--io-threads") {
      // Zero is refused here because applyDescriptorDefaults reads it as "not given".
      ok = parseUnsigned(value.c_str(), options.ioThreads) && options.ioThreads > 0;
    } else if (flag == "--module-threads") {
      ok = parseUnsigned(value.c_str(), options.moduleThreads) && options.moduleThreads > 0;
    } else {
      std::fprintf(stderr, "vessikd: unknown flag %s (see --help)\n", flag.c_str());
      return std::nullopt;
    }
    if (!ok) {
      std::fprintf(stderr, "vessikd: bad value for %s: %s\n", flag.c_str(), value.c_str());
      return std::nullopt;
    }
  }
  return options;
}

// Fills in only what the command line left open. With the reserve of 256 from the usage text, a
// limit of 1024 leaves 768 usable, which gives 384 connections and 38 per address.
void applyDescriptorDefaults(HostOptions& options, rlim_t descriptors) {
  // At or below twice the reserve, half the limit is used instead, so the unsigned subtraction
  // can't wrap. Both branches meet there: 512 gives 256 either way.
  const rlim_t usable =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  // The clamp keeps a tiny limit at one connection or more, and an unlimited one within unsigned.
  const unsigned connections = static_cast<unsigned>(std::clamp<rlim_t>(usable / 2, 1, UINT_MAX));
  if (!options.maxConnections) options.maxConnections = connections;
  // Below 10 connections the division gives 0, which would mean no limit; max makes it 1.
  if (!options.maxPerAddress) options.maxPerAddress = std::max(1u, *options.maxConnections / 10);
  if (options.ioThreads == 0) {
    // hardware_concurrency may return 0 when the count is unknown; the clamp then gives one
    // thread.
    options.ioThreads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  }
  // Applies to a given thread count too: 8 threads with 4 connections become 4.
  options.ioThreads = std::min(options.ioThreads, *options.maxConnections);
}

// Returns the soft limit in force afterwards and puts the earlier one in before. If the limit
// can't be read, both are 1024; if it can't be raised, both are the old soft limit.
rlim_t raiseDescriptorLimit(rlim_t& before) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return before = 1024;
  before = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return before;
  }
  return limit.rlim_cur;
}
