"""Shared pieces of the end-to-end tests: vessikd as a child process, free loopback ports, a
server configuration, TLS certificates, a configuration service, a TCP viewer and the operators'
management console."""
import http.client
import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

# The operators' console of scripts/ is the one the tests drive.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from console import Console  # noqa: E402,F401

VESSIKD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else shutil.which("vessikd")
WAIT = 60  # seconds; every wait is bounded by it


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def utc_text(seconds):
    """A time in the server's text form 0, UTC."""
    whole = time.gmtime(seconds)
    return time.strftime("%Y-%m-%d %H:%M:%S", whole) + ".%03d" % int((seconds % 1) * 1000)


class Vessikd:
    """One vessikd process; its standard output is collected line by line."""

    def __init__(self, *args, cwd):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([VESSIKD, "--listen", "127.0.0.1:0", *args], cwd=cwd,
                                     stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        line = self.wait_for("listening on http://127.0.0.1:")
        self.port = int(line.rsplit(":", 1)[1].strip("/\n"))

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, text, limit=WAIT):
        def found():
            return next((l for l in self.lines if l is None or text in l), False)
        with self.cond:
            line = self.cond.wait_for(found, limit)
        if not line:
            raise AssertionError(f"vessikd never printed {text!r}: {self.lines}")
        return line

    def stop(self, sig):
        self.proc.send_signal(sig)
        return self.proc.wait(WAIT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(WAIT)


def make_certificates(directory, pass_phrase):
    """An authority with a server certificate (its key locked with the pass phrase) and a
    console certificate, and a console certificate from another authority; {name: path} of the
    PEM files: ca, server, server_key, console, console_key, stranger, stranger_key."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "make-certificates.sh")
    subprocess.run(["sh", script, directory, pass_phrase], check=True, stdout=subprocess.DEVNULL,
                   timeout=WAIT)
    path = lambda name: os.path.join(directory, name)  # noqa: E731
    return {"ca": path("ca.pem"), "server": path("server.pem"),
            "server_key": path("server-locked.key"), "console": path("console.pem"),
            "console_key": path("console.key"), "stranger": path("stranger.pem"),
            "stranger_key": path("stranger.key")}


def write_server_config(directory, server_id, ports, service_port=None, refresh_interval=600,
                        tls=None, pass_phrase=""):
    """A configuration with every interface on 127.0.0.1, with a service port the
    configuration service's URLs, and with tls (make_certificates) the TLS files; returns its
    path."""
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
    for sub in ("temp", "events", "otf", "errors"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
    path = os.path.join(directory, "server.xml")
    with open(path, "w") as f:
        f.write(f"""<server-config server-id="{server_id}" server-name="e2e{server_id}">
  <coord-client-interface ip-address="127.0.0.1" port="{ports['coord']}"/>
  <ovdss-interface ip-address="127.0.0.1" port="{ports['ovdss']}"/>
  <passive-server-interface ip-address="127.0.0.1" port="{ports['passive']}"/>
  <management-interface ip-address="127.0.0.1" port="{ports['mgmt']}"/>
  <communication-interface ip-address="127.0.0.1" port="{ports['comm']}"/>
{urls}  <temp-log-dir path="{directory}/temp/"/>
  <event-data dirpath="{directory}/events/" max-size="512000"/>
  <otf-content dirpath="{directory}/otf/"/>
  <error-log dirpath="{directory}/errors/"/>
{ssl}</server-config>
""")
    return path


def server_ports():
    return {name: free_port() for name in ("coord", "ovdss", "passive", "mgmt", "comm")}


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

    def login(self, block_id, name="ann"):
        self.send(f"<message type='101'><props username='{name}' block='{block_id}'/></message>")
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


def log_in_when_running(port, block_id, name, until):
    """A viewer logged in to the block as soon as it runs (until then each login is closed), with
    its login response; None when the block has not started by then."""
    while time.time() < until:
        viewer = Viewer(port)
        response = viewer.login(block_id, name)
        if response is not None:
            return viewer, response
        viewer.close()
        time.sleep(0.1)
    return None, None


def console(port, path, command=None):
    """A console request to vessikd's HTTP port (a POST with the command as its "cmd" form value,
    or a GET): (status, content type, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    body = None if command is None else "cmd=" + urllib.parse.quote(command)
    conn.request("POST" if body else "GET", path, body=body,
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    response = conn.getresponse()
    data = response.read().decode("latin-1")
    conn.close()
    return response.status, response.getheader("Content-Type"), data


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
