// vessikd: an HTTP server that loads the server module and calls its filter and extension.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/MailRelay.h"
#include "platform/isapi.h"

namespace {

// What the module sees of a posted body: the rest is counted and drained, so the connection
// stays usable for the next request.
constexpr size_t kReadAheadLimit = 49152;

// Settings from the command line, with the defaults for flags not given. An empty modulePath means
// the library beside the executable; the other empty strings are handed to the module as they are.
// Host keeps a reference to this object and the module gets pointers into its strings, so it must
// stay alive and unchanged while the server runs.
struct Options {
  std::string listenAddress = "127.0.0.1";
  uint16_t port = 8080;
  std::string configFile;
  std::string modulePath;
  std::string traceDirectory;
  std::string smtpRelay = "127.0.0.1:25";
  // Entries are compared as text with what inet_ntop writes for the client, so each must be in
  // that form. These two already are, and parseOptions converts the ones it is given.
  std::vector<std::string> consoleAllow = {"127.0.0.1", "::1"};
  unsigned maxConnections = 1000;
  unsigned maxPerAddress = 0;  // 0: no limit
  // Zero is accepted and turns the timeout off, as libmicrohttpd defines it.
  unsigned idleTimeoutSeconds = 120;
};

// The defaults are repeated by hand in this text, so a change in Options needs the same change
// here.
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
      "  --max-connections N        open connections at most (default 1000)\n"
      "  --max-per-address N        open connections per client address (default 0: no limit)\n"
      "  --idle-timeout SECONDS     close a connection idle this long (default 120)\n"
      "  --help                     this text\n"
      "\n"
      "SIGINT or SIGTERM stops accepting, waits for requests in flight, then unloads the server.\n",
      out);
}

// The whole text must be a number: "" and "abc" stop where they began, and "80x" leaves a rest. A
// number too large for strtoul comes back as the largest unsigned long, which the range test
// refuses where long is wider than int. On failure value is left untouched.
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
    // The min turns "no more commas" into the end of the text, so the last item needs no special
    // case. For "a,,b" the commas found are 1, 2 and then the end at 4: "a" is taken, the empty
    // item skipped, "b" taken, and start becomes 5, which ends the loop.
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

// Reads flags in pairs with their values, --help apart, and a repeated flag replaces the earlier
// value. On the first bad one it prints the reason and returns nothing, which main turns into exit
// code 2.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      printUsage(stdout);
      std::exit(0);
    }
    // Tested before the flag is recognised, so an unknown flag at the end of the line is reported
    // as needing a value.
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
      // The given list replaces the default, so loopback loses access unless it is named again. An
      // empty value leaves the list empty, and then no client may post console commands.
      options.consoleAllow.clear();
      for (const std::string& item : splitList(value)) {
        const auto address = canonicalAddress(item);
        // One bad item refuses the whole list, even when good ones follow it.
        ok = ok && address.has_value();
        if (address) options.consoleAllow.push_back(*address);
      }
    } else if (flag == "--smtp-relay") {
      ok = platform::isMailRelay(value);
      options.smtpRelay = value;
    } else if (flag == "--max-connections") {
      ok = parseUnsigned(value.c_str(), options.maxConnections) && options.maxConnections > 0;
    } else if (flag == "--max-per-address") {
      ok = parseUnsigned(value.c_str(), options.maxPerAddress);
    } else if (flag == "--idle-timeout") {
      ok = parseUnsigned(value.c_str(), options.idleTimeoutSeconds);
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

// Cuts the executable's path after its last slash: "/opt/v/vessikd" gives "/opt/v/" plus the name.
// If the link cannot be read, the bare name is returned, and dlopen then looks for it on the
// library search path.
std::string besideExecutable(const char* name) {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return name;
  // readlink writes no terminator, so the length it returned sets the string's end.
  std::string path(buffer, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + name;
}

// The module's entry points.
struct Module {
  // These stay null until load has found them, so they may be called only after it returned true.
  PFN_GetFilterVersion getFilterVersion = nullptr;
  PFN_TerminateFilter terminateFilter = nullptr;
  PFN_GetExtensionVersion getExtensionVersion = nullptr;
  PFN_HttpExtensionProc httpExtensionProc = nullptr;
  PFN_TerminateExtension terminateExtension = nullptr;

  // Kept loaded until exit: its threads and atexit work may outlive any unload point.
  bool load(const std::string& path) {
    // RTLD_NOW resolves the module's undefined functions at once, so a missing one fails here at
    // start and not in the middle of a request. RTLD_LOCAL keeps its symbols out of the lookup for
    // libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "vessikd: cannot load %s: %s\n", path.c_str(), dlerror());
      return false;
    }
    // The chain stops at the first missing name, so only that one is reported and the fields after
    // it stay null.
    return find(handle, "GetFilterVersion", getFilterVersion) &&
           find(handle, "TerminateFilter", terminateFilter) &&
           find(handle, "GetExtensionVersion", getExtensionVersion) &&
           find(handle, "HttpExtensionProc", httpExtensionProc) &&
           find(handle, "TerminateExtension", terminateExtension);
  }

 private:
  // The pointer type is taken from the field being filled. dlsym knows names only, so the module
  // must be built with the same declarations as isapi.h gives here.
  template <typename Function>
  static bool find(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) std::fprintf(stderr, "vessikd: the module lacks %s\n", name);
    return function != nullptr;
  }
};

// One request, from the first line to the completed response.
struct Request {
  // The URI as the client sent it, kept because the url that libmicrohttpd passes to onRequest
  // comes without the query.
  std::string rawUri;
  // Tells the library's first call for a request, made before any body arrives, from the later
  // ones.
  bool started = false;
  bool forbidden = false;
  std::vector<unsigned char> readAhead;
  // Counts the dropped bytes too, so it can be larger than readAhead.size(); that difference shows
  // the module that the body was cut.
  uint64_t totalBytes = 0;
  bool headerSent = false;
  std::string status;
  std::string header;
  // Collected in full and sent only after the module has returned.
  std::string body;
};

// Called back by the module with the ConnID it was given, which is the Request. The one request
// kind served stores the status and header text; a second header is refused, so the first one
// stands. The texts are copied by their given lengths and need no terminator.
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

// The body is only gathered here, so the count stays as the module gave it: all of it was taken. A
// write before the header is refused.
BOOL writeClient(HCONN conn, const void* buffer, DWORD* bytes, DWORD) {
  auto* r = static_cast<Request*>(conn);
  if (!r->headerSent || bytes == nullptr) return FALSE;
  r->body.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

// Ignoring case makes "/a.TDI" count as a console page as well. The length test comes first
// because the subtraction would wrap for a text shorter than the suffix; here 6 - 4 compares from
// the third character.
bool endsWithNoCase(const char* text, const char* suffix) {
  const size_t length = std::strlen(text);
  const size_t suffixLength = std::strlen(suffix);
  return length >= suffixLength && strcasecmp(text + length - suffixLength, suffix) == 0;
}

class Host {
 public:
  // Only references are kept, so both objects must outlive the Host, as they do in main.
  Host(const Options& options, const Module& module) : options_(options), module_(module) {}

  bool start() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    // The result needs no test, since parseListen accepts only addresses that this same call can
    // read.
    inet_pton(AF_INET, options_.listenAddress.c_str(), &address.sin_addr);
    // A thread per connection: a request that waits on the server (a login waits up to a
    // minute for its event) holds only its own connection.
    daemon_ = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
            MHD_USE_ITC | MHD_USE_ERROR_LOG,
        0, nullptr, nullptr, &Host::onRequest, this, MHD_OPTION_SOCK_ADDR, &address,
        MHD_OPTION_URI_LOG_CALLBACK, &Host::onUri, this, MHD_OPTION_NOTIFY_COMPLETED,
        &Host::onCompleted, this, MHD_OPTION_CONNECTION_LIMIT, options_.maxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, options_.maxPerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
        options_.idleTimeoutSeconds, MHD_OPTION_END);
    if (daemon_ == nullptr) return false;
    // With port 0 the system picks one, so the bound port is asked of the library; the configured
    // number is the fallback.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : options_.port;
    return true;
  }

  uint16_t port() const { return port_; }

  // Stops taking connections and requests, waits for the module calls in flight, then closes
  // every connection. The module is unloaded only after this, so no request meets it half gone.
  void stop() {
    // After quiescing, the library leaves the listening socket to the caller, so it is closed
    // here.
    const MHD_socket listener = MHD_quiesce_daemon(daemon_);
    if (listener != MHD_INVALID_SOCKET) close(listener);
    {
      // Connections already open can still bring requests, hence the flag. It shares a mutex with
      // the count, so each request is either counted before the flag is set, and waited for, or
      // sees the flag and gets a 503. The wait releases the mutex, which lets callModule lower the
      // count.
      std::unique_lock<std::mutex> lock(mutex_);
      stopping_ = true;
      idle_.wait(lock, [this] { return inFlight_ == 0; });
    }
    MHD_stop_daemon(daemon_);
  }

 private:
  // Runs before onRequest, and the pointer returned here is what the library hands over there as
  // *context. The Request belongs to the library's request from now on, until onCompleted frees
  // it.
  static void* onUri(void*, const char* uri, MHD_Connection*) {
    auto* r = new Request;
    r->rawUri = uri != nullptr ? uri : "";
    return r;
  }

  // The library calls this when a request ends in any way, a broken connection included, so a
  // Request is freed here and nowhere else.
  static void onCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*context);
    *context = nullptr;
  }

  static MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char*, const char* upload,
                              size_t* uploadSize, void** context) {
    // The library calls this several times for a request: once with the headers, once for each
    // piece of body, and a last time with an upload size of 0, when the answer is made.
    auto* host = static_cast<Host*>(self);
    auto* r = static_cast<Request*>(*context);
    if (!r->started) {
      r->started = true;
      // Decided before the body is read, and the module never hears of the request.
      r->forbidden = endsWithNoCase(url, ".tdi") && !host->consoleAllowed(connection);
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      // The min keeps the subtraction from wrapping. With 40000 bytes held and a piece of 16384,
      // room is 9152: that much is kept, 7232 bytes are dropped, and totalBytes becomes 56384.
      const size_t room = kReadAheadLimit - std::min(kReadAheadLimit, r->readAhead.size());
      const size_t kept = r->forbidden ? 0 : std::min(room, *uploadSize);
      r->readAhead.insert(r->readAhead.end(), upload, upload + kept);
      // The full size is counted before it is set to 0, which tells the library that the whole
      // piece was consumed; anything left there would be offered again.
      r->totalBytes += *uploadSize;
      *uploadSize = 0;
      return MHD_YES;
    }
    if (r->forbidden) {
      return plainResponse(connection, MHD_HTTP_FORBIDDEN,
                           "Forbidden: console commands are not accepted from this address\n");
    }
    return host->callModule(connection, url, method, *r);
  }

  // Without a client address the answer is no. An address of another family leaves the buffer
  // empty, which matches no entry, so that is refused as well. Only the socket's peer is looked
  // at, not a header.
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

  // Runs one request through the module on the connection's own thread: count it in, fill the
  // control block, call, count it out, then answer from what the callbacks stored in r.
  MHD_Result callModule(MHD_Connection* connection, const char* url, const char* method,
                        Request& r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        return plainResponse(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                             "Error: the server is stopping\n");
      }
      ++inFlight_;
    }
    // The query is passed on undecoded: "/a.tdi?x=%31" gives "x=%31". Without a "?" it is empty.
    const size_t question = r.rawUri.find('?');
    const std::string query = question == std::string::npos ? "" : r.rawUri.substr(question + 1);
    const char* contentType =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    // The block only borrows its texts: query is a local, and url and the body belong to the
    // request. The module may use them during the call, not after it.
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof(ecb);
    ecb.dwVersion = 0x40000;
    ecb.ConnID = &r;
    ecb.lpszMethod = method;
    ecb.lpszQueryString = query.c_str();
    ecb.lpszPathInfo = url;
    ecb.lpszContentType = contentType != nullptr ? contentType : "";
    // The field has 32 bits, so a larger total is reported as the largest value and not cut to its
    // low bits.
    ecb.cbTotalBytes = static_cast<DWORD>(std::min<uint64_t>(r.totalBytes, UINT32_MAX));
    ecb.cbAvailable = static_cast<DWORD>(r.readAhead.size());
    ecb.lpbData = r.readAhead.data();
    ecb.ServerSupportFunction = &serverSupportFunction;
    ecb.WriteClient = &writeClient;
    // The returned status is not used; whether the module sent a header decides below if there is
    // an answer.
    module_.httpExtensionProc(&ecb);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The count covers the module call alone. What follows uses only r and the library, and stop
      // waits for that part in MHD_stop_daemon, which joins this thread, so the Host still exists
      // when idle_ is notified.
      --inFlight_;
    }
    idle_.notify_all();
    if (!r.headerSent) {
      return plainResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                           "Error: the server sent no answer\n");
    }
    return moduleResponse(connection, r);
  }

  // The module's status line and header text as a response. The length is always the body's
  // own (libmicrohttpd writes it), whatever the header text says; an empty value is left out.
  static MHD_Result moduleResponse(MHD_Connection* connection, const Request& r) {
    // atoi reads the leading digits, so "200 OK" gives 200 and the words after it are not passed
    // on. An empty or wordy status gives 0 and ends in the error below.
    const int code = std::atoi(r.status.c_str());
    if (code < 100 || code > 999) {
      return plainResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                           "Error: the server sent a malformed status\n");
    }
    MHD_Response* response = MHD_create_response_from_buffer(
        r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    size_t start = 0;
    // Takes one line at a time, and a last line without a line break runs to the end. For "A:
    // 1\r\n\r\n" the first line ends at 4 and start moves to 6; the second is empty, has no colon
    // and is skipped, and start becomes 8, the size.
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
      // A header the library refuses is left out, and the answer still goes.
      MHD_add_response_header(response, name.c_str(), line.c_str() + valueStart);
    }
    // Queueing takes a reference of its own, so the one from creation is dropped right after; the
    // library frees the response once it is done with it.
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(code), response);
    MHD_destroy_response(response);
    return result;
  }

  // The text is not copied, so it must outlive the sending; the callers pass string literals.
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
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable idle_;
  int inFlight_ = 0;       // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
};

}  // namespace

// Brings the parts up in order (options, signal mask, module, HTTP) and takes them down in
// reverse. Bad options or an unreadable configuration return 2, a module that does not load or an
// address that cannot be used return 1, and a stop by signal returns 0.
int main(int argc, char** argv) {
  // Line buffering shows the listening line, with the port that was picked, at once even when
  // stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::optional<Options> options = parseOptions(argc, argv);
  if (!options) return 2;
  // An empty path passes this test, because the module is then left to find its configuration.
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

  Module module;
  const std::string modulePath =
      options->modulePath.empty() ? besideExecutable("libvessik.so") : options->modulePath;
  if (!module.load(modulePath)) return 1;

  // The pointers set below go into options, which lives until main returns, so they hold for the
  // module's whole life.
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
    // The module is already initialised at this point, so a failed listen has to end it with the
    // same two calls, in the same order, as a normal stop.
    module.terminateExtension(HSE_TERM_MUST_UNLOAD);
    module.terminateFilter(SF_TERM_MUST_UNLOAD);
    return 1;
  }
  std::printf("vessikd: %s listening on http://%s:%u/\n", extensionVersion.lpszExtensionDesc,
              options->listenAddress.c_str(), host.port());

  int received = 0;
  // The signals stay blocked after this returns, so a second Ctrl-C does not cut the stop short.
  sigwait(&stopSignals, &received);
  std::printf("vessikd: %s received, stopping\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  // HTTP must stop first: after this no thread is inside the module or can enter it, which the two
  // terminate calls rely on.
  host.stop();
  module.terminateExtension(HSE_TERM_MUST_UNLOAD);
  module.terminateFilter(SF_TERM_MUST_UNLOAD);
  std::printf("vessikd: stopped\n");
  return 0;
}
