// HTTP download client against real HTTP servers on 127.0.0.1 (Python's http.server, and a
// small Python socket server for exact requests and odd answers): one result per download,
// whatever the server does; and splitting URLs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketErrors.h"
#include "runtime/DownloadUrl.h"
#include "runtime/HTTPDownloader.h"
#include "runtime/Reactor.h"
#include "tests/platform/Loopback.h"
#include "tests/runtime/ChildProcess.h"
#include "tests/runtime/ScratchDirectory.h"
#include "tests/runtime/TestSupport.h"

namespace {

// "files DIR": http.server serving DIR. "raw HEX": answers every request with the bytes HEX
// stands for, then closes; "raw silent" never answers; "raw reset" resets the connection.
// Prints its port first, then the hex of each request it read.
constexpr char kServerScript[] = R"PY(
import functools, http.server, socket, struct, sys, time

mode, arg = sys.argv[1], sys.argv[2]
if mode == "files":
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Quiet, directory=arg))
    print(server.server_address[1], flush=True)
    server.serve_forever()

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
held = []
while True:
    connection, _ = listener.accept()
    connection.settimeout(10)
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = connection.recv(4096)
        if not chunk:
            break
        request += chunk
    print(request.hex(), flush=True)
    if arg == "silent":
        held.append(connection)
        continue
    if arg == "reset":
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        connection.sendall(bytes.fromhex(arg))
    connection.close()
)PY";

// Writes two lower-case digits per byte, as Python's bytes.hex does, so the result can be compared
// with the lines the server prints. A carriage return, 13, gives "0d". The loop variable is
// unsigned because a negative char would index outside the digits.
std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Gets the results of one download. Lives on the test's stack: execute and cancel do not delete.
class RecordingHandler : public DownloadHandler {
 public:
  RecordingHandler(HTTPDownloader& downloader, std::string url)
      : downloader_(downloader), url_(std::move(url)) {}

  void execute() override {
    // The entry is added only after download has returned. "start" standing first in the list
    // therefore shows that no result was delivered from within the call.
    add("start " + std::to_string(downloader_.download(this, url_.c_str())));
  }
  void cancel() override {}
  void onSuccess(Buffer& body) override {
    add("success " + std::string(body.at(0), body.size()));
    // Counted after the entry is stored, so a test that sees the count rise will also find the
    // entry. onError keeps the same order.
    ++results;
  }
  void onError(int code) override {
    add("error " + std::to_string(code));
    ++results;
  }

  // Returns a copy made under the lock, since a callback may still be adding entries from another
  // thread.
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }

  // Atomic because the test thread polls it while the callbacks raise it.
  std::atomic<int> results{0};

 private:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(entry);
  }

  HTTPDownloader& downloader_;
  std::string url_;
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Each test starts a Python server, runs a download on the fixture's reactor and compares the
// handler's entries. The reactor is stopped at the end of download(), so a test can call that
// helper only once.
class HTTPDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scriptPath_ = scratch_.write("http_peer.py", kServerScript);
    ASSERT_EQ(reactor_.start(), 0);
  }
  // Tests that used download() have stopped the reactor already, so stop has to bear a second
  // call.
  void TearDown() override { reactor_.stop(); }

  // Starts the server script; its port, or 0.
  uint16_t startServer(const std::string& mode, const std::string& arg) {
    server_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{"python3", scriptPath_, mode, arg});
    // The script prints its port only once it is listening, so a connection made after this line
    // cannot come too early. The read uses up that first line; the next one is a request.
    std::optional<std::string> port = server_->readLine();
    EXPECT_TRUE(port.has_value()) << "the server did not start";
    return port ? static_cast<uint16_t>(std::stoi(*port)) : 0;
  }
  uint16_t serveFiles() { return startServer("files", scratch_.path()); }
  // The response travels as hex because a command-line argument cannot hold a NUL byte.
  uint16_t answerWith(const std::string& response) { return startServer("raw", hexOf(response)); }

  // Runs one download of `url` as the system does (the handler queued on the downloader's
  // reactor) and returns what the handler saw, once a first result has come and no second one
  // followed, the reactor's end included.
  std::vector<std::string> download(const std::string& url,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The handler is a local that the reactor's side refers to by pointer. It may go only after
    // reactor_.stop() below, when no callback can follow.
    RecordingHandler handler(downloader_, url);
    downloader_.queue(&handler);
    EXPECT_TRUE(waitUntil([&] { return handler.results > 0; }, limit)) << "no result";
    // Gives a wrong second result time to arrive. Stopping the reactor next also brings out one
    // that would come only with the reactor's end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reactor_.stop();
    EXPECT_EQ(handler.results, 1) << "not exactly one result";
    return handler.entries();
  }

  std::string url(uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  ScratchDirectory scratch_;
  std::string scriptPath_;
  Reactor reactor_;
  HTTPClientSocket::Limits limits_{300, 64 * 1024};
  // Declared after reactor_ and limits_, because its initializer uses both and members are
  // initialized in the order of declaration.
  HTTPDownloader downloader_{&reactor_, limits_};
  std::unique_ptr<ChildProcess> server_;
};

const std::string kOk = std::string("success ");
// Built from a count and a character: converting the literal "\0" would give an empty string. The
// downloader puts this byte behind every body it hands over.
const std::string kNul(1, '\0');

}  // namespace

TEST_F(HTTPDownloaderTest, SendsExactlyTheRequestLineForThePathOfTheUrl) {
  uint16_t port = answerWith("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  // The scheme is in capitals to show that its case does not matter. The path goes out together
  // with its query.
  EXPECT_EQ(download("HTTP://127.0.0.1:" + std::to_string(port) + "/events/list.xml?x=1"),
            (std::vector<std::string>{"start 0", kOk + "hello" + kNul}));
  // Compares the whole request: one line and the blank line, with no header such as Host in
  // between.
  EXPECT_EQ(server_->readLine(), hexOf("GET /events/list.xml?x=1 HTTP/1.0\r\n\r\n"));
}

TEST_F(HTTPDownloaderTest, AUrlWithoutAPathAsksForTheRoot) {
  uint16_t port = answerWith("HTTP/1.0 200 OK\r\n\r\nroot");
  // The URL has neither scheme nor path. It is still taken as HTTP, and the path becomes "/".
  EXPECT_EQ(download("127.0.0.1:" + std::to_string(port)),
            (std::vector<std::string>{"start 0", kOk + "root" + kNul}));
  EXPECT_EQ(server_->readLine(), hexOf("GET / HTTP/1.0\r\n\r\n"));
}

TEST_F(HTTPDownloaderTest, AFileFromHttpServerComesWholeWithANul) {
  // 20000 bytes stay below the response limit of 64 KiB, so the file must arrive uncut.
  std::string content = loopback::pattern(20000, 7);
  scratch_.write("events.xml", content);
  uint16_t port = serveFiles();
  EXPECT_EQ(download(url(port, "/events.xml")),
            (std::vector<std::string>{"start 0", kOk + content + kNul}));
}

// The server sends an error page with its 404, but the handler gets only the code and none of that
// body.
TEST_F(HTTPDownloaderTest, AMissingFileGivesItsStatusOnly) {
  uint16_t port = serveFiles();
  EXPECT_EQ(download(url(port, "/missing.xml")),
            (std::vector<std::string>{"start 0", "error 404"}));
}

TEST_F(HTTPDownloaderTest, AResponseOverTheCapIsRefused) {
  // The body alone is one byte over the limit, and the response header comes on top of it.
  scratch_.write("big.xml", std::string(limits_.maxResponseBytes + 1, 'b'));
  uint16_t port = serveFiles();
  EXPECT_EQ(
      download(url(port, "/big.xml")),
      (std::vector<std::string>{"start 0", "error " + std::to_string(-platform::kMessageTooLong)}));
}

TEST_F(HTTPDownloaderTest, ARefusedConnectionGivesOneError) {
  // Opening a listener and closing it at once yields a port number on which nothing listens, so
  // the connection is refused.
  uint16_t port = 0;
  ::close(loopback::listenOn(&port));
  EXPECT_EQ(download(url(port, "/")),
            (std::vector<std::string>{"start 0",
                                      "error " + std::to_string(-platform::kConnectionRefused)}));
}

TEST_F(HTTPDownloaderTest, AServerThatNeverAnswersTimesOut) {
  // The server reads the request and then keeps the connection open without a byte of answer, so
  // only the downloader's own time limit can end the wait.
  uint16_t port = startServer("raw", "silent");
  EXPECT_EQ(download(url(port, "/slow")),
            (std::vector<std::string>{"start 0",
                                      "error " + std::to_string(-platform::kConnectionTimedOut)}));
}

TEST_F(HTTPDownloaderTest, AResetConnectionGivesOneError) {
  // The script closes with SO_LINGER on and a time of zero, which makes the kernel send a reset
  // instead of an orderly end.
  uint16_t port = startServer("raw", "reset");
  EXPECT_EQ(download(url(port, "/")),
            (std::vector<std::string>{"start 0",
                                      "error " + std::to_string(-platform::kConnectionReset)}));
}

TEST_F(HTTPDownloaderTest, ADownloadCutShortByTheReactorsEndGetsOneError) {
  uint16_t port = startServer("raw", "silent");
  RecordingHandler handler(downloader_, url(port, "/"));
  downloader_.queue(&handler);
  // The port line was read by startServer, so this line is the request. It proves that the
  // download is under way, with the answer outstanding, before the reactor is stopped.
  ASSERT_TRUE(server_->readLine().has_value()) << "the request never came";
  reactor_.stop();
  // Read without waiting: the error has to be delivered by the time stop returns.
  EXPECT_EQ(handler.entries(),
            (std::vector<std::string>{"start 0",
                                      "error " + std::to_string(-platform::kOperationAborted)}));
}

TEST_F(HTTPDownloaderTest, AUrlThatCannotBeUsedIsReportedAfterTheStartReturned) {
  // In turn: no host, port 0, a port above 65535, a blank in the path, and a line break in the
  // path that would otherwise add a header line to the request.
  for (const char* bad : {"http:///events", "http://127.0.0.1:0/", "http://127.0.0.1:70000/",
                          "http://127.0.0.1:8080/a b", "http://127.0.0.1:8080/a\r\nHost: x"}) {
    // Each URL gets its own reactor, because stopping one ends it for the handler under test.
    Reactor reactor;
    ASSERT_EQ(reactor.start(), 0);
    HTTPDownloader downloader(&reactor, limits_);
    RecordingHandler handler(downloader, bad);
    downloader.queue(&handler);
    EXPECT_TRUE(waitUntil([&] { return handler.results > 0; }));
    reactor.stop();
    // The refusal shows twice, as the return value of download and as one onError, in that order.
    EXPECT_EQ(handler.entries(), (std::vector<std::string>{"start -1", "error -1"})) << bad;
  }
}

namespace {

// response holds the exact bytes the server sends before it closes; expected is the handler's
// entry after "start 0".
struct ResponseCase {
  const char* name;
  std::string response;
  std::string expected;
};

void PrintTo(const ResponseCase& c, std::ostream* out) { *out << c.name; }

}  // namespace

class HTTPResponseTest : public HTTPDownloaderTest,
                         public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(HTTPResponseTest, GivesOneResult) {
  uint16_t port = answerWith(GetParam().response);
  // The start succeeds in every case, even for an answer that cannot be read, because the fault
  // shows only when the response is in.
  EXPECT_EQ(download(url(port, "/")), (std::vector<std::string>{"start 0", GetParam().expected}));
}

// Content-Length works as a minimum: 10 declared with 5 bytes sent is an error, while 2 declared
// still hands over all 5. The header name counts in any case, but only at the start of a header
// line, not in the body or within another value. The status needs exactly three digits after a
// version; 200 and 204 succeed, while 302 and 404 are reported as their own code.
INSTANTIATE_TEST_SUITE_P(
    Download, HTTPResponseTest,
    ::testing::Values(
        ResponseCase{"ExactBody", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabcde",
                     kOk + "abcde" + kNul},
        ResponseCase{"NoBlankAfterTheColon", "HTTP/1.0 200 OK\r\nContent-Length:5\r\n\r\nabcde",
                     kOk + "abcde" + kNul},
        ResponseCase{"LongerBodyIsHandedOverWhole",
                     "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabcde", kOk + "abcde" + kNul},
        ResponseCase{"ShortBody", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabcde", "error -1"},
        ResponseCase{"OneByteShort", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabcde",
                     "error -1"},
        ResponseCase{"NoContentLength", "HTTP/1.0 204 No Content\r\n\r\n", kOk + kNul},
        ResponseCase{"ContentLengthInTheBodyDoesNotCount",
                     "HTTP/1.0 200 OK\r\n\r\nContent-Length: 99",
                     kOk + "Content-Length: 99" + kNul},
        ResponseCase{"RedirectIsAnError", "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n",
                     "error 302"},
        ResponseCase{"UnreadableStatusLine", "garbage\r\n\r\nbody", "error -1"},
        ResponseCase{"StatusThatIsNoNumber", "HTTP/1.0 2OO OK\r\n\r\nbody", "error -1"},
        ResponseCase{"NothingAtAll", "", "error -1"},
        ResponseCase{"LowerCaseHeaderNameWithAShortBody",
                     "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabcde", "error -1"},
        ResponseCase{"CapitalHeaderName", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nabcde",
                     kOk + "abcde" + kNul},
        ResponseCase{"ContentLengthWithinAnotherHeaderDoesNotCount",
                     "HTTP/1.0 200 OK\r\nX-Note: Content-Length: 99\r\n\r\nabcde",
                     kOk + "abcde" + kNul},
        ResponseCase{"EmptyReason", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nab",
                     kOk + "ab" + kNul},
        ResponseCase{"NoReason", "HTTP/1.0 204\r\n\r\n", kOk + kNul},
        ResponseCase{"NoReasonOn404", "HTTP/1.0 404\r\n\r\n", "error 404"},
        ResponseCase{"TwoDigitStatus", "HTTP/1.0 20 OK\r\n\r\nbody", "error -1"},
        ResponseCase{"FourDigitStatus", "HTTP/1.0 2000 OK\r\n\r\nbody", "error -1"},
        ResponseCase{"NoVersion", " 200 OK\r\n\r\nbody", "error -1"}),
    [](const ::testing::TestParamInfo<ResponseCase>& test) {
      return std::string(test.param.name);
    });

namespace {

// port is 0 where the text after the colon is no valid port. Host and path are expected even for a
// URL that is not usable.
struct UrlCase {
  const char* url;
  const char* host;
  int32_t port;
  const char* path;
  bool usable;
};

}  // namespace

// Without a port the default is 80. Only a colon before the first slash starts a port, so "/a:b"
// stays a path. "80x" and 65536, one above the highest port, both give 0 and make the URL
// unusable, as do an empty host and a tab in the path.
TEST(DownloadUrlTest, SplitsHostPortAndPath) {
  const UrlCase cases[] = {
      {"http://config.example:8080/events/list.xml", "config.example", 8080, "/events/list.xml",
       true},
      {"HtTp://config.example/a", "config.example", 80, "/a", true},
      {"config.example", "config.example", 80, "/", true},
      {"config.example:81", "config.example", 81, "/", true},
      {"config.example/a:b", "config.example", 80, "/a:b", true},
      {"http:///events", "", 80, "/events", false},
      {"config.example:/a", "config.example", 0, "/a", false},
      {"config.example:80x/a", "config.example", 0, "/a", false},
      {"config.example:65536/a", "config.example", 0, "/a", false},
      {"config.example/a\tb", "config.example", 80, "/a\tb", false},
  };
  for (const UrlCase& c : cases) {
    DownloadUrl url{HVNString(c.url)};
    EXPECT_STREQ(url.host.c_str(), c.host) << c.url;
    EXPECT_EQ(url.port, c.port) << c.url;
    EXPECT_STREQ(url.path.c_str(), c.path) << c.url;
    EXPECT_EQ(url.usable(), c.usable) << c.url;
  }
}
