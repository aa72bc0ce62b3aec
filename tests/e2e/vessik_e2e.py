"""Shared pieces of the end-to-end tests: vessikd as a child process, free loopback ports, a
server configuration, TLS certificates, a configuration service, a TCP viewer and the operators'
management console."""
import calendar
import fcntl
import glob
import http.client
import http.server
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

# The operators' console of scripts/ is the one the tests drive.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from console import Console  # noqa: E402,F401

VESSIKD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else shutil.which("vessikd")
WAIT = 60  # seconds; every wait is bounded by it


# A port that is merely free when a test picks it can be taken before vessikd binds it: by the
# kernel for any connect or listener on port 0 (on a loaded machine the server then runs without
# that listener), or by another test. So ports come from outside the kernel's own range, and each
# is claimed, for as long as this process lives, by a lock on its byte of one shared file.
with open("/proc/sys/net/ipv4/ip_local_port_range") as _range:
    _kernel_low, _kernel_high = map(int, _range.read().split())
_PORTS = max(range(10000, _kernel_low), range(_kernel_high + 1, 65536), key=len)
_PORT_CLAIMS = open(os.path.join(tempfile.gettempdir(), "vessik-e2e-ports.lock"), "ab")
_claimed = set()


def _claim(port):
    if port in _claimed:
        return False
    try:
        fcntl.lockf(_PORT_CLAIMS, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
    except OSError:
        return False
    _claimed.add(port)
    return True


def free_port():
    """A loopback port free for TCP and for UDP (the communication port serves both), which
    neither the kernel nor another test takes while this process lives."""
    while True:
        port = random.choice(_PORTS)
        if not _claim(port):
            continue
        with socket.socket() as tcp, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            try:
                tcp.bind(("127.0.0.1", port))
                udp.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


def utc_text(seconds):
    """A time in the server's text form 0, UTC."""
    whole = time.gmtime(seconds)
    return time.strftime("%Y-%m-%d %H:%M:%S", whole) + ".%03d" % int((seconds % 1) * 1000)


def utc_seconds(text):
    """The seconds since the epoch of a time in the server's text form 0, UTC."""
    whole, millis = text.split(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%d %H:%M:%S")) + int(millis) / 1000


class OutputLines:
    """The lines of a child's output as a thread collects them (None after the last): found
    anywhere, or taken one after the other."""

    def __init__(self, stream, name):
        self.name = name
        self.lines = []
        self.taken = 0
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, text, limit=WAIT):
        """The first line holding text (None once the output ended without one)."""
        def found():
            return next((l for l in self.lines if l is None or text in l), False)
        with self.cond:
            line = self.cond.wait_for(found, limit)
        if not line:
            raise AssertionError(f"{self.name} never printed {text!r}: {self.lines}")
        return line

    def next_line(self, limit=WAIT):
        """The line after the one taken last, without its line end; None at the end."""
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.lines) > self.taken, limit):
                raise AssertionError(f"{self.name} printed nothing more in {limit} s: "
                                     f"{self.lines}")
            line = self.lines[self.taken]
            self.taken += line is not None
        return None if line is None else line.rstrip("\n")


class Vessikd:
    """One vessikd process; its standard output is collected line by line."""

    def __init__(self, *args, cwd):
        self.proc = subprocess.Popen([VESSIKD, "--listen", "127.0.0.1:0", *args], cwd=cwd,
                                     stdout=subprocess.PIPE, text=True)
        self.output = OutputLines(self.proc.stdout, "vessikd")
        line = self.wait_for("listening on http://127.0.0.1:")
        self.port = int(line.rsplit(":", 1)[1].strip("/\n"))

    @property
    def lines(self):
        return self.output.lines

    def wait_for(self, text, limit=WAIT):
        return self.output.wait_for(text, limit)

    def stop(self, sig):
        self.proc.send_signal(sig)
        return self.proc.wait(WAIT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(WAIT)


def make_certificates(directory, pass_phrase):
    """An authority with a server certificate (its key locked with the pass phrase), a console
    and a subscriber certificate, and a console certificate from another authority; {name: path}
    of the PEM files: ca, server, server_key, console, console_key, subscriber, subscriber_key,
    stranger, stranger_key."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "make-certificates.sh")
    subprocess.run(["sh", script, directory, pass_phrase], check=True, stdout=subprocess.DEVNULL,
                   timeout=WAIT)
    path = lambda name: os.path.join(directory, name)  # noqa: E731
    return {"ca": path("ca.pem"), "server": path("server.pem"),
            "server_key": path("server-locked.key"), "console": path("console.pem"),
            "console_key": path("console.key"), "subscriber": path("subscriber.pem"),
            "subscriber_key": path("subscriber.key"), "stranger": path("stranger.pem"),
            "stranger_key": path("stranger.key")}


def write_server_config(directory, server_id, ports, service_port=None, refresh_interval=600,
                        tls=None, pass_phrase="", redirect_address=None):
    """A configuration with every interface on 127.0.0.1, with a service port the
    configuration service's URLs, with tls (make_certificates) the TLS files, and with a
    redirect address the one UDP viewers are sent; returns its path."""
    urls = ""
    if service_port is not None:
        base = f"http://127.0.0.1:{service_port}"
        urls = f"""  <config-urls refresh-interval="{refresh_interval}">
    <all-blocks url-before="{base}/event-list/" url-after=".xml"/>
    <one-block url-before="{base}/block/" url-after=".xml"/>
    <one-playtime url-before="{base}/playtime/" url-after=".xml"/>
  </config-urls>
"""
    ssl = ""
    if tls is not None:
        ssl = (f'  <ssl certificate="{tls["server"]}" private-key="{tls["server_key"]}" '
               f'cert-auth-file="{tls["ca"]}" key-pass-phrase="{pass_phrase}"/>\n')
    redirect = f' redirect-address="{redirect_address}"' if redirect_address else ""
    for sub in ("temp", "events", "otf", "errors", "atvef"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
    path = os.path.join(directory, "server.xml")
    with open(path, "w") as f:
        f.write(f"""<server-config server-id="{server_id}" server-name="e2e{server_id}">
  <coord-client-interface ip-address="127.0.0.1" port="{ports['coord']}"/>
  <ovdss-interface ip-address="127.0.0.1" port="{ports['ovdss']}"/>
  <passive-server-interface ip-address="127.0.0.1" port="{ports['passive']}"/>
  <management-interface ip-address="127.0.0.1" port="{ports['mgmt']}"/>
  <communication-interface ip-address="127.0.0.1" port="{ports['comm']}"{redirect}/>
{urls}  <temp-log-dir path="{directory}/temp/"/>
  <event-data dirpath="{directory}/events/" max-size="512000"/>
  <otf-content dirpath="{directory}/otf/"/>
  <error-log dirpath="{directory}/errors/"/>
  <atvef content-dir="{directory}/atvef/"/>
{ssl}</server-config>
""")
    return path


def server_ports():
    return {name: free_port() for name in ("coord", "ovdss", "passive", "mgmt", "comm")}


class Server:
    """One vessikd with its own directory, ports and configuration (the further keywords go to
    write_server_config), removed with the test; it can be killed and started again on the same
    ports. vessikd_args are further flags of vessikd."""

    def __init__(self, test, server_id=1, service_port=None, vessikd_args=(), **config):
        self.vessikd_args = tuple(vessikd_args)
        self.dir = tempfile.mkdtemp(prefix=f"vessik-e2e-{server_id}-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.ports = server_ports()
        self.config = write_server_config(self.dir, server_id, self.ports, service_port, **config)
        self.test = test
        self.start()

    def start(self):
        self.process = Vessikd("--config", self.config, "--trace-dir", self.dir, *self.vessikd_args,
                               cwd=self.dir)
        self.test.addCleanup(self.process.kill)

    def event_logs(self, folders=("events",)):
        """The texts of the event logs (*.xml) in the server's folders, one per file."""
        texts = []
        for folder in folders:
            for path in glob.glob(os.path.join(self.dir, folder, "*.xml")):
                with open(path, encoding="latin-1") as f:
                    texts.append(f.read())
        return texts


class ConfigService:
    """A configuration service on a free loopback port: each path maps to a body (bytes, or a
    function giving them); anything else is 404. It notes every path asked for."""

    def __init__(self, documents):
        self.documents = documents
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                service.requests.append(self.path)
                body = service.documents.get(self.path)
                if callable(body):
                    body = body()
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Viewer:
    """A TCP viewer: sends XML chunks, reads the NUL-ended texts the server sends, each with the
    time it arrived."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.pending = b""
        self.closed = False

    def send(self, text):
        self.sock.sendall(text.encode("latin-1"))

    def login(self, block_id, name="ann", email=None):
        mail = "" if email is None else f" email='{email}'"
        self.send(f"<message type='101'><props username='{name}' block='{block_id}'{mail}/>"
                  "</message>")
        return self.next_text()

    def next_text(self, limit=WAIT):
        """(arrival time, text), or None when the server closed the connection."""
        deadline = time.time() + limit
        while b"\0" not in self.pending:
            self.sock.settimeout(max(0.01, deadline - time.time()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise AssertionError(f"no text within {limit} s")
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self.pending += chunk
        text, self.pending = self.pending.split(b"\0", 1)
        return time.time(), text.decode("latin-1")

    def close(self):
        self.sock.close()


def log_in_when_running(port, block_id, name, until, email=None):
    """A viewer logged in to the block as soon as it runs (until then each login is closed), with
    its login response; None when the block has not started by then."""
    while time.time() < until:
        viewer = Viewer(port)
        response = viewer.login(block_id, name, email)
        if response is not None:
            return viewer, response
        viewer.close()
        time.sleep(0.1)
    return None, None


FORM_TYPE = "application/x-www-form-urlencoded"


def request(port, path, body=None, headers=None):
    """An HTTP request to vessikd's HTTP port (a POST with the body, or a GET) with the headers:
    (status, content type, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    conn.request("POST" if body else "GET", path, body=body, headers=headers or {})
    response = conn.getresponse()
    data = response.read().decode("latin-1")
    conn.close()
    return response.status, response.getheader("Content-Type"), data


def console(port, path, command=None):
    """A console request to vessikd's HTTP port (a POST with the command as its "cmd" form value,
    or a GET): (status, content type, body)."""
    body = None if command is None else "cmd=" + urllib.parse.quote(command)
    return request(port, path, body, {"Content-Type": FORM_TYPE})


def next_matching(viewer, pattern):
    """The next text the viewer receives that matches the pattern; fails when the viewer is
    closed or nothing matches in time."""
    deadline = time.time() + WAIT
    while time.time() < deadline:
        received = viewer.next_text(deadline - time.time())
        if received is None:
            raise AssertionError(f"closed while waiting for {pattern}")
        if re.search(pattern, received[1]):
            return received[1]
    raise AssertionError(f"nothing matched {pattern}")


def mode_questions_script(first=""):
    """An event script that runs `first`, then sends on each new mode from 3 to 5 that mode's
    question (cid mode * 10 + 1)."""
    return f"""
var s = new EventState();
{first}
var last = s.GetMode();
while (true) {{
  var mode = s.GetMode();
  if (mode != last && mode >= 3 && mode <= 5) s.SendContent(9, mode * 10 + 1);
  last = mode;
  s.BlockUntil(600000);
}}
"""


def question(cid):
    """A question of one answer, as a block's content carries it."""
    return (f'<question cid="{cid}" text="Q{cid}"><question-choices>'
            '<answer number="1" text="A"/></question-choices></question>')


def block_service(block_document):
    """A configuration service whose event list names block 42 as changed a minute ago, and
    which serves the block's document."""
    listed = utc_text(time.time() - 60)
    return ConfigService({
        "/event-list/1.xml":
            f'<event-list><event block-id="42" last-modified="{listed}"/></event-list>'.encode(),
        "/block/42.xml": block_document,
    })


# UDP viewers: datagrams with a 16-byte big-endian header (magic "KX", version 4, length, type,
# session id, value) carrying messages in their binary form.
import struct  # noqa: E402

UDP_HEADER = struct.Struct(">HHHHII")
UDP_MAGIC, UDP_VERSION, NO_SESSION = 0x4B58, 4, 0xDEADBEEF
DATA, ACK, ERROR, SESSION_REQUEST, SESSION_REPLY, KEEP_ALIVE, KEEP_ALIVE_REPLY = 0, 1, 2, 6, 7, 8, 9
LOGIN, LOGOUT = 5, 19  # message types


def udp_packet(kind, session, value, payload=b"", magic=UDP_MAGIC, version=UDP_VERSION,
               length=None):
    """A datagram; the length field is the datagram's own unless given."""
    if length is None:
        length = UDP_HEADER.size + len(payload)
    return UDP_HEADER.pack(magic, version, length, kind, session, value) + payload


class UdpPacket:
    """A datagram from the server with the time it arrived (the kernel's stamp, on the clock of
    time.time()); one shorter than a header reads as if padded with zeros, so that only its length
    field and size tell."""

    def __init__(self, arrival, data):
        self.arrival, self.data = arrival, data
        (self.magic, self.version, self.length, self.kind, self.session,
         self.value) = UDP_HEADER.unpack(data[:UDP_HEADER.size].ljust(UDP_HEADER.size, b"\0"))
        self.payload = data[UDP_HEADER.size:]

    def __repr__(self):
        return (f"UdpPacket(kind={self.kind}, session={self.session:#x}, value={self.value}, "
                f"payload={self.payload!r})")


def wire_text(text):
    return text.encode("latin-1") + b"\0"


def login_payload(block_id, name):
    """A login in its binary form: the name, seven empty texts, gender, user data, start score
    and block id; a client sends it without stamps."""
    return (struct.pack(">H", LOGIN) + wire_text(name) + wire_text("") * 7 + b"X" + wire_text("")
            + struct.pack(">ii", 0, block_id))


# Linux's socket option that stamps each datagram with the time the kernel received it (the
# option's value on x86 and ARM; Python does not name it).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESPEC = struct.Struct("@qq")


class UdpViewer:
    """A UDP viewer on a socket of its own on a loopback address (127.0.0.2 stands for another
    host), whose datagrams a thread collects as they arrive, each with the kernel's time of
    arrival, so that a reader thread held up on a loaded machine does not move it; it numbers its
    own data packets from 1."""

    def __init__(self, port, host="127.0.0.1"):
        self.server = ("127.0.0.1", port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.settimeout(0.1)
        self.session = None
        self.seq = 0
        self.packets = []
        self.cond = threading.Condition()
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while not self.closed:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(TIMESPEC.size))
            except socket.timeout:
                continue
            except OSError:
                return
            arrival = time.time()
            for level, kind, stamp in ancillary:
                if (level, kind) == (socket.SOL_SOCKET, SO_TIMESTAMPNS):
                    seconds, nanoseconds = TIMESPEC.unpack(stamp[:TIMESPEC.size])
                    arrival = seconds + nanoseconds / 1e9
            with self.cond:
                self.packets.append(UdpPacket(arrival, data))
                self.cond.notify_all()

    def send(self, datagram):
        self.sock.sendto(datagram, self.server)

    def send_packet(self, kind, value=0, payload=b""):
        self.send(udp_packet(kind, self.session, value, payload))

    def send_data(self, payload):
        """A data packet with the next sequence number, which it returns."""
        self.seq += 1
        self.send_packet(DATA, self.seq, payload)
        return self.seq

    def ack(self, seq):
        self.send_packet(ACK, seq)

    def keep_alive(self):
        self.send_packet(KEEP_ALIVE)

    def next_packet(self, limit=WAIT):
        with self.cond:
            if not self.cond.wait_for(lambda: self.packets, limit):
                raise AssertionError(f"no datagram within {limit} s")
            return self.packets.pop(0)

    def received_within(self, seconds):
        """Every datagram that arrives in the next seconds (and any not taken before)."""
        time.sleep(seconds)
        with self.cond:
            packets, self.packets = self.packets, []
        return packets

    def open_session(self):
        """Asks for a session and keeps its id, numbering its data packets from 1 again; the
        session reply."""
        self.send(udp_packet(SESSION_REQUEST, NO_SESSION, 0))
        reply = self.next_packet()
        self.session, self.seq = reply.session, 0
        return reply

    def login(self, block_id, name, until):
        """A session logged in as soon as the block runs, with its login response acknowledged;
        the response, or None when the block has not started by then. Until it runs each login
        is refused with error code 1 and the session waits for the next, which goes out with the
        next number; a session purged meanwhile (error code 2) is asked for again."""
        self.open_session()
        while time.monotonic() < until:
            seq = self.send_data(login_payload(block_id, name))
            acked, response = False, None
            while not acked or response is None:
                packet = self.next_packet()
                if packet.kind == ERROR:
                    if packet.value >> 16 == 2:
                        self.open_session()
                    break
                if packet.kind == ACK and packet.value == seq:
                    acked = True
                elif packet.kind == DATA:
                    response = packet
            else:
                self.ack(response.value)
                return response
            time.sleep(0.1)
        return None

    def close(self):
        self.closed = True
        self.sock.close()
