#!/usr/bin/env python3
"""Management consoles over TLS against vessikd: only consoles with a certificate from the
configured authority get in; a console receives the tree and runs the operator commands. It
loads a block from the configuration service, adds a playtime and makes it the active one, adds,
moves and cancels segment triggers, each change reaching the viewers as the script's content,
and ends the event. On a master and a slave it removes and adds the slave's link and promotes the
slave to master."""
import re
import shutil
import ssl
import sys
import tempfile
import time
import unittest

import vessik_e2e
from vessik_e2e import (WAIT, Console, ConfigService, log_in_when_running, make_certificates,
                        mode_questions_script, next_matching, question, utc_text)

PASS_PHRASE = "e2e pass phrase"
ITEM = r'itemID="(\d+)"'

# Each new mode from 3 to 5 sends that mode's question; the first playtime only waits.
SECOND_SCRIPT = mode_questions_script("s.SendContent(9, 61);")

WAITING_SCRIPT = """
var s = new EventState();
while (true) s.BlockUntil(600000);
"""


def block_document(block_id, slaves=()):
    listed = "".join(
        f'<slave-server label="slave {sid}" addr="127.0.0.1" port="{port}" serverId="{sid}"/>'
        for sid, port in slaves)
    # Far in the future: only an operator's load starts it.
    return f"""<block block-id="{block_id}" block-name="Console Show {block_id}"
  start-time="{utc_text(time.time() + 86400)}" shutdown-interval="1000">
  <slave-servers>{listed}</slave-servers>
  <playtimes>
    <playtime playtime-id="345" event-id="12" playtime-name="First" default-mode="1">
      <event-script><![CDATA[{WAITING_SCRIPT}]]></event-script>
    </playtime>
  </playtimes>
</block>
""".encode()


SECOND_PLAYTIME = f"""<playtime playtime-id="346" event-id="12" playtime-name="Second"
  default-mode="1">
  <event-script><![CDATA[{SECOND_SCRIPT}]]></event-script>
  <content>{"".join(question(cid) for cid in (31, 41, 51, 61))}</content>
</playtime>
""".encode()


class Server(vessik_e2e.Server):
    """A server with TLS files, and the consoles connected to it."""

    def __init__(self, test, server_id, tls, service_port=None):
        super().__init__(test, server_id, service_port, tls=tls, pass_phrase=PASS_PHRASE)
        self.tls = tls
        self.consoles = []
        test.addCleanup(lambda: [c.close() for c in self.consoles])

    def console(self, certificate="console"):
        console = Console(self.ports["mgmt"], self.tls["ca"], self.tls[certificate],
                          self.tls[certificate + "_key"])
        self.consoles.append(console)
        return console


def one(console, name=None, moniker=None, parent=None):
    """The id of the one node that matches, once the console has been shown it."""
    found = console.wait_until(
        lambda c: c.find_nodes(name, moniker, parent) if len(
            c.find_nodes(name, moniker, parent)) == 1 else None, WAIT)
    if not found:
        raise AssertionError(f"no node {name!r} ({moniker}) under {parent}: {console.nodes}")
    return found[0]


def run(console, node_id, command_name, args=None):
    command = console.wait_until(lambda c: c.find_command(node_id, command_name), WAIT)
    if command is None:
        raise AssertionError(f"no command {command_name!r} on node {node_id}")
    console.run(command, args)


def mode(console, event):
    return console.statistic(event, "Current Mode")


def gone(console, node_id):
    return console.wait_until(lambda c: node_id not in c.nodes, WAIT)


class ConsolesTest(unittest.TestCase):
    def setUp(self):
        self.certificates = tempfile.mkdtemp(prefix="vessik-e2e-tls-")
        self.addCleanup(shutil.rmtree, self.certificates, True)
        self.tls = make_certificates(self.certificates, PASS_PHRASE)

    def test_only_the_authoritys_consoles_get_in(self):
        server = Server(self, 1, self.tls)
        for certificate in (None, "stranger"):
            try:
                console = Console(server.ports["mgmt"], self.tls["ca"],
                                  certificate and self.tls[certificate],
                                  certificate and self.tls[certificate + "_key"])
                with self.assertRaises((EOFError, ssl.SSLError, ConnectionError)):
                    console.next_document(WAIT)
                console.close()
            except (ssl.SSLError, ConnectionError):
                pass  # refused during the handshake
        console = server.console()
        root = one(console, moniker="server", parent=0)
        self.assertEqual(console.nodes[root]["name"], "e2e1")
        events = one(console, "Master Events", parent=root)
        self.assertIsNotNone(console.find_command(events, "Load an event"))

    def test_an_operator_runs_a_block_from_the_console(self):
        service = ConfigService({"/block/42.xml": block_document(42),
                                 "/playtime/346.xml": SECOND_PLAYTIME})
        self.addCleanup(service.close)
        server = Server(self, 1, self.tls, service.port)
        console = server.console()

        run(console, one(console, "Master Events"), "Load an event", {1: 42, 2: "false"})
        event = one(console, "Console Show 42", "master_server")
        self.assertIn("/block/42.xml", service.requests)
        viewer, _ = log_in_when_running(server.ports["comm"], 42, "ann", time.time() + WAIT)
        self.assertIsNotNone(viewer)
        self.addCleanup(viewer.close)

        # A playtime added from the service becomes the active one; its script starts.
        playtimes = one(console, "Playtimes", parent=event)
        run(console, playtimes, "Add a playtime", {1: 346})
        second = one(console, "Second", "playtime", playtimes)
        run(console, second, "Make active playtime")
        next_matching(viewer, r'itemID="61"')

        # Triggers: one runs at its time, one is moved earlier, one is cancelled.
        def add(name, at, mode):
            run(console, second, "Add a Segment Trigger", {1: name, 2: utc_text(at), 3: mode})
            return one(console, name, "change_mode", second)

        add("Go 3", time.time() + 1.5, 3)
        next_matching(viewer, r'itemID="31"')
        moved = add("Go 4", time.time() + 60, 4)
        cancelled_at = time.time() + 3
        cancelled = add("Go 5", cancelled_at, 5)
        run(console, cancelled, "Cancel Segment Trigger")
        gone(console, cancelled)
        moved_at = time.time() + 1
        run(console, moved, "Update Segment Trigger", {1: utc_text(moved_at), 2: 4})
        # Triggers run in time order: one due after both shows that the cancelled one's time has
        # passed, and the cancelled one would have sent its question before it.
        add("Go 3 again", max(cancelled_at, moved_at) + 1, 3)
        questions = []
        while "31" not in questions:
            questions.append(re.search(ITEM, next_matching(viewer, ITEM)).group(1))
        self.assertEqual(questions, ["41", "31"])

        # A refused argument is reported on the node, and nothing runs.
        run(console, second, "Add a Segment Trigger", {3: 5})
        self.assertTrue(console.wait_until(lambda c: c.messages_containing(
            "Unable to add segment trigger because no valid time was specified."), WAIT))

        run(console, event, "End Event")
        gone(console, event)
        while viewer.next_text() is not None:
            pass

    def test_slave_links_change_and_a_slave_is_promoted(self):
        slave = Server(self, 2, self.tls)
        service = ConfigService({"/block/43.xml": block_document(43, [(2, slave.ports["coord"])])})
        self.addCleanup(service.close)
        master = Server(self, 1, self.tls, service.port)
        on_master, on_slave = master.console(), slave.console()

        run(on_master, one(on_master, "Master Events"), "Load an event", {1: 43})
        event = one(on_master, "Console Show 43", "master_server")
        slaves = one(on_master, "Slave Servers", parent=event)
        link = one(on_master, "slave 2", "slave_server", slaves)
        follower = one(on_slave, "Console Show 43", "slave_server")

        run(on_master, link, "Remove slave server")
        gone(on_master, link)
        # The master changes mode while the slave has no link: only a new link can tell it.
        playtime = one(on_master, "First", "playtime", one(on_master, "Playtimes", parent=event))
        run(on_master, playtime, "Add a Segment Trigger",
            {1: "Go 3", 2: utc_text(time.time() + 2), 3: 3})
        self.assertTrue(on_master.wait_until(lambda c: mode(c, event) == "3", WAIT))
        self.assertEqual(on_slave.wait_until(lambda c: mode(c, follower), WAIT), "1")
        run(on_master, slaves, "Add a slave server",
            {1: "slave 2 again", 2: "127.0.0.1", 3: slave.ports["coord"], 4: 2})
        one(on_master, "slave 2 again", "slave_server", slaves)
        # The new link connects as the first did, and its start message brings the slave up to
        # the master's mode.
        self.assertTrue(on_slave.wait_until(lambda c: mode(c, follower) == "3", WAIT))

        run(on_slave, follower, "Promote to Master")
        gone(on_slave, follower)
        one(on_slave, "Console Show 43", "master_server")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
