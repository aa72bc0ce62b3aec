#!/usr/bin/env python3
"""A block starts on time even when its event scripts are slow to plan: vessikd plans every
playtime's script when it reads the block, and each of these plans runs for its whole budget
(the scripts never make a long wait), so planning them all takes many seconds; the block takes
its viewers' logins at its start time all the same, and its first script sends on time."""
import re
import signal
import sys
import time
import unittest

from vessik_e2e import WAIT, Server, block_service, log_in_when_running, utc_text

PLAYTIMES = 24
PLANNING_BUDGET = 0.5  # seconds: a planning run is stopped after this, never before
# Planned, the loop of short waits never ends and is stopped by the budget; live, it sends text 8
# a second after the start and then waits in steps of a second for ever.
SLOW_TO_PLAN = """
var s = new EventState();
s.BlockUntil(1000);
s.SendContent(12, 8);
while (true) s.BlockUntil(1000);
"""
SLACK = 0.5


def block_document(start):
    playtimes = "".join(
        f"""<playtime playtime-id="{345 + n}" event-id="12" playtime-name="P{n}" default-mode="1">
      <event-script><![CDATA[{SLOW_TO_PLAN}]]></event-script>
      <content><textblock cid="8" text="on time"/></content>
    </playtime>""" for n in range(PLAYTIMES))
    return f"""<block block-id="42" block-name="Slow Plans" start-time="{utc_text(start)}">
  <loginresponse>welcome</loginresponse>
  <playtimes>{playtimes}</playtimes>
</block>
""".encode()


class BlockStartTest(unittest.TestCase):
    def setUp(self):
        # The server asks for its list five seconds after it starts; the block starts after that.
        self.start = time.time() + 9.0
        self.service = block_service(block_document(self.start))
        self.addCleanup(self.service.close)
        host = Server(self, 1, self.service.port)
        self.comm_port, self.server = host.ports["comm"], host.process

    def test_logins_are_taken_at_the_start_while_the_scripts_are_still_being_planned(self):
        viewer, response = log_in_when_running(self.comm_port, 42, "ann", self.start + WAIT)
        self.assertIsNotNone(viewer, "the block never started")
        logged_in, text = response
        self.assertTrue(text.startswith('<message type="301">'), text)
        self.assertGreaterEqual(logged_in, self.start - SLACK, "started early")
        # Had the start waited for the plans, no login could have been answered before all of
        # them had run for their budgets: a bound set by the planning, not by this machine.
        self.assertLess(logged_in, self.start + PLAYTIMES * PLANNING_BUDGET,
                        "the start waited for the scripts to be planned")
        arrived, text = viewer.next_text()
        self.assertEqual(re.search(r'itemID="(\d*)"', text).group(1), "8", text)
        self.assertLess(arrived, self.start + PLAYTIMES * PLANNING_BUDGET, text)
        viewer.close()
        self.assertEqual(self.server.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
