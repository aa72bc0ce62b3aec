// Pages through vessikd beside nginx: requests per second for a page file, for a page the
// content generator stored and for the page file with a form field (which goes through the
// module threads), and nginx serving the same file, all under the same wrk load in one run. Each
// page is fetched and checked first, and a run with any answer that is not 2xx gives no figure.
// vessikd starts a block from a small configuration service of this program; nginx gets a
// configuration written here, on a free loopback port.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/Loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// These three values set the wrk command line and the point where the client counts as the limit:
// 4 threads for 5 seconds can use at most 20 CPU seconds.
constexpr int kWrkThreads = 4;
constexpr int kWrkConnections = 100;
constexpr int kSeconds = 5;
constexpr char kPageText[] =
    "<html><body><h1>Scores</h1><p>Question 3: 1,204 viewers answered; 61% were right.</p>"
    "</body></html>";
// The stored file opens with a content-type line. vessikd is expected to answer with kPageText
// alone and nginx with the whole file, so the two expected bodies differ by that line.
const std::string kPageFile = std::string("text/html\n") + kPageText;

// Looks only in these four directories and does not read PATH.
bool onPath(const char* program) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The listener is closed at once because only the number is wanted: it goes into a configuration
// file or a command line before the server that will use it starts.
uint16_t freePort() {
  uint16_t port = 0;
  ::close(loopback::listenOn(&port));
  return port;
}

// Formats in UTC whatever the machine's time zone; the milliseconds are a fixed .000 because
// time_t holds whole seconds.
std::string utcText(std::time_t seconds) {
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.000", &parts);
  return text;
}

// The configuration service: the event list names block 42, whose document it serves.
class ConfigService {
 public:
  // The socket listens before the thread starts, so port() is valid as soon as the constructor
  // returns and an early connection waits in the backlog.
  explicit ConfigService(std::string block) : block_(std::move(block)) {
    fd_ = loopback::listenOn(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, then the shutdown wakes a thread blocked in accept,
  // whose error ends serve(). The join comes last, so the thread is done before the members it
  // reads are destroyed.
  ~ConfigService() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    // Clients are answered one at a time, each with one receive, one answer and a close.
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096] = {};
      const ssize_t got = ::recv(client, request, sizeof request - 1, 0);
      const std::string line = got > 0 ? std::string(request, static_cast<size_t>(got)) : "";
      std::string body;
      // Only the start of the request is compared, so whatever follows /event-list/ gets the same
      // list. The event is dated a minute back, which puts it in the past for the reader.
      if (line.find("GET /event-list/") == 0) {
        body = "<event-list><event block-id=\"42\" last-modified=\"" +
               utcText(std::time(nullptr) - 60) + "\"/></event-list>";
      } else if (line.find("GET /block/42.xml") == 0) {
        body = block_;
      }
      // An empty body stands for an unknown path, so a request under /playtime/ gets a 404 with
      // Content-Length 0.
      const std::string answer =
          (body.empty() ? std::string("HTTP/1.0 404 Not Found\r\n") : "HTTP/1.0 200 OK\r\n") +
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string block_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor's thread writes it while serve() reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A child process; its standard output is a pipe when asked.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// argv[0] must be a full path, since execv does not search PATH. The caller owns the child and has
// to reap it, through stopChild or its own wait.
Child spawn(const std::vector<std::string>& argv, bool captureOutput) {
  int pipeFds[2] = {-1, -1};
  if (captureOutput && ::pipe(pipeFds) != 0) std::exit(1);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    if (captureOutput) {
      ::dup2(pipeFds[1], STDOUT_FILENO);
      ::close(pipeFds[0]);
    }
    // execv wants a null-terminated array of mutable pointers; they point into argv's strings,
    // which stay alive in the child's copy of the memory.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv fails. _Exit skips the exit handlers and the stdio flush, so output
    // buffered in the parent before the fork is not written a second time.
    std::_Exit(127);
  }
  // The parent must drop its copy of the write end; while it is open, reading child.out would
  // never reach end of file.
  if (captureOutput) {
    ::close(pipeFds[1]);
    child.out = ::fdopen(pipeFds[0], "r");
  }
  return child;
}

void stopChild(Child& child) {
  // The guard matters beyond tidiness: kill with pid -1 would signal every process this user may
  // signal, and pid 0 the whole process group.
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  ::waitpid(child.pid, nullptr, 0);
  if (child.out != nullptr) std::fclose(child.out);
  // Makes a second call do nothing, so a reused pid is never signalled.
  child.pid = -1;
}

// CPU seconds of the process and of its children that are still running (nginx's workers).
double cpuSeconds(pid_t pid) {
  auto of = [](const std::string& statPath, pid_t* parent) {
    std::ifstream in(statPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    long ppid = 0;
    unsigned long utime = 0;
    unsigned long stime = 0;
    fields >> skip >> ppid;
    // After the state and the parent's pid come nine fields to pass over; utime and stime are the
    // 14th and 15th of the line.
    for (int i = 0; i < 9; ++i) fields >> skip;
    fields >> utime >> stime;
    if (parent != nullptr) *parent = static_cast<pid_t>(ppid);
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  double total = of("/proc/" + std::to_string(pid) + "/stat", nullptr);
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      // Names that are not numbers, such as "self", give 0 and are skipped.
      const pid_t other = static_cast<pid_t>(std::atoi(entry->d_name));
      if (other <= 0 || other == pid) continue;
      pid_t parent = 0;
      const double seconds = of("/proc/" + std::to_string(other) + "/stat", &parent);
      // Only direct children are added, so the pid passed in must be that of the workers' own
      // parent.
      if (parent == pid) total += seconds;
    }
    ::closedir(proc);
  }
  return total;
}

struct Fetched {
  int status = 0;  // 0 when nothing answered
  std::string body;
};

// One HTTP/1.0 GET, read until the server closes.
Fetched fetch(uint16_t port, const std::string& path) {
  Fetched fetched;
  const int fd = loopback::connectTo(port);
  if (fd < 0) return fetched;
  loopback::writeAll(fd, "GET " + path + " HTTP/1.0\r\n\r\n");
  std::string reply;
  char chunk[4096];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    reply.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  const size_t headerEnd = reply.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the status begins at offset 9. A reply that is too short or has no blank
  // line keeps status 0, as if nothing had answered.
  if (reply.size() > 12 && headerEnd != std::string::npos) {
    fetched.status = std::atoi(reply.c_str() + 9);
    fetched.body = reply.substr(headerEnd + 4);
  }
  return fetched;
}

struct Result {
  double requestsPerSecond = 0;
  long failed = 0;  // answers that were not 2xx, and socket errors: the figure does not count
  double clientCpu = 0;
  double serverCpu = 0;
};

// The server's CPU time is the difference of two readings around the run, so its start-up and
// earlier runs are left out.
Result runWrk(pid_t server, uint16_t port, const std::string& path) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  const double serverBefore = cpuSeconds(server);
  Child wrk =
      spawn({"/usr/bin/wrk", "-t" + std::to_string(kWrkThreads),
             "-c" + std::to_string(kWrkConnections), "-d" + std::to_string(kSeconds) + "s", url},
            true);
  Result result;
  char line[512];
  // The output is read to its end before the wait; waiting first could hang if wrk filled the
  // pipe.
  while (std::fgets(line, sizeof line, wrk.out) != nullptr) {
    if (std::strncmp(line, "Requests/sec:", 13) == 0)
      result.requestsPerSecond = std::atof(line + 13);
    // "  Non-2xx or 3xx responses: N" and "  Socket errors: connect N, read N, write N, timeout N"
    if (const char* at = std::strstr(line, "Non-2xx or 3xx responses:")) {
      result.failed += std::atol(at + std::strlen("Non-2xx or 3xx responses:"));
    }
    if (std::strstr(line, "Socket errors:") != nullptr) {
      // Adds up every number on the line: "connect 0, read 3, write 0, timeout 2" adds 5. strtol
      // leaves end just past the number, where the next search begins.
      for (const char* at = line; (at = std::strpbrk(at, "0123456789")) != nullptr;) {
        char* end = nullptr;
        result.failed += std::strtol(at, &end, 10);
        at = end;
      }
    }
  }
  int status = 0;
  // wait4 reports the usage of this one child with all its threads, whereas RUSAGE_CHILDREN would
  // sum every child reaped so far.
  rusage usage{};
  ::wait4(wrk.pid, &status, 0, &usage);
  std::fclose(wrk.out);
  result.clientCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.serverCpu = cpuSeconds(server) - serverBefore;
  return result;
}

// False when the figure does not count: some answers were not pages.
bool report(const char* what, const Result& r) {
  if (r.failed > 0) {
    std::printf(
        "%-28s refused: %ld answers were not 2xx or failed (a rate of errors is no page "
        "throughput)\n",
        what, r.failed);
    return false;
  }
  // wrk's threads each busy a processor when the client is the limit.
  const bool clientBound = r.clientCpu >= 0.9 * kWrkThreads * kSeconds;
  // With 4 threads and 5 seconds the threshold is 18 CPU seconds: wrk at 18.5 names the client as
  // the limit, at 12 the server.
  std::printf(
      "%-28s %10.0f req/s   server CPU %5.1f s   wrk CPU %5.1f s of %d s x %d threads"
      "   limit: %s\n",
      what, r.requestsPerSecond, r.serverCpu, r.clientCpu, kSeconds, kWrkThreads,
      clientBound ? "the client (figure does not count)" : "the server");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string vessikd = argc > 1 ? argv[1] : VESSIKD_PATH;
  if (!onPath("nginx") || !onPath("wrk")) {
    std::printf("pages_bench: needs nginx (Debian nginx-light) and wrk; %s missing, skipping\n",
                onPath("nginx") ? "wrk is" : "nginx is");
    // A missing tool is a skip and not a failure, hence exit code 0.
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/vessik-pages-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  // nginx's workers may run as another user (its master as root drops to one): they read here.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Both servers use this directory as their content root, so the same path, /42/1/static.hvn,
  // reaches the same file in each.
  const std::string pages = dir + "/atvef";
  fs::create_directories(pages + "/42/1");
  for (const char* sub : {"temp", "events", "otf", "errors", "nginx"}) {
    fs::create_directories(dir + "/" + sub);
  }
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before either server starts.
  std::ofstream(pages + "/42/1/static.hvn") << kPageFile;

  // The page text is pasted into a single-quoted script string inside a CDATA section, so
  // kPageText must not contain a single quote, a backslash or "]]>". The name 'cached' submitted
  // here is the one fetched later as /42/1/cached.hvn.
  const std::string block =
      "<block block-id=\"42\" block-name=\"Bench\" start-time=\"" + utcText(std::time(nullptr)) +
      "\" load-update-interval=\"60000\"><playtimes><playtime playtime-id=\"1\" event-id=\"2\" "
      "playtime-name=\"Only\"><event-script>var s = new EventState(); while (true) "
      "s.BlockUntil(600000);</event-script><content-generation-script><![CDATA["
      "function ProcessAllContent(c, e) { SubmitContent('cached', '" +
      std::string(kPageText) +
      "'); }]]></content-generation-script></playtime></playtimes></block>";
  // Built before server.xml is written, because the URLs in that file need its port.
  ConfigService service(block);
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  auto port = [] { return std::to_string(freePort()); };
  std::ofstream(dir + "/server.xml")
      << "<server-config server-id=\"1\" server-name=\"bench\">"
      << "<coord-client-interface ip-address=\"127.0.0.1\" port=\"" << port() << "\"/>"
      << "<ovdss-interface ip-address=\"127.0.0.1\" port=\"" << port() << "\"/>"
      << "<passive-server-interface ip-address=\"127.0.0.1\" port=\"" << port() << "\"/>"
      << "<management-interface ip-address=\"127.0.0.1\" port=\"" << port() << "\"/>"
      << "<communication-interface ip-address=\"127.0.0.1\" port=\"" << port() << "\"/>"
      << "<config-urls refresh-interval=\"600\"><all-blocks url-before=\"" << base
      << "/event-list/\" url-after=\".xml\"/><one-block url-before=\"" << base
      << "/block/\" url-after=\".xml\"/><one-playtime url-before=\"" << base
      << "/playtime/\" url-after=\".xml\"/></config-urls>"
      << "<temp-log-dir path=\"" << dir << "/temp/\"/><event-data dirpath=\"" << dir
      << "/events/\"/><otf-content dirpath=\"" << dir << "/otf/\"/><error-log dirpath=\"" << dir
      << "/errors/\"/><atvef content-dir=\"" << pages << "\"/></server-config>";

  const uint16_t vessikPort = freePort();
  Child server = spawn({vessikd, "--listen", "127.0.0.1:" + std::to_string(vessikPort), "--config",
                        dir + "/server.xml", "--trace-dir", dir},
                       false);
  const uint16_t nginxPort = freePort();
  std::ofstream(dir + "/nginx/nginx.conf")
      << "daemon off; master_process on; worker_processes auto; pid " << dir << "/nginx/pid;\n"
      << "error_log " << dir << "/nginx/error.log;\nevents { worker_connections 4096; }\n"
      << "http { access_log off; client_body_temp_path " << dir << "/nginx/body; proxy_temp_path "
      << dir << "/nginx/proxy; fastcgi_temp_path " << dir << "/nginx/fastcgi; uwsgi_temp_path "
      << dir << "/nginx/uwsgi; scgi_temp_path " << dir << "/nginx/scgi;\n"
      << "  server { listen 127.0.0.1:" << nginxPort << "; root " << pages << "; } }\n";
  // "daemon off" keeps nginx in the process started here, so nginx.pid is the master: cpuSeconds
  // finds the workers as its children and stopChild ends them through it.
  Child nginx =
      spawn({"/usr/sbin/nginx", "-p", dir + "/nginx", "-c", dir + "/nginx/nginx.conf"}, false);

  // What each run fetches, checked before the runs: the block starts once vessikd has read its
  // event list, a few seconds after it starts, and then each must answer the page itself.
  struct Target {
    const char* what;
    uint16_t port;
    const char* path;
    pid_t server;
    std::string body;
  };
  // The order is relied on below: the first three results are divided by the last, which must stay
  // nginx.
  const Target targets[] = {
      {"vessikd page file", vessikPort, "/42/1/static.hvn", server.pid, kPageText},
      {"vessikd cached page", vessikPort, "/42/1/cached.hvn", server.pid, kPageText},
      // A form field sends the request through the module threads.
      {"vessikd page file, a field", vessikPort, "/42/1/static.hvn?x=1", server.pid, kPageText},
      // nginx sends the file whole, its content-type line too.
      {"nginx same file", nginxPort, "/42/1/static.hvn", nginx.pid, kPageFile},
  };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string unready;
  for (;;) {
    // Cleared on each pass, so the message names only what still failed in the last one.
    unready.clear();
    for (const Target& target : targets) {
      const Fetched fetched = fetch(target.port, target.path);
      // The body must match exactly, so an error page sent with status 200 does not pass as ready.
      if (fetched.status != 200 || fetched.body != target.body) {
        unready += std::string(" ") + target.what + " (" + std::to_string(fetched.status) + ")";
      }
    }
    // The deadline is tested after a full pass, so every target is tried at least once.
    if (unready.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int exitCode = 0;
  if (!unready.empty()) {
    std::fprintf(stderr,
                 "pages_bench: the page was not served by:%s; see %s/nginx/error.log and "
                 "%s/vessik.log\n",
                 unready.c_str(), dir.c_str(), dir.c_str());
    exitCode = 1;
  } else {
    std::printf("wrk -t%d -c%d -d%ds against each, %u processors\n", kWrkThreads, kWrkConnections,
                kSeconds, std::thread::hardware_concurrency());
    std::vector<Result> results;
    // One target at a time, so no two loads compete for the processors.
    for (const Target& target : targets) {
      results.push_back(runWrk(target.server, target.port, target.path));
    }
    bool counted = true;
    // report() stands on the left of && so that every line is printed, even after an earlier
    // figure was refused.
    for (size_t i = 0; i < results.size(); ++i)
      counted = report(targets[i].what, results[i]) && counted;
    const double baseline = results.back().requestsPerSecond;
    if (!counted) {
      // A baseline of zero would leave nothing to divide by, so no ratio is printed. With nginx at
      // 100,000 requests per second and vessikd at 60,000, the ratio is 0.60.
      exitCode = 1;
    } else if (baseline > 0) {
      std::printf(
          "vessikd / nginx: page file %.2f, cached page %.2f, page file with a field %.2f "
          "(target at least 0.50)\n",
          results[0].requestsPerSecond / baseline, results[1].requestsPerSecond / baseline,
          results[2].requestsPerSecond / baseline);
    }
  }
  stopChild(nginx);
  stopChild(server);
  // After a failure the directory stays, because the logs named in the error message are in it.
  if (exitCode == 0) fs::remove_all(dir);
  return exitCode;
}
