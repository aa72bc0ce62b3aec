#!/usr/bin/env python3
"""A UDP viewer that logs in to a running block and then never acknowledges again: each of its
messages goes out five times on growing time-outs and is given up for the next; the sixth
give-up in a row loses the viewer, whose session is then refused and whose logout the event log
records as lost. Takes about two minutes, the time the server gives a silent viewer."""
import signal
import sys
import time
import unittest

from vessik_e2e import ACK, DATA, ERROR, WAIT, Server, UdpViewer, block_service
from udp_viewers_test import (ERROR_UNHANDLED, ERROR_UNKNOWN_SESSION, POLL_RESPONSE, TEXT,
                              TIMEOUTS, block_document, decode_text_block, expect_gaps)

GIVE_UPS = 6  # the first give-up does not count toward the row of five
# One text block a second for longer than the viewer can last, so its queue never runs dry.
SCRIPT = f"""
var s = new EventState();
for (var i = 0; i < 600; i++) {{
  s.BlockUntil(1000);
  s.SendContent({TEXT}, 1);
}}
"""


class UdpLostViewerTest(unittest.TestCase):
    def test_a_viewer_that_never_acknowledges_is_lost(self):
        start = time.time() + 9.0
        service = block_service(block_document(start, SCRIPT))
        self.addCleanup(service.close)
        host = Server(self, 1, service.port)
        viewer = UdpViewer(host.ports["comm"])
        self.addCleanup(viewer.close)
        self.assertIsNotNone(viewer.login(42, "ann", time.monotonic() + 9.0 + WAIT),
                             "the block never started")

        # Each message: five transmissions with its number, a time-out apart, each noticed up
        # to a check period late; then the next number.
        first = viewer.next_packet()
        sends = [first] + [viewer.next_packet() for _ in range(GIVE_UPS * len(TIMEOUTS) - 1)]
        self.assertEqual([packet.value for packet in sends],
                         [first.value + at // len(TIMEOUTS) for at in range(len(sends))])
        for packet in sends:
            self.assertEqual((packet.kind, packet.session), (DATA, viewer.session), packet)
            self.assertEqual(decode_text_block(packet.payload)[0], TEXT, packet)
        expect_gaps(self, sends, TIMEOUTS * GIVE_UPS)

        # The sixth give-up loses the viewer: nothing more is sent, and its data is refused (as a
        # lost session's, or once the removal has run, as an unknown session's). Until the
        # server has noticed the last time-out its data is still taken and acknowledged.
        for _ in range(int(WAIT / 0.5)):
            seq = viewer.send_data(POLL_RESPONSE)
            answer = viewer.next_packet()
            self.assertNotEqual(answer.kind, DATA, "a message sent after the sixth give-up")
            if answer.kind == ERROR:
                break
            self.assertEqual((answer.kind, answer.value), (ACK, seq), answer)
            self.assertEqual(viewer.received_within(0.5), [])
        self.assertEqual((answer.kind, answer.session), (ERROR, viewer.session), answer)
        self.assertIn(answer.value, (ERROR_UNHANDLED, ERROR_UNKNOWN_SESSION), answer)

        self.assertEqual(host.process.stop(signal.SIGTERM), 0)
        records = "".join(host.event_logs(("events", "temp")))
        self.assertRegex(records, r'<ou [^>]*lost="1"')


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
