// vessikd: an HTTP server that loads the server module and calls its filter and extension.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/ModuleCalls.h"
#include "platform/MailRelay.h"
#include "platform/isapi.h"
#include "runtime/LogRateLimit.h"
#include "runtime/Trace.h"

namespace {

// What the module sees of a posted body: the rest is counted and drained, so the connection
// stays usable for the next request.
constexpr size_t kReadAheadLimit = 49152;

// Descriptors kept back from the HTTP connections for the server's own files, logs and links.
constexpr unsigned kReservedDescriptors = 256;

struct Options {
  std::string listenAddress = "127.0.0.1";
  uint16_t port = 8080;
  std::string configFile;
  std::string modulePath;
  std::string traceDirectory;
  std::string smtpRelay = "127.0.0.1:25";
  std::vector<std::string> consoleAllow = {"127.0.0.1", "::1"};
  // Unset: derived from the descriptor limit (connectionDefaults).
  std::optional<unsigned> maxConnections;
  std::optional<unsigned> maxPerAddress;  // 0: no limit
  unsigned idleTimeoutSeconds = 30;
  unsigned ioThreads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  unsigned moduleThreads = 256;
};

// What the descriptor limit allows: half of what is left after the reserve goes to HTTP
// connections, the other half stays for the TCP viewers; one client address may hold a tenth of
// the connections, so that it takes at most its share from everyone else.
void connectionDefaults(Options& options, rlim_t descriptors) {
  const rlim_t usable = descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                               : descriptors / 2;
  const unsigned connections =
      static_cast<unsigned>(std::clamp<rlim_t>(usable / 2, 1, UINT_MAX));
  if (!options.maxConnections) options.maxConnections = connections;
  if (!options.maxPerAddress) options.maxPerAddress = std::max(1u, *options.maxConnections / 10);
  // Each I/O thread takes its part of the connections.
  options.ioThreads = std::min(options.ioThreads, *options.maxConnections);
}

// The soft limit raised to the hard one, so that an ordinary shell's 1,024 does not cap the
// viewers; the limit in force afterwards.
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
      "  --max-connections N        open HTTP connections at most (default: half of the\n"
      "                             descriptor limit, less a reserve of 256)\n"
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

bool parseUnsigned(const char* text, unsigned& value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || parsed > UINT_MAX) return false;
  value = static_cast<unsigned>(parsed);
  return true;
}

bool parseListen(const std::string& text, Options& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  unsigned port = 0;
  if (!parseUnsigned(text.c_str() + colon + 1, port) || port > 65535) return false;
  in_addr probe{};
  options.listenAddress = text.substr(0, colon);
  options.port = static_cast<uint16_t>(port);
  return inet_pton(AF_INET, options.listenAddress.c_str(), &probe) == 1;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

// Addresses in the form inet_ntop writes them, so "::1" and "0:0::1" compare equal.
std::optional<std::string> canonicalAddress(const std::string& text) {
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

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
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
      options.consoleAllow.clear();
      for (const std::string& item : splitList(value)) {
        const auto address = canonicalAddress(item);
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
      options.maxPerAddress = count;
    } else if (flag == "--idle-timeout") {
      ok = parseUnsigned(value.c_str(), options.idleTimeoutSeconds) &&
           options.idleTimeoutSeconds > 0;
    } else if (flag == "--io-threads") {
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

std::string besideExecutable(const char* name) {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return name;
  std::string path(buffer, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + name;
}

// The module's entry points.
struct Module {
  PFN_GetFilterVersion getFilterVersion = nullptr;
  PFN_TerminateFilter terminateFilter = nullptr;
  PFN_GetExtensionVersion getExtensionVersion = nullptr;
  PFN_HttpExtensionProc httpExtensionProc = nullptr;
  PFN_TerminateExtension terminateExtension = nullptr;

  // Kept loaded until exit: its threads and atexit work may outlive any unload point.
  bool load(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "vessikd: cannot load %s: %s\n", path.c_str(), dlerror());
      return false;
    }
    return find(handle, "GetFilterVersion", getFilterVersion) &&
           find(handle, "TerminateFilter", terminateFilter) &&
           find(handle, "GetExtensionVersion", getExtensionVersion) &&
           find(handle, "HttpExtensionProc", httpExtensionProc) &&
           find(handle, "TerminateExtension", terminateExtension);
  }

 private:
  template <typename Function>
  static bool find(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) std::fprintf(stderr, "vessikd: the module lacks %s\n", name);
    return function != nullptr;
  }
};

class Host;

// One request, from its first line to its response. While the module works on it, its
// connection is suspended, so that it holds no I/O thread; the module's thread resumes it with
// the answer, which the I/O thread then sends.
struct Request final : ModuleCalls::Call {
  Host* host = nullptr;
  MHD_Connection* connection = nullptr;
  std::string rawUri;
  bool started = false;
  bool forbidden = false;
  bool suspended = false;  // I/O thread only: counted in the host's suspended connections
  std::vector<unsigned char> readAhead;
  uint64_t totalBytes = 0;
  std::string path;
  std::string method;
  std::string contentType;
  // The module's thread writes what follows, then sets answered, then resumes the connection.
  std::atomic<bool> answered{false};
  bool refused = false;
  bool headerSent = false;
  std::string status;
  std::string header;
  std::string body;

  void run() override;
  void refuse() override;
};

BOOL serverSupportFunction(HCONN conn, DWORD request, void* buffer, DWORD*, DWORD*) {
  if (request != HSE_REQ_SEND_RESPONSE_HEADER_EX || buffer == nullptr) return FALSE;
  auto* r = static_cast<Request*>(conn);
  const auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
  if (r->headerSent) return FALSE;
  r->status.assign(info->pszStatus != nullptr ? info->pszStatus : "", info->cchStatus);
  r->header.assign(info->pszHeader != nullptr ? info->pszHeader : "", info->cchHeader);
  r->headerSent = true;
  return TRUE;
}

BOOL writeClient(HCONN conn, const void* buffer, DWORD* bytes, DWORD) {
  auto* r = static_cast<Request*>(conn);
  if (!r->headerSent || bytes == nullptr) return FALSE;
  r->body.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

bool endsWithNoCase(const char* text, const char* suffix) {
  const size_t length = std::strlen(text);
  const size_t suffixLength = std::strlen(suffix);
  return length >= suffixLength && strcasecmp(text + length - suffixLength, suffix) == 0;
}

// libmicrohttpd on a fixed pool of I/O threads (epoll), which read requests and write answers
// and never wait: a request that is not complete costs its connection and no thread, and goes
// with the connection's idle time-out. Complete requests go to the module on ModuleCalls.
class Host {
 public:
  Host(const Options& options, const Module& module)
      : options_(options), module_(module), calls_(options.moduleThreads) {}

  bool start() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    inet_pton(AF_INET, options_.listenAddress.c_str(), &address.sin_addr);
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr,
        nullptr, &Host::onRequest, this,
        // First, so that every message of the start-up goes there too.
        MHD_OPTION_EXTERNAL_LOGGER, &Host::onLibraryMessage, this, MHD_OPTION_SOCK_ADDR, &address,
        MHD_OPTION_URI_LOG_CALLBACK, &Host::onUri, this, MHD_OPTION_NOTIFY_COMPLETED,
        &Host::onCompleted, this, MHD_OPTION_THREAD_POOL_SIZE, options_.ioThreads, MHD_OPTION_CONNECTION_LIMIT,
        *options_.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, *options_.maxPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, options_.idleTimeoutSeconds, MHD_OPTION_END);
    if (daemon_ == nullptr) return false;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : options_.port;
    return true;
  }

  uint16_t port() const { return port_; }

  // Stops taking connections and requests, refuses the requests that wait for a module thread,
  // waits for the module calls in flight and for their answers to be handed to their
  // connections, then closes every connection. The module is unloaded only after this, so no
  // request meets it half gone.
  void stop() {
    const MHD_socket listener = MHD_quiesce_daemon(daemon_);
    if (listener != MHD_INVALID_SOCKET) close(listener);
    stopping_ = true;
    calls_.stop();
    // libmicrohttpd must not be stopped while a connection is suspended.
    for (int count = suspended_; count != 0; count = suspended_) suspended_.wait(count);
    MHD_stop_daemon(daemon_);
  }

  // Module thread: the request through the module's extension.
  void callModule(Request& r) {
    const size_t question = r.rawUri.find('?');
    const std::string query = question == std::string::npos ? "" : r.rawUri.substr(question + 1);
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof(ecb);
    ecb.dwVersion = 0x40000;
    ecb.ConnID = &r;
    ecb.lpszMethod = r.method.c_str();
    ecb.lpszQueryString = query.c_str();
    ecb.lpszPathInfo = r.path.c_str();
    ecb.lpszContentType = r.contentType.c_str();
    ecb.cbTotalBytes = static_cast<DWORD>(std::min<uint64_t>(r.totalBytes, UINT32_MAX));
    ecb.cbAvailable = static_cast<DWORD>(r.readAhead.size());
    ecb.lpbData = r.readAhead.data();
    ecb.ServerSupportFunction = &serverSupportFunction;
    ecb.WriteClient = &writeClient;
    module_.httpExtensionProc(&ecb);
  }

 private:
  static void* onUri(void*, const char* uri, MHD_Connection*) {
    auto* r = new Request;
    r->rawUri = uri != nullptr ? uri : "";
    return r;
  }

  static void onCompleted(void* self, MHD_Connection*, void** context,
                          MHD_RequestTerminationCode) {
    auto* r = static_cast<Request*>(*context);
    // A connection that went while its answer was on its way is never handed to onRequest again.
    static_cast<Host*>(self)->endSuspension(*r);
    delete r;
    *context = nullptr;
  }

  // libmicrohttpd's own lines (refused and broken connections, mostly caused by clients) go to
  // the trace file, under a rate limit so that a flood of them cannot fill the disk.
  static void onLibraryMessage(void* self, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    traceLogLimited(static_cast<Host*>(self)->libraryLines_,
                    "libmicrohttpd: " + std::string(text, length), 1);
  }

  static MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char*, const char* upload,
                              size_t* uploadSize, void** context) {
    auto* host = static_cast<Host*>(self);
    auto* r = static_cast<Request*>(*context);
    if (!r->started) {
      r->started = true;
      // Decided before the body is read, and the module never hears of the request.
      r->forbidden = endsWithNoCase(url, ".tdi") && !host->consoleAllowed(connection);
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      const size_t room = kReadAheadLimit - std::min(kReadAheadLimit, r->readAhead.size());
      const size_t kept = r->forbidden ? 0 : std::min(room, *uploadSize);
      r->readAhead.insert(r->readAhead.end(), upload, upload + kept);
      r->totalBytes += *uploadSize;
      *uploadSize = 0;
      return MHD_YES;
    }
    if (r->suspended) return host->answer(connection, *r);
    if (r->forbidden) {
      return plainResponse(connection, MHD_HTTP_FORBIDDEN,
                           "Forbidden: console commands are not accepted from this address\n");
    }
    return host->handOver(connection, url, method, *r);
  }

  // I/O thread: the request to the module. A page request without form fields (no query
  // string, no body) never reaches an event, whose answer could keep it waiting: the module
  // serves it from its page cache or a page file, so it is called here. Every other request
  // goes to a module thread, its connection suspended meanwhile.
  MHD_Result handOver(MHD_Connection* connection, const char* url, const char* method,
                      Request& r) {
    // Counted before stopping_ is read, as stop sets stopping_ before it reads the count: one
    // of the two sees the other.
    ++suspended_;
    r.suspended = true;
    if (stopping_) {
      endSuspension(r);
      return plainResponse(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                           "Error: the server is stopping\n");
    }
    r.host = this;
    r.connection = connection;
    r.path = url;
    r.method = method;
    const char* contentType =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    r.contentType = contentType != nullptr ? contentType : "";
    if (r.totalBytes == 0 && r.rawUri.find('?') == std::string::npos &&
        endsWithNoCase(url, ".hvn")) {
      callModule(r);
      r.answered.store(true, std::memory_order_release);
      return answer(connection, r);
    }
    MHD_suspend_connection(connection);
    calls_.submit(&r);
    return MHD_YES;
  }

  // I/O thread, once the module's thread has resumed the connection: its answer goes out.
  MHD_Result answer(MHD_Connection* connection, Request& r) {
    endSuspension(r);
    if (!r.answered.load(std::memory_order_acquire) || r.refused) {
      return plainResponse(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                           "Error: the server is stopping\n");
    }
    if (!r.headerSent) {
      return plainResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                           "Error: the server sent no answer\n");
    }
    return moduleResponse(connection, r);
  }

  void endSuspension(Request& r) {
    if (!r.suspended) return;
    r.suspended = false;
    if (--suspended_ == 0) suspended_.notify_all();
  }

  bool consoleAllowed(MHD_Connection* connection) const {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return false;
    char buffer[INET6_ADDRSTRLEN] = "";
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buffer,
                sizeof(buffer));
    } else if (address->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buffer,
                sizeof(buffer));
    }
    return std::find(options_.consoleAllow.begin(), options_.consoleAllow.end(),
                     std::string(buffer)) != options_.consoleAllow.end();
  }

  // The module's status line and header text as a response. The length is always the body's
  // own (libmicrohttpd writes it), whatever the header text says; an empty value is left out.
  static MHD_Result moduleResponse(MHD_Connection* connection, const Request& r) {
    const int code = std::atoi(r.status.c_str());
    if (code < 100 || code > 999) {
      return plainResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                           "Error: the server sent a malformed status\n");
    }
    MHD_Response* response = MHD_create_response_from_buffer(
        r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    size_t start = 0;
    while (start < r.header.size()) {
      size_t end = r.header.find("\r\n", start);
      if (end == std::string::npos) end = r.header.size();
      const std::string line = r.header.substr(start, end - start);
      start = end + 2;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(0, colon);
      const size_t valueStart = line.find_first_not_of(' ', colon + 1);
      if (valueStart == std::string::npos) continue;
      if (strcasecmp(name.c_str(), MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) continue;
      MHD_add_response_header(response, name.c_str(), line.c_str() + valueStart);
    }
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(code), response);
    MHD_destroy_response(response);
    return result;
  }

  static MHD_Result plainResponse(MHD_Connection* connection, unsigned code, const char* text) {
    MHD_Response* response = MHD_create_response_from_buffer(
        std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    const MHD_Result result = MHD_queue_response(connection, code, response);
    MHD_destroy_response(response);
    return result;
  }

  const Options& options_;
  const Module& module_;
  ModuleCalls calls_;
  LogRateLimit libraryLines_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<int> suspended_{0};  // connections handed to the module and not yet answered
  std::atomic<bool> stopping_{false};
};

void Request::run() {
  host->callModule(*this);
  answered.store(true, std::memory_order_release);
  MHD_resume_connection(connection);
}

void Request::refuse() {
  refused = true;
  answered.store(true, std::memory_order_release);
  MHD_resume_connection(connection);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::optional<Options> options = parseOptions(argc, argv);
  if (!options) return 2;
  if (!options->configFile.empty() && access(options->configFile.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "vessikd: cannot read the configuration %s\n",
                 options->configFile.c_str());
    return 2;
  }

  // Every thread made from here on, the server's and the HTTP server's, inherits this mask, so
  // the stop signals reach only sigwait below.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The host's own lines go to the trace file beside the module's.
  setTraceDirectory(options->traceDirectory);
  rlim_t descriptorsBefore = 0;
  const rlim_t descriptors = raiseDescriptorLimit(descriptorsBefore);
  connectionDefaults(*options, descriptors);
  traceLog("vessikd: " + std::to_string(descriptors) + " descriptors (the soft limit was " +
               std::to_string(descriptorsBefore) + "); HTTP connections at most " +
               std::to_string(*options->maxConnections) + ", " +
               std::to_string(*options->maxPerAddress) + " per address (0: no limit), on " +
               std::to_string(options->ioThreads) + " I/O threads; " +
               std::to_string(options->moduleThreads) + " requests in the server at once",
           3);

  Module module;
  const std::string modulePath =
      options->modulePath.empty() ? besideExecutable("libvessik.so") : options->modulePath;
  if (!module.load(modulePath)) return 1;

  HTTP_FILTER_VERSION filterVersion{};
  filterVersion.dwServerFilterVersion = 0x40000;
  filterVersion.traceDirectory = options->traceDirectory.c_str();
  filterVersion.serverConfigPath = options->configFile.c_str();
  filterVersion.smtpRelay = options->smtpRelay.c_str();
  module.getFilterVersion(&filterVersion);
  HSE_VERSION_INFO extensionVersion{};
  module.getExtensionVersion(&extensionVersion);

  Host host(*options, module);
  if (!host.start()) {
    std::fprintf(stderr, "vessikd: cannot listen on %s:%u\n", options->listenAddress.c_str(),
                 options->port);
    module.terminateExtension(HSE_TERM_MUST_UNLOAD);
    module.terminateFilter(SF_TERM_MUST_UNLOAD);
    return 1;
  }
  std::printf("vessikd: %s listening on http://%s:%u/\n", extensionVersion.lpszExtensionDesc,
              options->listenAddress.c_str(), host.port());

  int received = 0;
  sigwait(&stopSignals, &received);
  std::printf("vessikd: %s received, stopping\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  host.stop();
  module.terminateExtension(HSE_TERM_MUST_UNLOAD);
  module.terminateFilter(SF_TERM_MUST_UNLOAD);
  std::printf("vessikd: stopped\n");
  return 0;
}
