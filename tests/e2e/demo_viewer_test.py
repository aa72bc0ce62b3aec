#!/usr/bin/env python3
"""The demo as a newcomer sees it: the demo's configuration service serves its quiz (with a
short second) to vessikd, and scripts/watch.py, started before the run, shows every item in
words a person reads and sends the answers typed on its standard input; the results and the
leaderboard then show that viewer's vote and score."""
import os
import signal
import subprocess
import sys
import unittest

from vessik_e2e import WAIT, OutputLines, Server, free_port

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
SECOND_MS = 400  # the quiz runs in about 25 s
FIRST_RUN_DELAY = 7  # seconds: after the server's first look at the event list, 5 s after start

# What the viewer shows from its login on, line by line without the time in front; after the
# line of an item that takes an answer, the number typed.
SHOW = [
    "Logged in: Welcome to the demo quiz",
    "-- scene change: segment 1, scene 0",
    "Welcome to the demo quiz: three questions and a poll.",
    "Question: How many sides has a hexagon?",
    "  1. Five", "  2. Six", "  3. Eight",
    ("  (type the number of your answer, then Enter)", "2"),
    "Your answer: 2. Six: right, 10 points",
    "Question: Which planet is closest to the sun?",
    "  1. Mercury", "  2. Venus", "  3. Mars",
    ("  (type the number of your answer, then Enter)", "1"),
    "Your answer: 1. Mercury: right, 10 points",
    "Question: What is 7 times 8?",
    "  1. 54", "  2. 56", "  3. 64",
    ("  (type the number of your answer, then Enter)", "3"),
    "Your answer: 3. 64: wrong, 0 points",
    "-- scene change: segment 2, scene 0",
    "Poll: Which question did you like best?",
    "  1. The hexagon", "  2. The planets", "  3. The sum",
    ("  (type the number of your answer, then Enter)", "2"),
    "Your vote: 2. The planets",
    "Results: Which question did you like best?",
    "    0%  The hexagon", "  100%  The planets", "    0%  The sum",
    "Top players",
    "  1. tester  20 points",
    "Thanks for playing: the next quiz starts soon.",
    "(block 42 ended)",
    "(waiting for block 42 to start)",
]


class DemoViewerTest(unittest.TestCase):
    def start(self, *args, **pipes):
        process = subprocess.Popen([sys.executable, *args], text=True, **pipes)

        def stop():
            if process.poll() is None:
                process.kill()
            process.wait(WAIT)
        self.addCleanup(stop)
        return process

    def test_a_viewer_started_before_the_run_sees_and_plays_the_whole_quiz(self):
        service_port = free_port()
        self.start(os.path.join(SCRIPTS, "demo_service.py"), "--port", str(service_port),
                   "--first-delay", str(FIRST_RUN_DELAY), "--second", str(SECOND_MS),
                   stdout=subprocess.DEVNULL)
        server = Server(self, 1, service_port)
        viewer = self.start(os.path.join(SCRIPTS, "watch.py"), "--port",
                            str(server.ports["comm"]), "--name", "tester",
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
        shown = OutputLines(viewer.stdout, "watch.py")
        errors = OutputLines(viewer.stderr, "watch.py's errors")

        waited = shown.next_line()
        while not waited.endswith("Logged in: Welcome to the demo quiz"):
            self.assertEqual(waited[9:], "(waiting for block 42 to start)")
            waited = shown.next_line()
        seen = [waited]
        for expected in SHOW[1:]:
            expected, typed = expected if isinstance(expected, tuple) else (expected, None)
            seen.append(shown.next_line())
            # Each item's first line carries the time, the lines under it the same indent.
            self.assertEqual(seen[-1][9:], expected, seen)
            if typed is not None:
                viewer.stdin.write(typed + "\n")
                viewer.stdin.flush()
        self.assertFalse([line for line in seen if "<" in line], "XML shown to a person")

        viewer.send_signal(signal.SIGINT)
        self.assertEqual(viewer.wait(WAIT), 0)
        self.assertIsNone(errors.next_line(), "watch.py wrote errors")
        # The server's terminal showed the banner and its address, no developer's lines.
        printed = "".join(line for line in server.process.lines if line is not None)
        for developers in ("Received the EventList", "JSEventStateInterface"):
            self.assertNotIn(developers, printed)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
