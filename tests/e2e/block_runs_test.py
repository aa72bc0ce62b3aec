#!/usr/bin/env python3
"""A block runs by itself: vessikd fetches its event list from a configuration service, starts
the listed block at its start time, and its event script drives two playtimes that TCP viewers
follow, until the block ends and the viewers are closed."""
import re
import signal
import sys
import time
import unittest

from vessik_e2e import WAIT, Server, block_service, log_in_when_running, utc_seconds, utc_text

# Seconds after its mode's start at which the script sends each text (the script's clock starts
# with the mode), the segment's time after the block's start, and how far a text may be off its
# time.
SCENE_1, TEXT_8, QUESTION_3, POLL_6 = 2.0, 3.0, 4.0, 5.0
SEGMENT_5 = 6.5
TEXT_10 = 1.0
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


def attributes(text):
    return dict(re.findall(r'(\S+)="([^"]*)"', text))


class Records:
    """The records of the event logs, each with the playtime and mode of its file, and the time
    the server wrote it."""

    def __init__(self, texts):
        self.records = []
        for text in texts:
            header = attributes(re.search(r"<log ([^>]*)>", text).group(1))
            for element, fields in re.findall(r"<(\w+) ([^>]*)/>", text):
                self.records.append((header["playtimeid"], header["segmentid"], element,
                                     attributes(fields)))

    def time(self, element, playtime=None, mode=None, **fields):
        """When the one record that matches was written."""
        found = [record for p, m, e, record in self.records
                 if e == element and playtime in (None, p) and mode in (None, m)
                 and all(record.get(name) == value for name, value in fields.items())]
        if len(found) != 1:
            raise AssertionError(f"{len(found)} records {element} {fields} in {self.records}")
        return utc_seconds(found[0]["d"])


class BlockRunsTest(unittest.TestCase):
    def setUp(self):
        # The server asks for its list five seconds after it starts; the block starts after that.
        self.start = time.time() + 9.0
        self.service = block_service(block_document(self.start))
        self.addCleanup(self.service.close)
        self.host = Server(self, 1, self.service.port)
        self.comm_port, self.server = self.host.ports["comm"], self.host.process

    def log_in_once_running(self):
        viewer, response = log_in_when_running(self.comm_port, 42, "ann", self.start + WAIT)
        self.assertIsNotNone(viewer, "the block never started")
        self.assertTrue(response[1].startswith('<message type="301">'), response[1])
        self.assertGreaterEqual(response[0], self.start - SLACK, "started early")
        return viewer

    def test_the_block_starts_on_time_and_its_script_drives_the_viewers(self):
        viewer = self.log_in_once_running()

        def scene(segment):
            return lambda text: self.assertEqual(field(text, "segment"), str(segment), text)

        def item(number):
            return lambda text: self.assertEqual(item_id(text), str(number), text)

        # The texts in the order the script sends them, each with the time it arrived.
        checks = [scene(1), item(8), item(3), item(6),
                  # The segment time changes the mode and wakes the script.
                  item(9),
                  # The script ended: the second playtime follows at once, with its own script.
                  scene(2), item(10)]
        arrived = []
        for check in checks:
            when, text = viewer.next_text()
            check(text)
            arrived.append(when)
        # After the last playtime the block ends, and its viewers are closed.
        self.assertIsNone(viewer.next_text())
        arrived.append(time.time())
        viewer.close()
        self.assertEqual(self.service.requests.count("/block/42.xml"), 1)
        self.assertEqual(self.server.stop(signal.SIGTERM), 0)

        # Each text is due at its time on the script's clock, which starts with its mode: the
        # times the server wrote in its log for the modes' starts. The segment's mode starts at
        # the segment's time.
        records = Records(self.host.event_logs())
        first = records.time("ops", "345", "1", cmd="SS")
        self.assertGreaterEqual(first, self.start - SLACK, "started early")
        segment = records.time("ops", "345", "5", cmd="SS")
        self.assertAlmostEqual(segment, self.start + SEGMENT_5, delta=SLACK)
        second = records.time("ops", "346", "7", cmd="PS")
        self.assertAlmostEqual(second, segment, delta=SLACK, msg="the second playtime waited")
        due = [first + SCENE_1, first + TEXT_8, first + QUESTION_3, first + POLL_6, segment,
               second, second + TEXT_10]
        for number, (when, at) in enumerate(zip(arrived, due)):
            self.assertAlmostEqual(when, at, delta=SLACK, msg=f"text {number} of {arrived}")
        # The shut-down is due that long after the last script ended; closing the viewers
        # takes its own time.
        self.assertAlmostEqual(arrived[-1], second + TEXT_10 + SHUTDOWN_MS / 1000,
                               delta=2 * SLACK)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
