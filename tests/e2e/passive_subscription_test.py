#!/usr/bin/env python3
"""Passive servers and subscription clients over TLS against vessikd, with a block started from
the configuration service. A passive server is told the running events, registers for the block
and receives its start message, the master's time and every command the console sends to the
event. A subscription client whose certificate's name the block lists receives each item the
script publishes; clients without a certificate from the configured authority are refused, and
a name the block does not list is told of no block."""
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import time
import unittest

import vessik_e2e
from vessik_e2e import (WAIT, Console, block_service, console, make_certificates,
                        mode_questions_script, question, utc_text)

PASS_PHRASE = "e2e pass phrase"

# Each new mode from 3 to 5 publishes that mode's question.
SCRIPT = mode_questions_script()


def block_document(start):
    return f"""<block block-id="42" block-name="Followed" start-time="{utc_text(start)}"
  shutdown-interval="1000">
  <authentication-list><client name="subscriber"/></authentication-list>
  <playtimes>
    <playtime playtime-id="345" event-id="12" playtime-name="Only" default-mode="1">
      <event-script><![CDATA[{SCRIPT}]]></event-script>
      <content>{"".join(question(cid) for cid in (31, 41, 51))}</content>
    </playtime>
  </playtimes>
</block>
""".encode()


class Link(Console):
    """A TLS link of length-prefixed XML frames, with a client certificate when given: the
    console's link, whose frames are plain texts without a NUL."""

    def __init__(self, port, ca, certificate=None, key=None):
        super().__init__(port, ca, certificate, key, timeout=WAIT)

    def send(self, text):
        data = text.encode("latin-1")
        self.channel.sendall(struct.pack(">I", len(data)) + data)

    def next_frame(self, timeout=WAIT):
        """The next frame's text; socket.timeout when none comes in time, EOFError when the
        server has closed the link."""
        self.channel.settimeout(timeout)
        (length,) = struct.unpack(">I", self._read_exactly(4))
        return self._read_exactly(length).decode("latin-1")

    def frame_containing(self, text):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            frame = self.next_frame(max(deadline - time.time(), 0.01))
            if text in frame:
                return frame
        raise AssertionError(f"no frame with {text!r}")


class PassiveSubscriptionTest(unittest.TestCase):
    def setUp(self):
        certificates = tempfile.mkdtemp(prefix="vessik-e2e-tls-")
        self.addCleanup(shutil.rmtree, certificates, True)
        self.tls = make_certificates(certificates, PASS_PHRASE)
        self.service = block_service(block_document(time.time() + 3.0))
        self.addCleanup(self.service.close)
        self.server = vessik_e2e.Server(self, 1, self.service.port, tls=self.tls,
                                        pass_phrase=PASS_PHRASE)
        deadline = time.time() + WAIT
        while "<event " not in self.console("/QueryEvents.tdi"):
            self.assertLess(time.time(), deadline, "the block never ran")
            time.sleep(0.2)

    def console(self, path, command=None):
        return console(self.server.process.port, path, command)[2]

    def link(self, port, certificate):
        link = Link(self.server.ports[port], self.tls["ca"], self.tls[certificate],
                    self.tls[certificate + "_key"])
        self.addCleanup(link.close)
        return link

    def listed_link(self, port, certificate):
        """A link whose first frame, the list of events, names the block: the block is listed
        once the event has read its configuration, a moment after it shows as running."""
        deadline = time.time() + WAIT
        while True:
            link = self.link(port, certificate)
            if '<event block-id="42" name="Followed"/>' in link.next_frame():
                return link
            self.assertLess(time.time(), deadline, "the block was never listed")
            time.sleep(0.2)

    def test_a_passive_server_follows_the_running_block(self):
        passive = self.listed_link("passive", "console")
        passive.send("<register-client block-id='7'/>")
        self.assertEqual(passive.next_frame(), '<failure reason="No such event (7)"/>')
        passive.send("<register-client block-id='42' client-name='mirror'/>")
        self.assertEqual(passive.next_frame(), "<success/>")
        self.assertRegex(passive.next_frame(), r'^<time now-time="[^"]+"/>$')
        start = passive.next_frame()
        self.assertTrue(start.startswith('<start-message master-id="1" block-id="42"'), start)
        self.assertIn('<block block-id="42"', start)

        # The console's commands to the event reach the passive server as the master relays
        # them.
        self.assertIn('success="true"', self.console("/42/do.tdi", "<change-mode mode='5'/>"))
        self.assertTrue(passive.frame_containing("<change-mode ").startswith("<change-mode "))
        self.assertEqual(self.console("/42/do.tdi", "<tear-logs/>"),
                         '<tear-logs success="true"/>')
        passive.frame_containing("<tear-logs/>")

    def test_a_subscriber_receives_the_items_of_its_block(self):
        # The operator's console is shown the tree before the subscriber registers, so that it
        # is there for the one message that tells of the subscription.
        operator = Console(self.server.ports["mgmt"], self.tls["ca"], self.tls["console"],
                           self.tls["console_key"])
        self.addCleanup(operator.close)
        self.assertTrue(operator.wait_until(lambda c: c.nodes, WAIT))
        subscriber = self.listed_link("ovdss", "subscriber")
        subscriber.send("not a document")
        subscriber.send("<register-client block-id='42'/>")
        self.assertTrue(operator.wait_until(lambda c: c.messages_containing(
            "subscriber successfully subscribed to block 42."), WAIT))
        # An unlisted name is told of no block, and cannot subscribe.
        unlisted = self.link("ovdss", "console")
        self.assertEqual(unlisted.next_frame().strip(), "<ovdss-event-list/>")
        unlisted.send("<register-client block-id='42'/>")

        deadline = time.time() + WAIT
        for mode in (3, 4):
            self.console("/42/do.tdi", f"<change-mode mode='{mode}'/>")
            item = subscriber.frame_containing("<question ")
            self.assertIn(f'cid="{mode}1"', item)
        with self.assertRaises(socket.timeout):
            unlisted.next_frame(1.0)
        self.assertLess(time.time(), deadline)

    def test_clients_without_the_authoritys_certificate_are_refused(self):
        for port in ("passive", "ovdss"):
            for certificate in (None, "stranger"):
                try:
                    link = Link(self.server.ports[port], self.tls["ca"],
                                certificate and self.tls[certificate],
                                certificate and self.tls[certificate + "_key"])
                    with self.assertRaises((EOFError, ssl.SSLError, ConnectionError)):
                        link.next_frame()
                    link.close()
                except (ssl.SSLError, ConnectionError):
                    pass  # refused during the handshake


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
