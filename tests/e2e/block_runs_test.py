#!/usr/bin/env python3
"""A block runs by itself: vessikd fetches its event list from a configuration service, starts
the listed block at its start time, and its event script drives two playtimes that TCP viewers
follow, until the block ends and the viewers are closed."""
import re
import signal
import sys
import time
import unittest

from vessik_e2e import WAIT, Server, block_service, log_in_when_running, utc_text

# Seconds after the block's start at which its script sends each text, and how far a text may
# be off its time.
SCENE_1, TEXT_8, QUESTION_3, POLL_6, SEGMENT_5 = 2.0, 3.0, 4.0, 5.0, 6.5
TEXT_10_AFTER_SEGMENT = 1.0
SLACK = 0.5
SHUTDOWN_MS = 1000

FIRST_SCRIPT = """
var s = new EventState();
s.BlockUntil(2000);
s.UpdateState(1, 0, 0, 0);
s.BlockUntil(1000);
s.SendContent(12, 8);
s.BlockUntil(1000);
s.SendContent(9, 3);
s.BlockUntil(1000);
s.SendContent(7, 6);
// The segment time wakes the wait long before it would end.
if (s.BlockUntil(60000) == 0 && s.GetMode() == 5) {
  s.SendContent(12, 9);
}
"""

SECOND_SCRIPT = """
var s = new EventState();
s.UpdateState(2, 1, 0, 0);
s.BlockUntil(1000);
s.SendContent(12, 10);
"""


def block_document(start):
    return f"""<block block-id="42" block-name="E2E Quiz" start-time="{utc_text(start)}"
  shutdown-interval="{SHUTDOWN_MS}">
  <loginresponse>welcome</loginresponse>
  <playtimes>
    <playtime playtime-id="345" event-id="12" playtime-name="First" default-mode="1">
      <event-script><![CDATA[{FIRST_SCRIPT}]]></event-script>
      <segment-times>
        <segment label="Segment 5" time="{utc_text(start + SEGMENT_5)}" mode="5"/>
      </segment-times>
      <content>
        <textblock cid="8" text="first text"/>
        <textblock cid="9" text="segment text"/>
        <question cid="3" text="Q"><question-choices><answer number="1" text="A"/>
        </question-choices></question>
        <poll cid="6" text="P"><poll-choices><answer number="1" text="A"/>
        <answer number="2" text="B"/></poll-choices></poll>
      </content>
    </playtime>
    <playtime playtime-id="346" event-id="12" playtime-name="Second" default-mode="7">
      <event-script><![CDATA[{SECOND_SCRIPT}]]></event-script>
      <content><textblock cid="10" text="second text"/></content>
    </playtime>
  </playtimes>
</block>
""".encode()


def item_id(text):
    found = re.search(r'itemID="(\d*)"', text)
    return found.group(1) if found else None


def field(text, name):
    found = re.search(rf'<field n="{name}" v="([^"]*)"/>', text)
    return found.group(1) if found else None


class BlockRunsTest(unittest.TestCase):
    def setUp(self):
        # The server asks for its list five seconds after it starts; the block starts after that.
        self.start = time.time() + 9.0
        self.service = block_service(block_document(self.start))
        self.addCleanup(self.service.close)
        host = Server(self, 1, self.service.port)
        self.dir, self.comm_port, self.server = host.dir, host.ports["comm"], host.process

    def log_in_once_running(self):
        viewer, response = log_in_when_running(self.comm_port, 42, "ann", self.start + WAIT)
        self.assertIsNotNone(viewer, "the block never started")
        self.assertTrue(response[1].startswith('<message type="301">'), response[1])
        self.assertGreaterEqual(response[0], self.start - SLACK, "started early")
        return viewer

    def expect_text(self, viewer, due, check):
        arrived, text = viewer.next_text()
        check(text)
        self.assertAlmostEqual(arrived, due, delta=SLACK, msg=text)

    def test_the_block_starts_on_time_and_its_script_drives_the_viewers(self):
        viewer = self.log_in_once_running()
        start = self.start

        def scene(segment):
            return lambda text: self.assertEqual(field(text, "segment"), str(segment), text)

        def item(number):
            return lambda text: self.assertEqual(item_id(text), str(number), text)

        self.expect_text(viewer, start + SCENE_1, scene(1))
        self.expect_text(viewer, start + TEXT_8, item(8))
        self.expect_text(viewer, start + QUESTION_3, item(3))
        self.expect_text(viewer, start + POLL_6, item(6))
        # The segment time changes the mode and wakes the script.
        self.expect_text(viewer, start + SEGMENT_5, item(9))
        # The script ended: the second playtime follows at once, with its own script.
        second = start + SEGMENT_5
        self.expect_text(viewer, second, scene(2))
        arrived, text = viewer.next_text()
        self.assertEqual(item_id(text), "10", text)
        self.assertAlmostEqual(arrived, second + TEXT_10_AFTER_SEGMENT, delta=SLACK)
        # After the last playtime the block ends, and its viewers are closed.
        closed = viewer.next_text()
        self.assertIsNone(closed)
        self.assertAlmostEqual(time.time(), arrived + SHUTDOWN_MS / 1000, delta=2 * SLACK)
        viewer.close()
        self.assertEqual(self.service.requests.count("/block/42.xml"), 1)
        self.assertEqual(self.server.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
