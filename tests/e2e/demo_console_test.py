#!/usr/bin/env python3
"""scripts/console.py as an operator runs it against vessikd: it prints the tree indented, with
statistics and each command's arguments and defaults, until Ctrl-C; --run runs one command,
prints the server's answer and exits, with status 1 when that answer is an error; a server that
is not there, or a certificate that is missing, is one line, never a traceback."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from vessik_e2e import (WAIT, OutputLines, Server, block_service, free_port, make_certificates,
                        utc_text)

CONSOLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                       "console.py")
PASS_PHRASE = "e2e pass phrase"

# Far in the future: only the operator's load starts it.
BLOCK = f"""<block block-id="42" block-name="Console Quiz"
  start-time="{utc_text(time.time() + 86400)}">
  <playtimes><playtime playtime-id="1" event-id="1" playtime-name="Only" default-mode="1"/>
  </playtimes>
</block>""".encode()


class DemoConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        certificates = tempfile.mkdtemp(prefix="vessik-e2e-tls-")
        cls.addClassCleanup(shutil.rmtree, certificates, True)
        cls.tls = make_certificates(certificates, PASS_PHRASE)
        cls.service = block_service(BLOCK)
        cls.addClassCleanup(cls.service.close)

    def setUp(self):
        self.server = Server(self, 1, self.service.port, tls=self.tls, pass_phrase=PASS_PHRASE)
        # From a directory of its own: no path may depend on where it is started.
        self.cwd = tempfile.mkdtemp(prefix="vessik-e2e-console-")
        self.addCleanup(shutil.rmtree, self.cwd, True)

    def arguments(self, port=None, ca=None):
        return [sys.executable, CONSOLE, "--port", str(port or self.server.ports["mgmt"]),
                "--ca", ca or self.tls["ca"], "--cert", self.tls["console"], "--key",
                self.tls["console_key"]]

    def run_console(self, *args, **options):
        return subprocess.run([*self.arguments(**options), *args], cwd=self.cwd,
                              capture_output=True, text=True, timeout=WAIT)

    def test_the_tree_shows_nodes_under_parents_with_values_and_commands_then_a_line_a_change(self):
        console = subprocess.Popen(self.arguments(), cwd=self.cwd, text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: console.poll() is None and console.kill())
        shown = OutputLines(console.stdout, "console.py")
        shown.wait_for("(run a command: python3 scripts/console.py --run NODE COMMAND")
        tree = [line for line in shown.lines if line is not None]
        self.assertEqual(tree[0], "e2e1 [server #1]\n")
        master = tree.index(next(line for line in tree if line.startswith("  Master Events [")))
        self.assertEqual(tree[master + 1:master + 5],
                         ["    > Load an event\n", '        1 Block ID = ""\n',
                          '        2 Ship Logs = "true" (true/false)\n',
                          '        3 Use Slave Servers = "true" (true/false)\n'])
        self.assertIn("    Messages Sent: 0 Messages\n", tree)
        # Then one line for each message and change.
        self.assertEqual(self.run_console("--run", "Master Events", "Load an event",
                                          "1=42").returncode, 0)
        for line in (": Downloading and loading configuration for block 42.",
                     "+ Console Quiz [master_server #", "+ Playtimes [playtimes #",
                     ": Current Playtime ID: 1"):
            printed = shown.wait_for(line)
            self.assertRegex(printed, r"^\d\d:\d\d:\d\d ")
            self.assertEqual(printed.count("\n"), 1)
        ended = self.run_console("--run", "Console Quiz", "End Event")
        self.assertEqual(ended.returncode, 0, ended.stderr)
        self.assertIn(": Event 42 is shutting down.", ended.stdout)
        self.assertRegex(shown.wait_for("- Console Quiz #"),
                         r"^\d\d:\d\d:\d\d - Console Quiz #\d+\n$")
        # Ctrl-C ends it quietly.
        console.send_signal(signal.SIGINT)
        self.assertEqual(console.wait(WAIT), 0)
        self.assertEqual(console.stderr.read(), "")
        console.stdout.close()
        console.stderr.close()

    def test_run_prints_the_answer_and_exits_with_its_outcome(self):
        loaded = self.run_console("--run", "Master Events", "Load an event", "1=42", "2=false")
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        lines = [line[9:] for line in loaded.stdout.splitlines()]
        self.assertTrue(lines[0].startswith("Load an event on Master Events #"), lines)
        self.assertTrue(lines[0].endswith(": This command will download the configuration and "
                                          "begin execution of a new event.  Do you wish to "
                                          "continue?"), lines)
        self.assertTrue(lines[1].startswith("info Master Events #"), lines)
        self.assertTrue(lines[1].endswith(": Downloading and loading configuration for block 42."),
                        lines)
        self.assertEqual(len(lines), 2, lines)

        refused = self.run_console("--run", "Master Events", "Load an event")
        self.assertEqual(refused.returncode, 1)
        self.assertIn('Unable to execute the "Load an event" command because no valid block ID '
                      'was specified.', refused.stdout)

        for args, line in [
                (("Nowhere", "End Event"), "console: no node 'Nowhere' in the tree\n"),
                (("Master Events", "End Event"), "console: 'Master Events' has no command "
                                                 "'End Event'; it has: 'Load an event'\n"),
                (("Master Events", "Load an event", "42"),
                 "console: '42' is not arg-id=value (the tree shows each command's arg-ids)\n")]:
            wrong = self.run_console("--run", *args)
            self.assertEqual((wrong.returncode, wrong.stderr), (1, line))

    def test_a_server_that_is_not_there_or_a_missing_file_is_one_line(self):
        nobody = free_port()
        absent = self.run_console(port=nobody)
        self.assertEqual(absent.returncode, 1)
        self.assertEqual(absent.stderr, f"console: cannot talk to the management interface at "
                                        f"127.0.0.1:{nobody}: Connection refused\n")
        missing = self.run_console(ca="absent.crt")
        self.assertEqual(missing.returncode, 1)
        self.assertEqual(missing.stderr, "console: no file absent.crt (the run command makes the "
                                         "TLS files; or give --ca, --cert and --key)\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
