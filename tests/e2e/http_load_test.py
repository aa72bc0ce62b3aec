#!/usr/bin/env python3
"""vessikd under load from strangers: unfinished requests from another address (127.0.0.2)
leave the HTTP interface open to everyone else, cost no thread and are closed after the idle
time; one address holds at most its share of the connections; libmicrohttpd's lines go to the
trace file, not to standard output; a page of many field comments is answered; and a vessikd
started with a soft limit of 1,024 descriptors holds 5,000 TCP viewers."""
import os
import resource
import selectors
import socket
import sys
import time
import unittest

from vessik_e2e import (WAIT, Server, Viewer, block_service, console, log_in_when_running,
                        next_matching, request, utc_text)

STRANGER = "127.0.0.2"
UNFINISHED = 3000
VIEWERS = 5000
# Half a request header, and then nothing.
HALF_HEADER = b"GET /42/345/page.hvn HTTP/1.1\r\nHost: stranger\r\nX-Slow: "
# A request from 127.0.0.1 is answered promptly: a bound that holds on a loaded machine, far
# below the time the stranger's connections stay open.
PROMPTLY = 15
RESERVED_DESCRIPTORS = 256

# The test itself holds thousands of sockets.
SOFT, HARD = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (HARD, HARD))


def default_share(hard):
    """The connections one address may hold by default: a tenth of the connection limit, which
    is half of the descriptors less the reserve."""
    return max(1, (hard - RESERVED_DESCRIPTORS) // 2 // 10)


def threads_of(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(condition, limit=WAIT):
    """Whether the condition came true within the limit; looked at every tenth of a second."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def soft_descriptor_limit(pid):
    with open(f"/proc/{pid}/limits") as limits:
        line = next(line for line in limits if line.startswith("Max open files"))
        return int(line.split()[3])


class Stranger:
    """Connections from 127.0.0.2 that each send half a request header; it tells which ones
    the server has closed."""

    def __init__(self, port, count):
        self.selector = selectors.DefaultSelector()
        self.open = set()
        self.closed = 0
        for _ in range(count):
            sock = socket.socket()
            sock.bind((STRANGER, 0))
            sock.connect(("127.0.0.1", port))
            try:
                sock.sendall(HALF_HEADER)
            except OSError:  # closed by the server at once
                sock.close()
                self.closed += 1
                continue
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ)
            self.open.add(sock)

    def collect(self, timeout=0.0):
        """Notes the connections the server closed (they read as ended or reset)."""
        for key, _ in self.selector.select(timeout):
            sock = key.fileobj
            try:
                data = sock.recv(4096)
            except (ConnectionResetError, BlockingIOError):
                data = b""
            if not data:
                self.selector.unregister(sock)
                self.open.discard(sock)
                sock.close()
                self.closed += 1

    def wait_closed(self, count, limit=WAIT):
        """Waits until the server has closed that many; false when it has not in time."""
        deadline = time.monotonic() + limit
        while self.closed < count and time.monotonic() < deadline:
            self.collect(min(1.0, deadline - time.monotonic()))
        return self.closed >= count

    def close(self):
        for sock in self.open:
            sock.close()
        self.selector.close()


class UnfinishedRequestsTest(unittest.TestCase):
    def stranger(self, server, count=UNFINISHED):
        stranger = Stranger(server.process.port, count)
        self.addCleanup(stranger.close)
        return stranger

    def assert_answered_promptly(self, server):
        started = time.monotonic()
        status, _, _ = request(server.process.port, "/42/345/missing.hvn")
        self.assertEqual(status, 404)
        self.assertLess(time.monotonic() - started, PROMPTLY)

    def test_held_unfinished_requests_cost_no_thread_and_go_after_the_idle_time(self):
        server = Server(self, vessikd_args=("--max-per-address", "0", "--idle-timeout", "20"))
        pid = server.process.proc.pid
        stranger = self.stranger(server)
        # The server has taken every one of them (and closed none).
        self.assertTrue(wait_until(lambda: open_descriptors(pid) >= UNFINISHED),
                        open_descriptors(pid))
        stranger.collect()
        self.assertEqual(stranger.closed, 0, "the server holds every unfinished request")
        self.assert_answered_promptly(server)
        # Its I/O threads, module threads and the server's own: nowhere near one per request.
        self.assertLess(threads_of(pid), 300)
        # Nothing more comes on them, so each goes after its idle time.
        self.assertTrue(stranger.wait_closed(UNFINISHED), f"{stranger.closed} closed")
        self.assert_answered_promptly(server)

    def test_one_address_holds_only_its_share(self):
        server = Server(self)
        pid = server.process.proc.pid
        self.assertEqual(soft_descriptor_limit(pid), HARD)
        share = default_share(HARD)
        self.assertLess(share, UNFINISHED)
        stranger = self.stranger(server)
        # The server closes every connection past the share at once, and keeps the share.
        self.assertTrue(stranger.wait_closed(UNFINISHED - share), f"{stranger.closed} closed")
        self.assert_answered_promptly(server)
        stranger.collect()
        self.assertEqual(len(stranger.open), share)
        # libmicrohttpd's lines about it are in the trace file, held back to a few a second,
        # and none on standard output.
        with open(os.path.join(server.dir, "vessik.log"), encoding="latin-1") as log:
            library = [line for line in log if "libmicrohttpd: " in line]
        self.assertTrue(library)
        self.assertLess(len(library), (UNFINISHED - share) // 2)
        self.assertFalse([line for line in server.process.lines
                          if line and "connection" in line.lower()])


class PagesTest(unittest.TestCase):
    def test_a_page_of_many_field_comments_is_answered(self):
        server = Server(self)
        # About 32 MB of page: one replacement over the whole text per comment would take minutes.
        comments = 1600000
        path = os.path.join(server.dir, "atvef", "42", "345", "many.hvn")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as page:
            page.write("text/html\n" + "<!--HVN.SessionID-->" * comments)
        # A login for a block that does not run gets the offline reply, session id 0, in every
        # comment; the answer comes long before the client's time-out.
        status, _, body = request(server.process.port, "/42/345/many.hvn?type=5&name=ann")
        self.assertEqual((status, body), (200, "0" * comments))


WAITING_SCRIPT = "var s = new EventState(); while (true) s.BlockUntil(600000);"


def viewers_block(start):
    return f"""<block block-id="42" block-name="Crowd" start-time="{utc_text(start)}">
  <playtimes>
    <playtime playtime-id="345" event-id="12" playtime-name="Only" default-mode="1">
      <event-script><![CDATA[{WAITING_SCRIPT}]]></event-script>
      <content><textblock cid="8" text="first"/></content>
    </playtime>
  </playtimes>
</block>
""".encode()


class DescriptorLimitTest(unittest.TestCase):
    def test_started_with_1024_descriptors_it_holds_5000_tcp_viewers(self):
        service = block_service(viewers_block(time.time()))
        self.addCleanup(service.close)
        # As an ordinary shell starts it; the server raises its own soft limit.
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, HARD))
        try:
            server = Server(self, 1, service.port)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (HARD, HARD))
        self.assertEqual(soft_descriptor_limit(server.process.proc.pid), HARD)
        port = server.ports["comm"]
        first, response = log_in_when_running(port, 42, "v0", time.time() + WAIT)
        self.assertIsNotNone(response, "the block never started")
        viewers = [first]
        self.addCleanup(lambda: [viewer.close() for viewer in viewers])
        for number in range(1, VIEWERS):
            viewer = Viewer(port)
            viewers.append(viewer)
            self.assertIsNotNone(viewer.login(42, f"v{number}"), f"viewer {number} was closed")
        # Every one of them is still there and gets the block's next item.
        status, _, _ = console(server.process.port, "/42/do.tdi",
                               "<content distribute='true'><textblock cid='9' "
                               "text='to everyone'/></content>")
        self.assertEqual(status, 200)
        for viewer in viewers:
            next_matching(viewer, "to everyone")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
