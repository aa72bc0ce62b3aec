// TLS sockets against real TLS clients on 127.0.0.1 (Python's ssl module, and a hand-written
// ClientHello for a cipher no TLS library offers any more), with certificates made by the
// openssl command: client verification, refused clients, pass phrases, the handshake time-out,
// close notifications, the peer's common name, and the context's errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/SocketErrors.h"
#include "runtime/ListeningSocket.h"
#include "runtime/Reactor.h"
#include "runtime/SSLConnectedSocket.h"
#include "runtime/SSLContext.h"
#include "tests/platform/Loopback.h"
#include "tests/runtime/ChildProcess.h"
#include "tests/runtime/Journal.h"
#include "tests/runtime/ScratchDirectory.h"
#include "tests/runtime/TestSupport.h"

namespace {

// Each test plays both ends of a TLS connection. The fixture makes fresh certificates, starts a
// reactor and listens on a loopback port; a Python client or a raw TCP descriptor then connects,
// and the factory builds an echo socket for it. The socket's hooks write to a journal shared with
// the test, which compares those entries with what the client printed or received. Hooks run apart
// from the test thread, so tests wait for the journal to reach a size before reading it. Settings
// on the factory must be in place before a client connects. The context error tests build contexts
// directly instead.
constexpr char kPassPhrase[] = "correct horse 7391";

// A CA, a server certificate, client certificates of several subjects, the server key locked
// with kPassPhrase, a key of another kind (OpenSSL refuses a key of the certificate's kind that
// does not fit it when loading it already), and the CA in a form that loads as a trust anchor but
// names no CA for clients.
constexpr char kCertificateScript[] = R"SH(
set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
issue() {
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -out "$1.pem" 2>/dev/null
}
key ca.key
openssl req -x509 -new -key ca.key -subj "/CN=Vessik Test CA" -days 2 -out ca.pem
issue server "/CN=localhost"
issue console "/C=US/O=Example/CN=console-7"
issue tricky "/O=Example/OU=CN=x/CN=console-7"
issue nameless "/O=Example/OU=CN=x"
openssl pkey -in server.key -aes256 -passout "pass:$2" -out server-locked.key
openssl genpkey -algorithm ED25519 -out other.key
openssl x509 -in ca.pem -trustout -out ca-trusted.pem
)SH";

// argv: port, CA file, client certificate and key ("-" for none), mode. Prints what it sees.
// "echo": read a frame, send "one" and "two", read two frames. "handshake": read a frame.
// "burst": 200 one-byte frames in one record, then read their echoes.
// "shutdown": read a frame, then wait for the close notification, answer it, then wait for the
// end of the TCP stream.
constexpr char kClientScript[] = R"PY(
import socket, ssl, struct, sys

port, ca, cert, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.load_verify_locations(ca)
if cert != "-":
    context.load_cert_chain(cert, key)

def read_exactly(channel, n):
    data = b""
    while len(data) < n:
        chunk = channel.recv(n - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data

def read_frame(channel):
    (length,) = struct.unpack(">I", read_exactly(channel, 4))
    return read_exactly(channel, length).decode()

def send_frame(channel, text):
    channel.sendall(struct.pack(">I", len(text)) + text.encode())

try:
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    channel = context.wrap_socket(raw, suppress_ragged_eofs=False)
    print("handshake", channel.version(), flush=True)
    print("got", read_frame(channel), flush=True)
    if mode == "echo":
        send_frame(channel, "one")
        send_frame(channel, "two")
        print("got", read_frame(channel), flush=True)
        print("got", read_frame(channel), flush=True)
    elif mode == "burst":
        channel.sendall(b"".join(struct.pack(">I", 1) + b"x" for _ in range(200)))
        for _ in range(200):
            read_frame(channel)
        print("echoed 200", flush=True)
    elif mode == "shutdown":
        print("close_notify" if channel.recv(1) == b"" else "data", flush=True)
        plain = channel.unwrap()
        print("unwrapped", flush=True)
        print("tcp_eof" if plain.recv(1) == b"" else "data", flush=True)
except Exception as error:
    print("failed", type(error).__name__, flush=True)
)PY";

// The TLS sockets still alive, deleted by the fixture once the reactor has stopped.
std::mutex liveMutex;
// Guarded by liveMutex. A socket takes itself out when destroyed, so whatever is left at the end
// can be deleted without deleting anything twice.
std::set<BaseSocket*> liveSockets;

// What a server link would do: greet with "hello <common name>" when ready, echo each frame,
// and note every hook.
class EchoSocket : public SSLConnectedSocket {
 public:
  struct Behaviour {
    bool shutdownWhenReady = false;  // after the greeting, call shutdown twice
  };

  // Keeps a reference to the journal, which must outlive the socket, but its own copy of the
  // behaviour, so a later change in the factory doesn't reach a socket already made.
  EchoSocket(int handle, const InetAddr& peer, SSLContext* context, Journal& journal,
             const Behaviour& behaviour)
      : SSLConnectedSocket(handle, peer, context), journal_(journal), behaviour_(behaviour) {
    std::lock_guard<std::mutex> guard(liveMutex);
    liveSockets.insert(this);
  }
  // Takes liveMutex, which is not recursive: deleting a socket while holding that mutex would
  // deadlock.
  ~EchoSocket() override {
    std::lock_guard<std::mutex> guard(liveMutex);
    liveSockets.erase(this);
  }

  // Runs once the handshake has succeeded. A peer with no certificate or no common name appears as
  // "(none)", in the journal and in the greeting alike.
  void onReady() override {
    HVNString name;
    std::string commonName = getPeerCommonName(name) ? name.c_str() : "(none)";
    journal_.add("ready cn=" + commonName);
    std::string greeting = "hello " + commonName;
    // The greeting is sent ahead of any shutdown, because the client's "shutdown" mode reads one
    // frame before it waits for the close notification.
    sendMessage(greeting.data(), static_cast<int32_t>(greeting.size()));
    if (behaviour_.shutdownWhenReady) {
      int first = shutdown();
      int second = shutdown();
      // Both results and the state go into a single entry, so the test can compare the outcome of
      // the two calls as one string.
      journal_.add("shutdown " + std::to_string(first) + " " + std::to_string(second) + " state " +
                   std::to_string(getState()));
    }
  }
  void onMessage(const char* payload, int32_t length) override {
    // Built from the explicit length, so the payload needs no terminating zero and may hold zero
    // bytes.
    std::string text(payload, length);
    // Noted before the echo is sent: a client that has received an echo proves that its entry is
    // already in the journal.
    journal_.add("message " + text);
    std::string echo = "echo:" + text;
    sendMessage(echo.data(), static_cast<int32_t>(echo.size()));
  }
  void onError(int code) override {
    // Noted before the base class acts, so this entry stands ahead of any that the base call leads
    // to.
    journal_.add("error " + std::to_string(code));
    SSLConnectedSocket::onError(code);
  }
  void onClose(bool graceful) override {
    // The state is read before the base class runs, so the entry shows the state in which the hook
    // was called: 1 for the refused handshakes below, 4 after a completed shutdown.
    journal_.add(std::string(graceful ? "close(true)" : "close(false)") + " state " +
                 std::to_string(getState()));
    SSLConnectedSocket::onClose(graceful);
  }

 private:
  Journal& journal_;
  Behaviour behaviour_;
};

// Reads its public settings anew for every connection. Apart from the atomic pointer they have no
// locking, so a test sets them before it listens and leaves them alone afterwards.
class EchoFactory : public SocketFactory {
 public:
  EchoFactory(Reactor& reactor, Journal& journal) : reactor_(reactor), journal_(journal) {}

  BaseSocket* create(int handle, const InetAddr& peer) override {
    auto* socket = new EchoSocket(handle, peer, context, journal_, behaviour);
    // Set before the socket joins the reactor, so the reactor never handles it with another
    // time-out than the test asked for.
    socket->setHandshakeTimeout(handshakeTimeoutMs);
    socket->addToReactor(&reactor_);
    // Published last: a test that sees a non-null pointer finds a socket already configured and
    // added to the reactor.
    last = socket;
    return socket;
  }

  // Borrowed from the fixture, which sets it before the listener exists.
  SSLContext* context = nullptr;
  EchoSocket::Behaviour behaviour;
  int32_t handshakeTimeoutMs = SSLConnectedSocket::kHandshakeTimeoutMs;
  // Atomic because the test thread polls it while the factory stores to it. It carries no
  // ownership and holds only the newest socket.
  std::atomic<EchoSocket*> last{nullptr};

 private:
  Reactor& reactor_;
  Journal& journal_;
};

// A TLS 1.2 ClientHello that offers RC4-SHA and RC4-MD5 and nothing else.
std::string rc4OnlyClientHello() {
  // The explicit lengths keep the zero bytes, at which a plain literal would end. Version 2,
  // random 32, empty session id 1, cipher list 6 (length 4, then two suites) and compression 2
  // make 43 bytes.
  std::string body = std::string("\x03\x03", 2) + std::string(32, '\x42') + std::string(1, '\0') +
                     std::string("\x00\x04\x00\x05\x00\x04", 6) + std::string("\x01\x00", 2);
  // Type 1 and a three-byte length whose upper two bytes are fixed at zero, so the body must stay
  // below 256 bytes. Here the last length byte is 43 and the message comes to 47 bytes.
  std::string handshake = std::string("\x01\x00\x00", 3) + static_cast<char>(body.size()) + body;
  // Record header: type 0x16, version 3.1 and a two-byte length with its high byte fixed at zero.
  // The low byte is 47, which gives 52 bytes on the wire.
  return std::string("\x16\x03\x01\x00", 4) + static_cast<char>(handshake.size()) + handshake;
}

class SSLSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.write("make-certificates.sh", kCertificateScript);
    clientScript_ = scratch_.write("tls_client.py", kClientScript);
    // The script takes the directory as its first argument and the pass phrase as its second,
    // quoted so that the shell keeps it in one piece. A failure here keeps the test body from
    // running, but TearDown still runs.
    ASSERT_EQ(runScript("sh " + scratch_.file("make-certificates.sh") + " " + scratch_.path() +
                        " '" + kPassPhrase + "'"),
              0)
        << "the certificates could not be made";
    ASSERT_EQ(reactor_.start(), 0);
  }
  void TearDown() override {
    // Comes first, so that the reactor is no longer working on the sockets and the listener when
    // they are deleted below.
    reactor_.stop();
    // The set is copied under the lock and deleted from outside it: each destructor locks
    // liveMutex and erases its own entry, which would deadlock under the lock and upset a loop
    // over the set itself.
    std::set<BaseSocket*> rest;
    {
      std::lock_guard<std::mutex> guard(liveMutex);
      rest = liveSockets;
    }
    for (BaseSocket* socket : rest) delete socket;
    // Released here, while the reactor and the factory it was given still exist.
    listener_.reset();
  }

  // Listens with a context of the server certificate; clients need a certificate of the CA
  // when asked.
  void listen(bool clientAuthentication, const std::string& key = "server.key",
              const std::string& phrase = "") {
    // Owned by the fixture and made before the listener, so no connection can reach the factory
    // without a context.
    context_ = std::make_unique<SSLContext>(
        scratch_.file("server.pem").c_str(), scratch_.file(key).c_str(), phrase.c_str(),
        scratch_.file("ca.pem").c_str(), SSLContext::kDefaultCipherList, clientAuthentication);
    factory_.context = context_.get();
    // Port 0 lets the system pick a free port, so parallel runs don't collide; port() reads back
    // the one chosen.
    listener_ = std::make_unique<ListeningSocket>(InetAddr("127.0.0.1", 0), &factory_);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(listener_->listen(ListeningSocket::kBacklog), 0);
    // From here on the reactor can accept clients, so the factory's time-out and behaviour must be
    // settled before this call.
    reactor_.addSocket(listener_.get());
  }
  // Valid only after listen(), which creates the listener.
  uint16_t port() { return listener_->getAddress().getPort(); }

  // Runs the Python client to its end and returns what it printed.
  std::vector<std::string> runClient(const std::string& certificate, const std::string& mode) {
    // "console" becomes the paths of console.pem and console.key; an empty name becomes "-", which
    // makes the client load no certificate.
    std::string cert = certificate.empty() ? "-" : scratch_.file(certificate + ".pem");
    std::string key = certificate.empty() ? "-" : scratch_.file(certificate + ".key");
    ChildProcess client({"python3", clientScript_, std::to_string(port()), scratch_.file("ca.pem"),
                         cert, key, mode});
    std::vector<std::string> lines = client.readLines();
    // The script catches its exceptions and prints "failed", so a refused handshake still exits
    // with 0. Another status means that the script itself broke down.
    EXPECT_EQ(client.wait(), 0);
    return lines;
  }
  // A raw TCP client, and our socket for its connection once the factory has made it.
  int connectRaw() {
    int fd = loopback::connectTo(port());
    EXPECT_GE(fd, 0);
    // The pointer is never reset, so this waits only for the first connection of a test; a second
    // call would return at once. EXPECT is used because gtest's ASSERT macros need a function
    // returning void.
    EXPECT_TRUE(waitUntil([&] { return factory_.last.load() != nullptr; }));
    return fd;
  }

  TempTraceDir traces_;
  ScratchDirectory scratch_;
  std::string clientScript_;
  Reactor reactor_;
  Journal journal_;
  // Declared after the reactor and the journal it refers to, so it is destroyed before them.
  EchoFactory factory_{reactor_, journal_};
  std::unique_ptr<SSLContext> context_;
  std::unique_ptr<ListeningSocket> listener_;
};

}  // namespace

TEST_F(SSLSocketTest, AVerifiedClientExchangesFramesBothWays) {
  listen(true);
  std::vector<std::string> client = runClient("console", "echo");
  ASSERT_EQ(client.size(), 4u) << ::testing::PrintToString(client);
  // A prefix test: rfind from position 0 can match only at the start. TLS 1.2 and 1.3 both pass.
  EXPECT_EQ(client[0].rfind("handshake TLSv1.", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(client.begin() + 1, client.end()),
            (std::vector<std::string>{"got hello console-7", "got echo:one", "got echo:two"}));
  ASSERT_TRUE(journal_.waitForSize(3));
  std::vector<std::string> entries = journal_.entries();
  // Only the first three entries are compared, since the client's departure may add more at any
  // moment.
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 3),
            (std::vector<std::string>{"ready cn=console-7", "message one", "message two"}));
}

// A read stops after a bounded number of frames; the rest of a record, decrypted already and
// out of poll's sight, is read in the passes that follow.
TEST_F(SSLSocketTest, ManyFramesInOneRecordAreAllDelivered) {
  listen(true);
  // Each frame is a four-byte length and one byte of text, so 200 of them make 1000 bytes, well
  // within the 16384 that one TLS record can carry.
  std::vector<std::string> client = runClient("console", "burst");
  EXPECT_EQ(client.back(), "echoed 200") << ::testing::PrintToString(client);
  // No wait is needed: the client prints its line after reading all 200 echoes, and each message
  // is noted before its echo is sent.
  EXPECT_EQ(journal_.countOf("message x"), 200u);
}

TEST_F(SSLSocketTest, AClientWithoutACertificateIsRefused) {
  listen(true);
  std::vector<std::string> client = runClient("", "handshake");
  ASSERT_FALSE(client.empty());
  // Only the last line is checked. Under TLS 1.3 the client can finish its side of the handshake,
  // and print so, before the server's refusal reaches it.
  EXPECT_EQ(client.back().rfind("failed ", 0), 0u) << client.back();
  ASSERT_TRUE(journal_.waitForSize(2));
  // The comparison covers the whole journal, so it also shows that onReady was not called for the
  // refused client.
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"error -25", "close(false) state 1"}));
}

TEST_F(SSLSocketTest, AClientOfferingOnlyRc4IsRefused) {
  // No client certificate is asked for, which leaves the cipher list as the ground for the
  // refusal.
  listen(false);
  int fd = connectRaw();
  loopback::writeAll(fd, rc4OnlyClientHello());
  // Five bytes of record header (type, version, length) and two of alert, so the level is at index
  // 5 and the description at index 6.
  std::string answer = loopback::readBytes(fd, 7);
  ASSERT_EQ(answer.size(), 7u);
  EXPECT_EQ(answer[0], '\x15') << "an alert record";
  EXPECT_EQ(answer[5], '\x02') << "fatal";
  EXPECT_EQ(answer[6], '\x28') << "handshake_failure";
  ASSERT_TRUE(journal_.waitForSize(2));
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"error -25", "close(false) state 1"}));
  ::close(fd);
}

TEST_F(SSLSocketTest, APassPhraseProtectedKeyLoadsThroughTheCallbackAndIsNeverWritten) {
  listen(false, "server-locked.key", kPassPhrase);
  EXPECT_EQ(runClient("", "handshake").back(), "got hello (none)");
  ASSERT_TRUE(journal_.waitForSize(1));
  EXPECT_EQ(journal_.entries()[0], "ready cn=(none)");
  // Searched after the key has been loaded and a client greeted, so lines written during either
  // step are covered.
  for (const std::string& line : traces_.traceLines()) {
    EXPECT_EQ(line.find(kPassPhrase), std::string::npos) << line;
  }
  for (const std::string& line : traces_.crashLines()) {
    EXPECT_EQ(line.find(kPassPhrase), std::string::npos) << line;
  }
}

TEST_F(SSLSocketTest, AClientThatSendsNothingIsClosedWhenTheHandshakeTimeOutPasses) {
  // Must precede listen(), since the factory hands the value to a socket as it is created. The
  // short time keeps the test quick.
  factory_.handshakeTimeoutMs = 200;
  listen(false);
  int fd = connectRaw();
  // An empty result means that the connection ended without a single byte, not even an alert,
  // being sent.
  EXPECT_TRUE(loopback::readToEnd(fd).empty());  // waits for the close
  ASSERT_TRUE(journal_.waitForSize(2));
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"error " + std::to_string(-platform::kConnectionTimedOut),
                                      "close(false) state 1"}));
  ::close(fd);
}

TEST_F(SSLSocketTest, SendMessageBeforeTheHandshakeEndsReturns10057AndSendsNothing) {
  // The default handshake time-out applies here and has to outlast the test; otherwise its error
  // entry would break the empty-journal check at the end.
  listen(false);
  int fd = connectRaw();
  EchoSocket* socket = factory_.last;
  int onReactor = 0;
  // Reading onReactor straight afterwards relies on runOnReactor returning only when the function
  // has run.
  runOnReactor(reactor_, [&] { onReactor = socket->sendMessage("early", 5); });
  EXPECT_EQ(onReactor, -platform::kNotConnected);
  EXPECT_EQ(socket->sendMessage("early", 5), -platform::kNotConnected) << "from another thread";
  EXPECT_FALSE(loopback::readable(fd, 100)) << "something was sent";
  EXPECT_TRUE(journal_.entries().empty()) << "a client that sends nothing calls no hook";
  ::close(fd);
}

TEST_F(SSLSocketTest, ShutdownSendsOneCloseNotifyAndEndsWhenThePeerAnswers) {
  factory_.behaviour.shutdownWhenReady = true;
  listen(false);
  std::vector<std::string> client = runClient("", "shutdown");
  ASSERT_EQ(client.size(), 5u) << ::testing::PrintToString(client);
  // The TLS version line is skipped. The client wraps its socket with suppress_ragged_eofs off, so
  // a bare TCP end would raise an exception; "close_notify" therefore proves that a real
  // notification came. "tcp_eof" shows that the server closed the connection after the answer.
  EXPECT_EQ(std::vector<std::string>(client.begin() + 1, client.end()),
            (std::vector<std::string>{"got hello (none)", "close_notify", "unwrapped", "tcp_eof"}));
  ASSERT_TRUE(journal_.waitForSize(3));
  // The second shutdown found the state past "established" and did nothing; the connection
  // counted as shut down once the client's notification had come.
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"ready cn=(none)", "shutdown 0 0 state 3",
                                                          "close(true) state 4"}));
}

namespace {

// The name becomes part of the gtest test name, so it must be unique and hold only letters, digits
// and underscores. The certificate is a base name from the script, and "(none)" is expected where
// the subject has no common name.
struct CommonNameCase {
  const char* name;
  const char* certificate;
  const char* expected;
};

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of the
// struct; without it a failure would print raw bytes.
void PrintTo(const CommonNameCase& c, std::ostream* out) { *out << c.name; }

}  // namespace

class SSLCommonNameTest : public SSLSocketTest,
                          public ::testing::WithParamInterface<CommonNameCase> {};

// Checks the name twice, as greeted to the client and as noted in the journal.
TEST_P(SSLCommonNameTest, IsReadByItsNid) {
  listen(true);
  EXPECT_EQ(runClient(GetParam().certificate, "handshake").back(),
            std::string("got hello ") + GetParam().expected);
  ASSERT_TRUE(journal_.waitForSize(1));
  EXPECT_EQ(journal_.entries()[0], std::string("ready cn=") + GetParam().expected);
}

// In "tricky" and "nameless" the organisational unit's text is itself "CN=x". Searching the
// printed subject for "CN=" could yield "x"; the expected results are the real common name in the
// first and none in the second.
INSTANTIATE_TEST_SUITE_P(TLS, SSLCommonNameTest,
                         ::testing::Values(CommonNameCase{"Plain", "console", "console-7"},
                                           CommonNameCase{"AfterAUnitWhoseTextHoldsCN", "tricky",
                                                          "console-7"},
                                           CommonNameCase{"NoneAtAll", "nameless", "(none)"}),
                         [](const ::testing::TestParamInfo<CommonNameCase>& test) {
                           return std::string(test.param.name);
                         });

namespace {

// Certificate, key and CA are file names in the scratch directory, with an empty string for none.
// Phrase and ciphers are passed on unchanged, and code is the error expected.
struct ContextErrorCase {
  const char* name;
  const char* certificate;
  const char* key;
  const char* phrase;
  const char* ca;
  const char* ciphers;
  bool clientAuthentication;
  int code;
};

void PrintTo(const ContextErrorCase& c, std::ostream* out) { *out << c.name; }

}  // namespace

class SSLContextErrorTest : public SSLSocketTest,
                            public ::testing::WithParamInterface<ContextErrorCase> {};

TEST_P(SSLContextErrorTest, ThrowsItsCodeAndText) {
  const ContextErrorCase& c = GetParam();
  // Leaves an empty name empty, so that a setting left out isn't turned into a path within the
  // scratch directory.
  auto path = [&](const char* name) {
    return HVNString(*name == '\0' ? "" : scratch_.file(name).c_str());
  };
  try {
    SSLContext context(path(c.certificate), path(c.key), c.phrase, path(c.ca), c.ciphers,
                       c.clientAuthentication);
    // Without this, a constructor that accepted the bad settings would let the test pass.
    ADD_FAILURE() << "nothing thrown";
  } catch (const SSLContextError& e) {
    EXPECT_EQ(e.getCode(), c.code);
    // Compares with the class's own table, which shows that the exception carries the text of its
    // code; the wording itself is pinned by the last test.
    EXPECT_STREQ(e.getMessage(), SSLContextError::textOf(c.code));
  }
}

// Each case spoils one setting and keeps the others usable, so that the expected code can come
// from that setting alone. For instance, other.key is a sound key that loads by itself, so the
// error expected is the mismatch, -5, and not the load failure, -4. An empty CA counts as an error
// only in the case that asks for client authentication.
INSTANTIATE_TEST_SUITE_P(
    TLS, SSLContextErrorTest,
    ::testing::Values(ContextErrorCase{"MissingCertificate", "absent.pem", "server.key", "", "",
                                       "HIGH", false, -3},
                      ContextErrorCase{"WrongPassPhrase", "server.pem", "server-locked.key",
                                       "wrong", "", "HIGH", false, -4},
                      ContextErrorCase{"NoPassPhrase", "server.pem", "server-locked.key", "", "",
                                       "HIGH", false, -4},
                      ContextErrorCase{"KeyThatFitsNotTheCertificate", "server.pem", "other.key",
                                       "", "", "HIGH", false, -5},
                      ContextErrorCase{"UnknownCiphers", "server.pem", "server.key", "", "",
                                       "NO-SUCH-CIPHER", false, -6},
                      ContextErrorCase{"ClientAuthenticationWithoutCa", "server.pem", "server.key",
                                       "", "", "HIGH", true, -7},
                      ContextErrorCase{"MissingCa", "server.pem", "server.key", "", "absent.pem",
                                       "HIGH", true, -8},
                      ContextErrorCase{"CaThatNamesNoCa", "server.pem", "server.key", "",
                                       "ca-trusted.pem", "HIGH", true, -9}),
    [](const ::testing::TestParamInfo<ContextErrorCase>& test) {
      return std::string(test.param.name);
    });

TEST(SSLContextErrorTextTest, EachCodeHasTheTextOperatorsKnow) {
  // Written out in full rather than taken from the class, so any change to the wording or spelling
  // of a message fails here.
  const std::pair<int, const char*> texts[] = {
      {-1, "Unable to intialize the SSL protocol with SSLv23_server_method()"},
      {-2, "Unable to allocate a new SSL context with SSL_CTX_new()"},
      {-3, "The specified certificate could not be loaded"},
      {-4, "The specified private key file could not be loaded"},
      {-5, "The specified certificate does not match the specified private key file"},
      {-6, "The specified cipher list is invalid or does not match any known ciphers"},
      {-7, "Client authentication was requested, but no valid CA list was provided"},
      {-8, "Unable to load the specified list of valid CAs"},
      {-9, "Unable to load the list of valid CA names for client authentication"},
  };
  for (const auto& [code, text] : texts) {
    SSLContextError error(code);
    EXPECT_EQ(error.getCode(), code);
    EXPECT_STREQ(error.getMessage(), text);
  }
  // One past the last code: an unknown code gives a null pointer, not an empty string, so callers
  // of textOf must allow for null.
  EXPECT_EQ(SSLContextError::textOf(-10), nullptr);
}
