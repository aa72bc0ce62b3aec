#!/usr/bin/env python3
"""A master and two slaves: three vessikd processes on loopback. The master (server 1) starts the
block from its configuration service and links its two slaves (servers 2 and 3), which run the
block with it. Viewers on all three servers follow the script's content, vote in one poll whose
merged results every viewer receives, and score on one leaderboard that ranks them all. A slave
killed and started again is linked again and runs the block again; the block ends on all three.
Strangers on the master's coordination port, from another address, neither take the block over
nor leave anything behind."""
import os
import socket
import struct
import sys
import time
import unittest

import vessik_e2e
from vessik_e2e import (WAIT, ConfigService, console, log_in_when_running, next_matching,
                        utc_text)

# Every server runs the script against the master's mode time: each sends the question and the
# poll to its own viewers and, at the aggregation, its own part of the results, which the
# master merges.
SCRIPT = """
var s = new EventState();
s.BlockUntil(5000);
s.SendContent(9, 3);
s.SendContent(7, 6);
s.BlockUntil(3000);
s.AggregatePoll(6);
s.AggregateLeaders(20);
while (s.GetMode() != 9) s.BlockUntil(600000);
"""


def block_document(start, slaves):
    listed = "".join(
        f'<slave-server label="slave {sid}" addr="127.0.0.1" port="{port}" serverId="{sid}"/>'
        for sid, port in slaves)
    return f"""<block block-id="42" block-name="Three Servers" start-time="{utc_text(start)}"
  shutdown-interval="1000">
  <slave-servers>{listed}</slave-servers>
  <playtimes>
    <playtime playtime-id="345" event-id="12" playtime-name="Only" default-mode="1"
      aggregation-delay="1500">
      <event-script><![CDATA[{SCRIPT}]]></event-script>
      <content>
        <question cid="3" text="Q"><question-choices><answer number="1" text="A"/>
        </question-choices></question>
        <poll cid="6" text="P"><poll-choices><answer number="1" text="A"/>
        <answer number="2" text="B"/></poll-choices></poll>
        <leaderboard cid="20" text="Top" participants="3" leaderboard-type="0"/>
      </content>
    </playtime>
  </playtimes>
</block>
""".encode()


class Server(vessik_e2e.Server):
    """A server of the block, with its viewers and console requests."""

    def viewer(self, name, until):
        viewer, _ = log_in_when_running(self.ports["comm"], 42, name, until)
        self.test.assertIsNotNone(viewer, f"the block never ran for {name}")
        return viewer

    def console(self, path, command=None):
        return console(self.process.port, path, command)[2]

    def runs_block(self):
        return "<event " in self.console("/QueryEvents.tdi")


def stranger(port):
    """A coordination link to 127.0.0.1:port from 127.0.0.2, which stands for another host."""
    return socket.create_connection(("127.0.0.1", port), timeout=WAIT,
                                    source_address=("127.0.0.2", 0))


def send_frame(link, text):
    data = text.encode("latin-1")
    link.sendall(struct.pack(">I", len(data)) + data)


def start_message(master_id, block_id, documents=""):
    now = utc_text(time.time())
    return (f"<start-message master-id='{master_id}' block-id='{block_id}' playtime-id='345' "
            f"mode='1' mode-time='{now}' now-time='{now}' use-slaves='false' "
            f"ship-logs='false'>{documents}</start-message>")


def closed_by_server(link):
    """True when the server ends the link (whatever it sent first) within the wait."""
    deadline = time.time() + WAIT
    while time.time() < deadline:
        link.settimeout(max(deadline - time.time(), 0.01))
        try:
            if not link.recv(65536):
                return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
    return False


def threads_and_descriptors(pid):
    return (len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd")))


def answer(viewer, text):
    # Each chunk a viewer sends is one document, as receivers send them.
    viewer.send(text)
    time.sleep(0.2)


class MastersSlavesTest(unittest.TestCase):
    def setUp(self):
        self.start = time.time() + 7.0
        self.slaves = [Server(self, 2), Server(self, 3)]
        listed = utc_text(time.time() - 60)
        block = block_document(self.start, [(2, self.slaves[0].ports["coord"]),
                                            (3, self.slaves[1].ports["coord"])])
        self.service = ConfigService({
            "/event-list/1.xml":
                f'<event-list><event block-id="42" last-modified="{listed}"/></event-list>'
                .encode(),
            "/block/42.xml": block,
        })
        self.addCleanup(self.service.close)
        self.master = Server(self, 1, self.service.port)

    def test_a_master_and_two_slaves_run_one_block(self):
        until = self.start + WAIT
        ann = self.master.viewer("ann", until)
        bob = self.slaves[0].viewer("bob", until)
        cy = self.slaves[1].viewer("cy", until)
        viewers = (ann, bob, cy)
        for viewer in viewers:
            next_matching(viewer, r'itemID="3"')
            next_matching(viewer, r'itemID="6"')
        for viewer, points in ((ann, 10), (bob, 30), (cy, 20)):
            answer(viewer, f"<message type='104'><props id='3' answer='1' points='{points}' "
                           "time='2'/></message>")
        for viewer, choice in ((ann, 1), (bob, 2), (cy, 2)):
            answer(viewer, f"<message type='103'><props id='6' answer='{choice}' points='0'/>"
                           "</message>")

        # One vote for A on the master, two for B on the slaves: every viewer gets 33 and 67.
        for viewer in viewers:
            results = next_matching(viewer, r'Answer_1_result')
            self.assertIn('<field n="Answer_1_result" v="33"/>', results)
            self.assertIn('<field n="Answer_2_result" v="67"/>', results)
        # The leaderboard ranks the users of all three servers by their points.
        for viewer in viewers:
            board = next_matching(viewer, r'itemID="20"')
            ranked = [board.find(f'v="{name}"') for name in ("bob", "cy", "ann")]
            self.assertTrue(all(place >= 0 for place in ranked), board)
            self.assertEqual(ranked, sorted(ranked), board)

        # A slave killed and started again is linked again and runs the block again; it follows
        # the master's commands.
        cy.close()
        self.slaves[1].process.kill()
        self.slaves[1].start()
        cy = self.slaves[1].viewer("cy", time.time() + WAIT)
        reply = self.master.console("/42/do.tdi", "<content distribute='true' dbid='4'>"
                                                  "<textblock cid='9' text='for everyone'/>"
                                                  "</content>")
        self.assertTrue(reply.startswith('<content-update success="true"'), reply)
        viewers = (ann, bob, cy)
        for viewer in viewers:
            self.assertIn('v="for everyone"', next_matching(viewer, r'itemID="9"'))

        # Mode 9 ends the master's script; the block ends on every server and closes its viewers.
        self.master.console("/42/do.tdi", "<change-mode mode='9'/>")
        for viewer in viewers:
            while viewer.next_text() is not None:
                pass
            viewer.close()
        for server in (self.master, *self.slaves):
            deadline = time.time() + WAIT
            while time.time() < deadline and server.runs_block():
                time.sleep(0.1)
            self.assertFalse(server.runs_block())

    def test_strangers_on_the_coordination_port_change_nothing(self):
        until = self.start + WAIT
        ann = self.master.viewer("ann", until)
        bob = self.slaves[0].viewer("bob", until)
        for viewer in (ann, bob):
            next_matching(viewer, r'itemID="3"')

        # A stranger's start message for the running block, with the block itself, then its
        # content and a mode that would end the script: the master refuses it and lets it go.
        link = stranger(self.master.ports["coord"])
        block = block_document(self.start, []).decode()
        send_frame(link, start_message(999, 42, block))
        send_frame(link, "<content distribute='true'><textblock cid='9' text='from a stranger'/>"
                         "</content>")
        send_frame(link, "<change-mode mode='9'/>")
        self.assertTrue(closed_by_server(link))
        link.close()
        reply = self.master.console("/42/do.tdi", "<content distribute='true' dbid='4'>"
                                                  "<textblock cid='9' text='for everyone'/>"
                                                  "</content>")
        self.assertTrue(reply.startswith('<content-update success="true"'), reply)
        for viewer in (ann, bob):
            self.assertIn('v="for everyone"', next_matching(viewer, r'itemID="9"'))
        for server in (self.master, *self.slaves):
            self.assertTrue(server.runs_block())

        # Forty strangers' start messages for blocks the server does not run, with no block in
        # them, make no event; once their links close nothing of them is left.
        pid = self.master.process.proc.pid
        before = threads_and_descriptors(pid)
        links = [stranger(self.master.ports["coord"]) for _ in range(40)]
        for block_id, link in enumerate(links, 5001):
            send_frame(link, start_message(999, block_id))
        for link in links:
            link.close()
        deadline = time.time() + 10
        after = threads_and_descriptors(pid)
        while time.time() < deadline and (after[0] > before[0] or after[1] > before[1]):
            time.sleep(0.1)
            after = threads_and_descriptors(pid)
        self.assertLessEqual(after[0], before[0], "threads")
        self.assertLessEqual(after[1], before[1], "descriptors")
        self.assertEqual(self.master.console("/QueryEvents.tdi").count("<event "), 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
