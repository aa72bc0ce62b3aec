#!/usr/bin/env python3
"""UDP viewers on vessikd's communication port: sessions opened with the redirect address,
refusals and datagrams that get no answer at all; viewers that log in to a running block,
receive its script's content in the binary form packet by packet, acknowledge it, keep alive,
follow a new port and log out; a viewer that stops acknowledging, whose message is resent on
growing time-outs and given up for the next one; and a stranger on another address, which can
neither take a viewer's session nor, flooding session requests, keep a new viewer out."""
import signal
import socket
import struct
import sys
import threading
import time
import unittest

from vessik_e2e import (ACK, DATA, ERROR, KEEP_ALIVE, KEEP_ALIVE_REPLY, LOGOUT, NO_SESSION,
                        SESSION_REPLY, SESSION_REQUEST, UDP_MAGIC, UDP_VERSION, WAIT, Server,
                        UdpViewer, block_service, login_payload, udp_packet, utc_text)

REDIRECT = "127.0.0.9"
TEXT = 12  # message type of a text block
ITEMS = 3  # the script sends the text blocks 1, 2, 3, 1, ... one a second
SCRIPT = f"""
var s = new EventState();
for (var i = 0; i < 120; i++) {{
  s.BlockUntil(1000);
  s.SendContent({TEXT}, 1 + i % {ITEMS});
}}
"""
# Resend time-outs of a message whose round trips are short, the last before its give-up; each
# is noticed by a check that runs once a second.
TIMEOUTS = (2.0, 2.5, 3.125, 3.906, 4.882)
CHECK_PERIOD = 1.0
# The gaps between a message's transmissions are measured on the kernel's stamps of their
# arrival, so a reader thread held up does not move them. From below they are bound tightly: the
# server never sends again before the time-out (less a tick's rounding). From above loosely: on
# a loaded machine the check that notices a time-out may itself run late; the bound only has to
# tell a resend that came from one that never came.
EARLY, LATE = 0.01, CHECK_PERIOD + 3.0
STRANGER = "127.0.0.2"  # another host's address
MAX_WAITING_SESSIONS = 16384  # sessions that have not logged in yet, at most
POLL_RESPONSE = struct.pack(">HIBI", 8, 6, 1, 0)  # poll 6, answer 1, no points
# Error packets carry their code in bytes 12-13 and zero in bytes 14-15.
ERROR_UNHANDLED, ERROR_UNKNOWN_SESSION = 1 << 16, 2 << 16
POLL_LENGTH = 16 + len(POLL_RESPONSE)  # a data packet's length with that message
# Datagrams dropped without an answer, each made for a session id that the server does not know:
# as data with a sound header, each would get an error packet naming that id.
DROPPED = (
    ("wrong magic", lambda s: udp_packet(DATA, s, 1, POLL_RESPONSE, magic=UDP_MAGIC + 1)),
    ("wrong version", lambda s: udp_packet(DATA, s, 1, POLL_RESPONSE, version=UDP_VERSION - 1)),
    ("length one short", lambda s: udp_packet(DATA, s, 1, POLL_RESPONSE, length=POLL_LENGTH - 1)),
    ("length one long", lambda s: udp_packet(DATA, s, 1, POLL_RESPONSE, length=POLL_LENGTH + 1)),
    ("type 10", lambda s: udp_packet(10, s, 1, POLL_RESPONSE)),
    ("type 9 from a client", lambda s: udp_packet(KEEP_ALIVE_REPLY, s, 1, POLL_RESPONSE)),
    ("type 5", lambda s: udp_packet(5, s, 1, POLL_RESPONSE)),
    ("undecodable payload", lambda s: udp_packet(DATA, s, 1, b"\x00\x05ann")),
    ("keep-alive of an unknown session", lambda s: udp_packet(KEEP_ALIVE, s, 0)),
    ("acknowledgement of an unknown session", lambda s: udp_packet(ACK, s, 1)),
)


def block_document(start, script=SCRIPT):
    content = "".join(f'<textblock cid="{item}" text="text {item}" duration="5"/>'
                      for item in range(1, ITEMS + 1))
    return f"""<block block-id="42" block-name="UDP" start-time="{utc_text(start)}">
  <loginresponse>welcome</loginresponse>
  <playtimes>
    <playtime playtime-id="345" event-id="12" playtime-name="Only" default-mode="1">
      <event-script><![CDATA[{script}]]></event-script>
      <content>{content}</content>
    </playtime>
  </playtimes>
</block>
""".encode()


class WireReader:
    """Reads a message's binary form field by field; fails past its end."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def number(self, size):
        if self.at + size > len(self.data):
            raise AssertionError(f"message ends early: {self.data!r}")
        value = int.from_bytes(self.data[self.at:self.at + size], "big")
        self.at += size
        return value

    def text(self):
        end = self.data.find(b"\0", self.at)
        if end < 0:
            raise AssertionError(f"text without its NUL: {self.data!r}")
        value = self.data[self.at:end].decode("latin-1")
        self.at = end + 1
        return value

    def stamps(self):
        """The two stamps that end every message the server sends."""
        stamps = (self.number(2), self.number(2))
        if self.at != len(self.data):
            raise AssertionError(f"bytes after the stamps: {self.data!r}")
        return stamps


def decode_login_response(payload):
    wire = WireReader(payload)
    kind, block = wire.number(2), wire.number(4)
    wire.number(4), wire.number(4)  # show, app
    for _ in range(4):  # scene, segment, round, round offset
        wire.number(2)
    login_data = wire.text()
    wire.stamps()
    return kind, block, login_data


def decode_text_block(payload):
    """(type, item id, text) of a text block without media or variable fields."""
    wire = WireReader(payload)
    kind, item = wire.number(2), wire.number(4)
    wire.text()  # title
    media, fields = wire.number(1), wire.number(1)
    if (media, fields) != (0, 0):
        raise AssertionError(f"unexpected media or fields: {payload!r}")
    for _ in range(5):  # sponsor, its image and URL, pulled-content name and request id
        wire.text()
    wire.number(2), wire.number(2)  # type id, location
    text = wire.text()
    wire.number(4)  # duration
    wire.stamps()
    return kind, item, text


def expect_gaps(test, sends, timeouts):
    """Each transmission came its time-out after the one before it."""
    gaps = [round(b.arrival - a.arrival, 3) for a, b in zip(sends, sends[1:])]
    for gap, timeout in zip(gaps, timeouts):
        test.assertTrue(timeout - EARLY <= gap <= timeout + LATE,
                        f"gaps {gaps} for time-outs {timeouts}")


def next_item(item):
    return item % ITEMS + 1


def first_of_kind(viewer, kind, limit):
    """The viewer's first datagram of the kind within the limit, or None."""
    deadline = time.monotonic() + limit
    while deadline > time.monotonic():
        try:
            packet = viewer.next_packet(deadline - time.monotonic())
        except AssertionError:
            return None
        if packet.kind == kind:
            return packet
    return None


def log_in_through_losses(viewer, block_id, name, tries=20):
    """Logs in on a new session, asking again for whatever gets no answer within half a second,
    as a receiver does when datagrams are lost (a flooded socket drops some); the login response
    with its acknowledgement sent, or None."""
    reply = None
    for _ in range(tries):
        viewer.send(udp_packet(SESSION_REQUEST, NO_SESSION, 0))
        reply = first_of_kind(viewer, SESSION_REPLY, 0.5)
        if reply is not None:
            break
    if reply is None:
        return None
    viewer.session, viewer.seq = reply.session, 0
    login = login_payload(block_id, name)
    seq = viewer.send_data(login)
    for _ in range(tries):
        response = first_of_kind(viewer, DATA, 0.5)
        if response is not None:
            viewer.ack(response.value)
            return response
        viewer.send_packet(DATA, seq, login)
    return None


class Flood:
    """Session requests from one socket on the host, as fast as the server takes them, for at
    most twice the longest wait; it counts the replies. After each burst it waits a moment for
    the replies: a flood faster than the server reads only fills the server's socket, which then
    drops a viewer's datagrams with the flood's whatever the server does (and even so it sends
    far more than the few hundred a second that kept every waiting place taken)."""

    BURST, PAUSE = 64, 0.02

    def __init__(self, port, host):
        self.server = ("127.0.0.1", port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(self.PAUSE)
        self.replies = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        request = udp_packet(SESSION_REQUEST, NO_SESSION, 0)
        deadline = time.monotonic() + 2 * WAIT
        while not self.done.is_set() and time.monotonic() < deadline:
            for _ in range(self.BURST):
                self.sock.sendto(request, self.server)
            for _ in range(self.BURST):
                try:
                    self.sock.recv(64)
                except socket.timeout:
                    break
                self.replies += 1

    def wait_for_replies(self, count):
        deadline = time.monotonic() + WAIT
        while self.replies < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.replies >= count

    def stop(self):
        self.done.set()
        self.thread.join()
        self.sock.close()


class UdpViewersTest(unittest.TestCase):
    def setUp(self):
        # The server asks for its list five seconds after it starts; the block starts after that.
        self.start = time.time() + 9.0
        self.until = time.monotonic() + 9.0 + WAIT
        self.service = block_service(block_document(self.start))
        self.addCleanup(self.service.close)
        host = Server(self, 1, self.service.port, redirect_address=REDIRECT)
        self.dir, self.comm_port, self.server = host.dir, host.ports["comm"], host.process

    def viewer(self):
        viewer = UdpViewer(self.comm_port)
        self.addCleanup(viewer.close)
        return viewer

    def expect_header(self, packet):
        """A header the server wrote: magic, version and the datagram's own length."""
        self.assertEqual((packet.magic, packet.version, packet.length),
                         (UDP_MAGIC, UDP_VERSION, len(packet.data)), packet)

    def expect_control(self, packet, kind, session, value):
        """A control packet of the server: a header alone."""
        self.expect_header(packet)
        self.assertEqual((packet.kind, packet.session, packet.value, packet.length),
                         (kind, session, value, 16), packet)

    def log_in(self, viewer, name):
        """Logs in on a session of its own, with the login numbered 1, once the block runs."""
        response = viewer.login(42, name, self.until)
        self.assertIsNotNone(response, "the block never started")
        self.expect_header(response)
        self.assertEqual(response.value, 1, "the server numbers its messages from 1")
        self.assertEqual(decode_login_response(response.payload), (16, 42, "welcome"))

    def next_text(self, viewer, limit=WAIT):
        """The viewer's next datagram, a text block of its session; the packet and its item."""
        packet = viewer.next_packet(limit)
        self.expect_header(packet)
        self.assertEqual((packet.kind, packet.session), (DATA, viewer.session), packet)
        kind, item, text = decode_text_block(packet.payload)
        self.assertEqual((kind, text), (TEXT, f"text {item}"), packet)
        return packet, item

    def expect_next_text(self, viewer, after, after_item, limit=WAIT):
        """The message after the one numbered after: the next number and the next item."""
        packet, item = self.next_text(viewer, limit)
        self.assertEqual((packet.value, item), (after + 1, next_item(after_item)), packet)
        return packet, item

    @staticmethod
    def next_control(viewer):
        """The viewer's next datagram that is no data packet; data may cross it."""
        while True:
            packet = viewer.next_packet()
            if packet.kind != DATA:
                return packet

    def test_sessions_refusals_and_datagrams_without_an_answer(self):
        viewer = self.viewer()
        reply = viewer.open_session()
        self.assertNotIn(reply.session, (0, NO_SESSION))
        self.expect_control(reply, SESSION_REPLY, reply.session,
                            struct.unpack(">I", socket.inet_aton(REDIRECT))[0])
        again = viewer.open_session()
        self.assertNotEqual(again.session, reply.session, "every request makes a session")

        viewer.keep_alive()
        self.expect_control(viewer.next_packet(), KEEP_ALIVE_REPLY, viewer.session, 0)
        # A session without an event refuses what is no login, and the refused number counts as
        # received: its repeat, and a packet numbered 0, are only acknowledged.
        for seq, kind, value in ((1, ERROR, ERROR_UNHANDLED), (1, ACK, 1), (0, ACK, 0)):
            viewer.send_packet(DATA, seq, POLL_RESPONSE)
            self.expect_control(viewer.next_packet(), kind, viewer.session, value)
        viewer.send(udp_packet(DATA, 12345, 1, POLL_RESPONSE))
        self.expect_control(viewer.next_packet(), ERROR, 12345, ERROR_UNKNOWN_SESSION)
        # A login for a block that does not run is refused the same way and leaves the session
        # waiting for a login: its repeat is only acknowledged, and the session still answers.
        for kind, value in ((ERROR, ERROR_UNHANDLED), (ACK, 2)):
            viewer.send_packet(DATA, 2, login_payload(77, "ann"))
            self.expect_control(viewer.next_packet(), kind, viewer.session, value)
        viewer.keep_alive()
        self.expect_control(viewer.next_packet(), KEEP_ALIVE_REPLY, viewer.session, 0)

        # Each dropped datagram names a session of its own, so that an answer tells its case.
        cases = [(name, 1000 + i, make(1000 + i)) for i, (name, make) in enumerate(DROPPED, 1)]
        cases.append(("15 bytes", viewer.session,
                      udp_packet(KEEP_ALIVE, viewer.session, 0, length=15)[:15]))
        for _, _, datagram in cases:
            viewer.send(datagram)
        viewer.send(udp_packet(DATA, 999, 1, POLL_RESPONSE))  # the one that is answered
        self.expect_control(viewer.next_packet(), ERROR, 999, ERROR_UNKNOWN_SESSION)
        names = {session: name for name, session, _ in cases}
        answered = [names.get(packet.session, packet) for packet in viewer.received_within(1.0)]
        self.assertEqual(answered, [])
        self.assertEqual(self.server.stop(signal.SIGTERM), 0)

    def test_viewers_receive_acknowledge_move_and_stall(self):
        ann, bob = self.viewer(), self.viewer()
        self.log_in(ann, "ann")
        self.log_in(bob, "bob")

        # Bob stops acknowledging at his first content. Acknowledgements of numbers other than
        # the one in flight change nothing.
        stalled, stalled_item = self.next_text(bob)
        self.assertEqual(stalled.value, 2)
        bob.ack(stalled.value + 1)
        bob.ack(stalled.value - 1)

        # Ann acknowledges each message: the script's items in order, numbered one by one.
        packet, item = self.next_text(ann)
        for _ in range(3):
            ann.ack(packet.value)
            packet, item = self.expect_next_text(ann, packet.value, item)
        # While that message waits for her acknowledgement, nothing else can come: her login
        # repeated with its number is acknowledged again and not handled as a second login (whose
        # response would be the next message).
        ann.send_packet(DATA, 1, login_payload(42, "ann"))
        self.expect_control(ann.next_packet(), ACK, ann.session, 1)

        # A keep-alive from a new socket of her address (a NAT's new mapping) moves her session
        # there: the resend of the unacknowledged message goes to the new port, and so does what
        # follows.
        moved = self.viewer()
        moved.session, moved.seq = ann.session, ann.seq
        moved.keep_alive()
        self.expect_control(moved.next_packet(), KEEP_ALIVE_REPLY, ann.session, 0)
        resent, _ = self.next_text(moved)
        self.assertEqual((resent.value, resent.payload), (packet.value, packet.payload))
        moved.ack(resent.value)
        following, _ = self.expect_next_text(moved, packet.value, item)
        moved.ack(following.value)
        self.assertEqual(ann.received_within(0), [], "nothing more to the old address")

        # Her logout ends the session: soon her data packets name an unknown session.
        logout = moved.send_data(struct.pack(">H", LOGOUT))
        self.expect_control(self.next_control(moved), ACK, ann.session, logout)
        for _ in range(50):  # the removal is queued: until then the lost session refuses them
            moved.send_data(POLL_RESPONSE)
            answer = self.next_control(moved)
            if (answer.kind, answer.value) == (ERROR, ERROR_UNKNOWN_SESSION):
                break
            time.sleep(0.1)
        self.expect_control(answer, ERROR, ann.session, ERROR_UNKNOWN_SESSION)

        # Bob's message went out five times with its number, each resend a time-out after the
        # one before, 1.25 times longer each time, and noticed up to a check period late; the
        # fifth time-out gives it up, and the next message of the queue goes out with the next
        # number.
        sends = [stalled]
        while len(sends) < len(TIMEOUTS):
            sends.append(bob.next_packet())
            self.assertEqual((sends[-1].kind, sends[-1].value, sends[-1].payload),
                             (DATA, stalled.value, stalled.payload), sends[-1])
        given_up, given_up_item = self.expect_next_text(bob, stalled.value, stalled_item)
        sends.append(given_up)
        expect_gaps(self, sends, TIMEOUTS)
        # Acknowledged again, he gets the next of his waiting messages: it is the next number,
        # so the acknowledgement let it out, and it comes before the message in flight could
        # have timed out, so no resend check did.
        acked = time.time()
        bob.ack(given_up.value)
        following, _ = self.expect_next_text(bob, given_up.value, given_up_item)
        self.assertLess(following.arrival - acked, TIMEOUTS[0])
        self.assertEqual(self.server.stop(signal.SIGTERM), 0)

    def test_a_stranger_on_another_address(self):
        """A stranger on another address that knows a viewer's session id is answered as if the id
        were unknown, and changes nothing of the viewer's session; flooding session requests, it
        holds only the room that others leave, and a new viewer still logs in."""
        ann = self.viewer()
        self.log_in(ann, "ann")
        stranger = UdpViewer(self.comm_port, STRANGER)
        self.addCleanup(stranger.close)
        stranger.session = ann.session
        stranger.keep_alive()
        stranger.send_packet(DATA, 0xFFFFFFFF, struct.pack(">H", LOGOUT))
        self.expect_control(stranger.next_packet(), ERROR, ann.session, ERROR_UNKNOWN_SESSION)

        # Ann's messages still come to her, one after the other, and her own logout is taken.
        packet, item = self.next_text(ann)
        for _ in range(2):
            ann.ack(packet.value)
            packet, item = self.expect_next_text(ann, packet.value, item)
        ann.ack(packet.value)
        logout = ann.send_data(struct.pack(">H", LOGOUT))
        self.expect_control(self.next_control(ann), ACK, ann.session, logout)
        self.assertEqual(stranger.received_within(0), [], "the stranger got more than its refusal")

        flood = Flood(self.comm_port, STRANGER)
        self.addCleanup(flood.stop)
        # Once the flood has had about as many sessions as may wait for a login (a few of its
        # requests or replies may be lost), which used to shut every other address out.
        self.assertTrue(flood.wait_for_replies(MAX_WAITING_SESSIONS - Flood.BURST), flood.replies)
        cat = self.viewer()
        response = log_in_through_losses(cat, 42, "cat")
        self.assertIsNotNone(response, "the flood kept a viewer of another address out")
        self.expect_header(response)
        self.assertEqual(decode_login_response(response.payload), (16, 42, "welcome"))
        flood.stop()
        self.assertEqual(self.server.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
