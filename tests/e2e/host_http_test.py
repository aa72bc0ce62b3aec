#!/usr/bin/env python3
"""vessikd with the server module: start-up, the request dispatch over real HTTP, TCP viewers on
the communication port, shut-down."""
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

from vessik_e2e import (NO_SESSION, SESSION_REPLY, SESSION_REQUEST, WAIT, UdpViewer, Vessikd,
                        free_port, udp_packet)

FIRST = "The first directory name must be a valid show ID"
SECOND = "The second directory name must be a valid playtime ID"
UNPARSED = "Unable to parse the requested page from the specified URL"
SUFFIX = "The requested file does not end in .hvn or .tdi"
TD_NO_DATA = ('<td-error id="-1" msg="This appears to be a TechDirector commands, but no data '
              'was posted"/>')
TD_TOO_MUCH = ('<td-error id="-2" msg="Too much data was posted.  The TechDirector craps out at '
               '48k of posted data"/>')
EMPTY_EVENT_LIST = '<?xml version="1.0" encoding="UTF-8"?>\n<event-list/>'


def sockets_of(pid):
    """{(protocol, port)} of the sockets the process holds that listen (TCP) or are bound (UDP),
    as the kernel lists them."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = set()
    for protocol, listening in (("tcp", "0A"), ("tcp6", "0A"), ("udp", "07"), ("udp6", "07")):
        with open(f"/proc/net/{protocol}") as table:
            for line in list(table)[1:]:
                fields = line.split()
                if fields[9] in inodes and fields[3] == listening:
                    found.add((protocol[:3], int(fields[1].rsplit(":", 1)[1], 16)))
    return found


def request(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    return response, data


class HostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vessik-e2e-")
        ports = {name: free_port() for name in
                 ("coord", "ovdss", "passive", "mgmt", "comm")}
        config = os.path.join(cls.dir, "server.xml")
        with open(config, "w") as f:
            f.write(f"""<server-config server-id="7" server-name="e2e">
  <coord-client-interface ip-address="127.0.0.1" port="{ports['coord']}"/>
  <ovdss-interface ip-address="127.0.0.1" port="{ports['ovdss']}"/>
  <passive-server-interface ip-address="127.0.0.1" port="{ports['passive']}"/>
  <management-interface ip-address="127.0.0.1" port="{ports['mgmt']}"/>
  <communication-interface ip-address="127.0.0.1" port="{ports['comm']}"/>
</server-config>
""")
        # Only 127.0.0.2 may post console commands, so 127.0.0.1 shows the refusal.
        cls.server = Vessikd("--config", config, "--trace-dir", cls.dir,
                             "--console-allow", "127.0.0.2", cwd=cls.dir)
        cls.comm_port = ports["comm"]

    @classmethod
    def tearDownClass(cls):
        if cls.server.proc.poll() is None:
            cls.server.proc.kill()
            cls.server.proc.wait(WAIT)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def connect(self, source="127.0.0.1"):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT,
                                          source_address=(source, 0))
        conn.connect()
        self.addCleanup(conn.close)
        return conn

    def check(self, conn, method, path, status, body, content_type=None, payload=None):
        sock = conn.sock
        response, data = request(conn, method, path, payload)
        self.assertEqual(response.status, status, path)
        self.assertEqual(data.decode("latin-1"), body, path)
        self.assertEqual(int(response.getheader("Content-Length")), len(data), path)
        self.assertEqual(response.getheader("Content-Type"), content_type, path)
        self.assertFalse(response.will_close, path)
        self.assertIs(conn.sock, sock, "the connection was kept open")
        return response

    def test_banner_printed(self):
        self.server.wait_for("You are running the Vessik server, built ")

    def test_malformed_page_paths_are_404_with_their_text(self):
        conn = self.connect()
        cases = [
            ("/0/3/welcome.hvn", FIRST), ("/x/3/welcome.hvn", FIRST),
            ("//3/welcome.hvn", FIRST), ("/12/welcome.hvn", SECOND),
            ("/12/3/.hvn", UNPARSED), ("/12/3/page.html", SUFFIX), ("/", SUFFIX),
        ]
        for path, reason in cases:
            self.check(conn, "GET", path, 404,
                       f"Error: Improperly formatted page name: {path}\n{reason}", "text/plain")

    def test_pages_missing_without_a_content_directory(self):
        conn = self.connect()
        for path, name in (("/12/3/welcome.hvn", "welcome"), ("/12/3/WELCOME.HVN?a=1", "WELCOME")):
            self.check(conn, "GET", path, 404,
                       f"Unable to find file {name}.hvn for show 3 in block 12\n"
                       "and no FileNotFoundError.hvn file exists.", "text/html")

    def test_a_page_name_is_escaped_where_it_enters_html(self):
        conn = self.connect()
        self.check(conn, "GET", "/42/345/%3Cscript%3Ealert(1)%3C%2Fscript%3E.hvn", 404,
                   "Unable to find file &lt;script&gt;alert(1)&lt;/script&gt;.hvn for show 345 in "
                   "block 42\nand no FileNotFoundError.hvn file exists.", "text/html")
        # The dispatch's own texts echo the path as plain text.
        self.check(conn, "GET", "/x/3/%3Cb%3E.hvn", 404,
                   f"Error: Improperly formatted page name: /x/3/<b>.hvn\n{FIRST}", "text/plain")

    def test_the_udp_interface_answers_a_session_request(self):
        viewer = UdpViewer(self.comm_port)
        self.addCleanup(viewer.close)
        viewer.send(udp_packet(SESSION_REQUEST, NO_SESSION, 0))
        reply = viewer.next_packet()
        self.assertEqual(reply.kind, SESSION_REPLY, reply)
        self.assertNotIn(reply.session, (0, NO_SESSION), reply)

    def test_console_documents(self):
        conn = self.connect("127.0.0.2")
        self.check(conn, "GET", "/12/do.tdi", 200, TD_NO_DATA, "text/xml")
        self.check(conn, "POST", "/12/do.TDI", 200, TD_TOO_MUCH, "text/xml",
                   payload=b"x" * 60000)
        self.check(conn, "GET", "/Status.tdi", 200,
                   '<td-error id="-3" msg="Unknown TechDirector command: Status"/>', "text/xml")
        self.check(conn, "GET", "/%3Ca%26%22b%3E.tdi", 200,
                   '<td-error id="-3" msg="Unknown TechDirector command: '
                   '&lt;a&amp;&quot;b&gt;"/>', "text/xml")
        self.check(conn, "POST", "/12/do.tdi", 200,
                   '<td-error id="5" msg="The requested event (12) does not exist"/>',
                   "text/xml", payload=b"cmd=%3Cx%2F%3E")
        self.check(conn, "POST", "/12/do.tdi", 200,
                   '<td-error id="6" msg="Unable to parse XML: line 1, column 3, Unexpected end '
                   'of document"><![CDATA[<x]]></td-error>', "text/xml", payload=b"cmd=%3Cx")
        self.check(conn, "POST", "/12/do.tdi", 200, "", "text/xml", payload=b"no field")
        self.check(conn, "GET", "/queryEVENTS.tdi", 200, EMPTY_EVENT_LIST, "text/xml")

    def test_console_refused_from_other_addresses(self):
        conn = self.connect("127.0.0.1")
        refused = "Forbidden: console commands are not accepted from this address\n"
        self.check(conn, "GET", "/Status.tdi", 403, refused, "text/plain")
        self.check(conn, "POST", "/12/do.tdi", 403, refused, "text/plain", payload=b"x" * 70000)
        # Pages are not console commands.
        self.check(conn, "GET", "/12/welcome.hvn", 404,
                   f"Error: Improperly formatted page name: /12/welcome.hvn\n{SECOND}",
                   "text/plain")

    def test_curl_sees_the_same(self):
        curl = shutil.which("curl")
        if curl is None:
            self.skipTest("curl is not installed")
        url = f"http://127.0.0.1:{self.server.port}/12/x.hvn"
        result = subprocess.run([curl, "-sS", "-i", url], capture_output=True, text=True,
                                timeout=WAIT)
        self.assertIn("HTTP/1.1 404", result.stdout)
        self.assertIn(f"{SECOND}", result.stdout)

    def viewer(self):
        sock = socket.create_connection(("127.0.0.1", self.comm_port), timeout=WAIT)
        self.addCleanup(sock.close)
        return sock

    def assert_quiet(self, sock, text):
        """Nothing comes back and the connection stays open."""
        sock.settimeout(0.3)
        with self.assertRaises(socket.timeout, msg=text):
            sock.recv(1)
        sock.settimeout(WAIT)

    def test_tcp_viewers_get_no_reply_to_what_is_not_a_login(self):
        sock = self.viewer()
        for chunk in (b"garbage", b"<props username='ann' block='12'/>",
                      b"<message type='101'><props block='12'/>",
                      b"<message type='104'><props id='3' answer='1'/></message>"):
            sock.sendall(chunk)
            self.assert_quiet(sock, chunk)

    def test_tcp_login_for_a_block_that_does_not_run_is_closed_without_bytes(self):
        sock = self.viewer()
        sock.sendall(b"<message type='101'><props username='ann' block='12'/></message>")
        self.assertEqual(sock.recv(4096), b"")

    def test_zz_sigterm_stops_cleanly(self):
        # Named to run last: it ends the shared server, here with a viewer still connected.
        idle = self.viewer()
        self.assert_quiet(idle, "idle viewer")
        self.assertEqual(self.server.stop(signal.SIGTERM), 0)
        self.server.wait_for("vessikd: stopped")
        idle.settimeout(WAIT)
        self.assertEqual(idle.recv(4096), b"")  # the server closed it on its way out


class NoConfigurationTest(unittest.TestCase):
    def test_starts_nothing_answers_and_stops_on_sigint(self):
        work = tempfile.mkdtemp(prefix="vessik-e2e-")
        self.addCleanup(shutil.rmtree, work, True)
        env_free = Vessikd("--trace-dir", work, cwd=work)
        try:
            conn = http.client.HTTPConnection("127.0.0.1", env_free.port, timeout=WAIT)
            response, data = request(conn, "GET", "/Status.tdi")
            self.assertEqual(response.status, 200)
            response, data = request(conn, "GET", "/QueryEvents.tdi")
            self.assertEqual((response.status, data.decode()), (200, EMPTY_EVENT_LIST))
            conn.close()
            # Nothing of the server listens: the HTTP port is the process's only socket.
            self.assertEqual(sockets_of(env_free.proc.pid), {("tcp", env_free.port)})
        finally:
            self.assertEqual(env_free.stop(signal.SIGINT), 0)
        env_free.wait_for("vessikd: stopped")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
