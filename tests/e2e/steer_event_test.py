#!/usr/bin/env python3
"""Operators steer a running event through vessikd's console commands: mode changes, jumps,
content that reaches the viewers, a poll's aggregation whose percentages the viewers receive,
torn logs and the list of running events; once the block has ended, its event logs hold the
viewers' logins and answers."""
import glob
import os
import re
import sys
import time
import unittest
import xml.parsers.expat

from vessik_e2e import (WAIT, Server, block_service, console, log_in_when_running,
                        next_matching, utc_text)

# The script waits until an operator sets mode 9; then the block ends a second later.
SCRIPT = """
var s = new EventState();
while (s.GetMode() != 9) s.BlockUntil(600000);
"""


def block_document(start):
    return f"""<block block-id="42" block-name="Steered &amp; Live" start-time="{utc_text(start)}"
  shutdown-interval="1000">
  <playtimes>
    <playtime playtime-id="345" event-id="12" playtime-name="Only" default-mode="1"
      aggregation-delay="300">
      <event-script><![CDATA[{SCRIPT}]]></event-script>
      <content>
        <question cid="3" text="Q"><question-choices><answer number="1" text="A" correct="1"/>
        <answer number="2" text="B"/></question-choices></question>
        <poll cid="6" text="P"><poll-choices><answer number="1" text="A"/>
        <answer number="2" text="B"/></poll-choices></poll>
      </content>
    </playtime>
  </playtimes>
</block>
""".encode()


# A viewer may send any byte but NUL: its name holds CR, LF (as references, which a parser keeps
# in an attribute) and a control byte that XML forbids.
ODD_NAME = "cy&#13;&#10;\x01z"


def parse_log(path):
    """The root element's name and every element's attributes, in order, of one log file; fails
    unless the whole file is one well-formed document. Prefixes are names here, as in the
    files' "u:at-identity"."""
    parser = xml.parsers.expat.ParserCreate()
    elements = []
    parser.StartElementHandler = lambda name, attributes: elements.append((name, attributes))
    with open(path, "rb") as f:
        parser.Parse(f.read(), True)
    return elements[0][0], elements


POLL = ('<poll cid="6" text="P"><poll-choices><answer number="1" text="A"/>'
        '<answer number="2" text="B"/></poll-choices></poll>')


class SteerEventTest(unittest.TestCase):
    def setUp(self):
        self.start = time.time() + 7.0
        self.service = block_service(block_document(self.start))
        self.addCleanup(self.service.close)
        host = Server(self, 1, self.service.port)
        self.dir, self.comm_port, self.server = host.dir, host.ports["comm"], host.process

    def console(self, path, command=None):
        status, content_type, data = console(self.server.port, path, command)
        self.assertEqual(status, 200, data)
        self.assertEqual(content_type, "text/xml", data)
        return data

    def log_in_once_running(self, name):
        viewer, _ = log_in_when_running(self.comm_port, 42, name, self.start + WAIT)
        self.assertIsNotNone(viewer, "the block never started")
        return viewer

    def test_operators_steer_the_event_and_its_logs_keep_the_viewers(self):
        ann = self.log_in_once_running("ann")
        bob = self.log_in_once_running("bob")
        cy = self.log_in_once_running(ODD_NAME)
        # Each chunk a viewer sends is one document: the answers go apart, as receivers send them.
        for viewer, answer in ((ann, "<message type='104'><props id='3' answer='1' points='10' "
                                     "time='2'/></message>"),
                               (ann, "<message type='103'><props id='6' answer='1' points='0'/>"
                                     "</message>"),
                               (bob, "<message type='103'><props id='6' answer='2' points='0'/>"
                                     "</message>"),
                               (bob, "<message type='103'><props id='6' answer='2' points='0'/>"
                                     "</message>")):
            viewer.send(answer)
            time.sleep(0.3)

        events = self.console("/QueryEvents.tdi")
        self.assertIn('<event event-id="42" event-name="Steered &amp; Live"/>', events)

        reply = self.console("/42/do.tdi", "<change-mode mode='5'/>")
        self.assertRegex(reply, r'^<change-mode success="true" mode="5" time="[^"]+"/>$')
        reply = self.console("/42/do.tdi", "<jump millis='1500'/>")
        self.assertRegex(reply, r'^<jump success="true" mode="5" time="[^"]+"/>$')

        reply = self.console("/42/do.tdi", "<content distribute='true' dbid='4'>"
                                           "<textblock cid='9' text='live text'/></content>")
        self.assertTrue(reply.startswith('<content-update success="true" distribute="true" '
                                         'dbid="4">'), reply)
        for viewer in (ann, bob):
            text = next_matching(viewer, r'itemID="9"')
            self.assertIn('v="live text"', text)

        reply = self.console("/42/do.tdi", f"<aggregate distribute='true' dbid='5'>{POLL}"
                                           "</aggregate>")
        self.assertTrue(reply.startswith('<aggregate success="true" distribute="true" dbid="5">'),
                        reply)
        # One vote for A, two for B: 33 and 67 percent, after the aggregation delay.
        for viewer in (ann, bob):
            results = next_matching(viewer, r'Answer_1_result')
            self.assertIn('<field n="Answer_1_result" v="33"/>', results)
            self.assertIn('<field n="Answer_2_result" v="67"/>', results)

        self.assertEqual(self.console("/42/do.tdi", "<tear-logs/>"),
                         '<tear-logs success="true"/>')
        self.assertEqual(self.console("/42/do.tdi", "<nonsense/>"),
                         '<error message="Unknown command nonsense"/>')

        # Mode 9 ends the script; the block ends a second later and its viewers are closed.
        self.console("/42/do.tdi", "<change-mode mode='9'/>")
        for viewer in (ann, bob, cy):
            while viewer.next_text() is not None:
                pass
            viewer.close()
        deadline = time.time() + WAIT
        while time.time() < deadline and "<event " in self.console("/QueryEvents.tdi"):
            time.sleep(0.1)
        self.assertNotIn("<event ", self.console("/QueryEvents.tdi"))

        logs = sorted(glob.glob(os.path.join(self.dir, "events", "M0001B000042-*.xml")))
        self.assertGreaterEqual(len(logs), 2, "the torn log and the last one")
        otf_files = glob.glob(os.path.join(self.dir, "otf", "OTF0001B000042-*.xml"))
        self.assertEqual(len(otf_files), len(logs), "an OTF file beside every log")
        logins = []
        for log in logs + otf_files:
            root, elements = parse_log(log)
            self.assertEqual(root, "otf-content" if log in otf_files else "log", log)
            logins += [attributes["scr"] for name, attributes in elements if name == "in"]
        # The odd name reads back whole; in the file its CR and LF are references, so that its
        # record stays on one line.
        self.assertEqual(sorted(logins), ["ann", "bob", "cy\r\n?z"])
        records = "".join(open(log, encoding="latin-1").read() for log in logs)
        self.assertIn('<in l="l0g1D" scr="cy&#13;&#10;?z"', records)
        self.assertRegex(records, r'<r l="l0g1D" o="3" t="10" ')
        self.assertEqual(len(re.findall(r'<r l="l0g1D" o="6" t="8" ', records)), 3)
        self.assertRegex(records, r'<cnt l="l0g1D" t="4" o="9" ty="12"')
        self.assertRegex(records, r'<rslt l="l0g1D" t="5" ty="13" o="6" c="2" qt="2" of="3"')
        # The errors log stays open in the temporary directory while the server runs.
        left = [name for name in os.listdir(os.path.join(self.dir, "temp"))
                if not name.endswith("_Errors.log")]
        self.assertEqual(left, [], "every closed event log was moved")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
