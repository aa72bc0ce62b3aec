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
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/HostOptions.h"
#include "host/ModuleCalls.h"
#include "platform/isapi.h"
#include "runtime/LogRateLimit.h"
#include "runtime/Trace.h"

namespace {

// What the module sees of a posted body: the rest is counted and drained, so the connection
// stays usable for the next request.
constexpr size_t kReadAheadLimit = 49152;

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

class Host;

// One request, from its first line to its response. While a module thread works on it, its
// connection is suspended, so that it holds no I/O thread; the module thread resumes it with
// the answer, which the I/O thread then sends.
struct Request final : ModuleCalls::Call {
  Host* host = nullptr;
  MHD_Connection* connection = nullptr;
  std::string rawUri;
  bool started = false;
  bool forbidden = false;
  bool inModule = false;  // I/O thread only: counted in the host's requests in the module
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
  // Collected in full and sent only after the module has returned.
  std::string body;

  void run() override;
  void refuse() override;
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

// libmicrohttpd on a fixed pool of I/O threads (epoll), which read requests and write answers
// and never wait: a request that is not complete costs its connection and no thread, and goes
// with the connection's idle time-out. Complete requests go to the module on ModuleCalls.
class Host {
 public:
  Host(const HostOptions& options, const Module& module)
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
        &Host::onCompleted, this, MHD_OPTION_THREAD_POOL_SIZE, options_.ioThreads,
        MHD_OPTION_CONNECTION_LIMIT, *options_.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        *options_.maxPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, options_.idleTimeoutSeconds,
        MHD_OPTION_END);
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
    for (int count = inModule_; count != 0; count = inModule_) inModule_.wait(count);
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
  // Runs before onRequest, and the pointer returned here is what the library hands over there as
  // *context. The Request belongs to the library's request from now on, until onCompleted frees
  // it.
  static void* onUri(void*, const char* uri, MHD_Connection*) {
    auto* r = new Request;
    r->rawUri = uri != nullptr ? uri : "";
    return r;
  }

  static void onCompleted(void* self, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    auto* r = static_cast<Request*>(*context);
    // A connection that went while its answer was on its way is never handed to onRequest again.
    static_cast<Host*>(self)->leaveModule(*r);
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
    if (r->inModule) return host->answer(connection, *r);  // resumed by its module thread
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
  MHD_Result handOver(MHD_Connection* connection, const char* url, const char* method, Request& r) {
    // Counted before stopping_ is read, as stop sets stopping_ before it reads the count: one
    // of the two sees the other.
    ++inModule_;
    r.inModule = true;
    if (stopping_) {
      leaveModule(r);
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

  // I/O thread, once the module has answered: the answer goes out.
  MHD_Result answer(MHD_Connection* connection, Request& r) {
    leaveModule(r);
    // Pairs with the module thread's store: what it wrote before is seen from here on.
    const bool answered = r.answered.load(std::memory_order_acquire);
    if (answered && r.refused) {
      return plainResponse(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                           "Error: the server is stopping\n");
    }
    if (!answered || !r.headerSent) {
      return plainResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                           "Error: the server sent no answer\n");
    }
    return moduleResponse(connection, r);
  }

  void leaveModule(Request& r) {
    if (!r.inModule) return;
    r.inModule = false;
    if (--inModule_ == 0) inModule_.notify_all();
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

  const HostOptions& options_;
  const Module& module_;
  ModuleCalls calls_;
  LogRateLimit libraryLines_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<int> inModule_{0};  // requests handed to the module whose answer has not gone out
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
  std::optional<HostOptions> options = parseHostOptions(argc, argv);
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
  applyDescriptorDefaults(*options, descriptors);
  traceLog("vessikd: " + std::to_string(descriptors) + " descriptors (the soft limit was " +
               std::to_string(descriptorsBefore) + "); HTTP connections at most " +
               std::to_string(*options->maxConnections) + ", " +
               std::to_string(*options->maxPerAddress) + " per address (0: no limit), on " +
               std::to_string(options->ioThreads) + " I/O threads; module threads at most " +
               std::to_string(options->moduleThreads),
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
