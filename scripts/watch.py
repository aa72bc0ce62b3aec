#!/usr/bin/env python3
"""A viewer of a block over TCP: logs in, shows every content item the server sends as a person
reads it, and answers the question or poll on show with the number typed (and Enter). When the
block ends it waits for the next run and logs in again.

    python3 scripts/watch.py                 # the demo quiz, block 42 of the run command
    python3 scripts/watch.py --raw           # the trigger texts as they arrive

An answer earns what the question offers: its points for a right answer or for a wrong one, and
its points for taking part; the response time counts from the moment the question came."""
import argparse
import os
import re
import selectors
import socket
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

import demo_ports

RETRY_SECONDS = 0.25  # between logins while the block does not run
INDENT = " " * 9      # under the time at the start of an item's first line


def decoded(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


class Answerable:
    """A question or poll on show: its answers, the points each earns, and whether it has been
    answered (once only: the server credits every response it gets)."""

    def __init__(self, kind, item_id, text, fields):
        self.kind, self.item_id, self.text = kind, item_id, text
        count = _number(fields.get("ans_count"))
        self.answers = [fields.get(f"ans_{i}_text", "") for i in range(1, count + 1)]
        self.correct = [fields.get(f"ans_{i}_correct") == "1" for i in range(1, count + 1)]
        self.points = {key: _number(fields.get(f"points_{key}"))
                       for key in ("correct", "incorrect", "participation")}
        self.shown_at = time.monotonic()
        self.answered = False

    def lines(self):
        title = "Question" if self.kind == "question" else "Poll"
        return ([f"{title}: {self.text}"]
                + [f"  {i}. {answer}" for i, answer in enumerate(self.answers, 1)]
                + ["  (type the number of your answer, then Enter)"])

    def respond(self, number):
        """(the line to show, the response document) for answer `number`."""
        self.answered = True
        right = self.correct[number - 1]
        points = self.points["correct" if right else "incorrect"] + self.points["participation"]
        chosen = f"{number}. {self.answers[number - 1]}"
        if self.kind == "poll":
            return (f"Your vote: {chosen}",
                    f"<message type='103'><props id='{self.item_id}' answer='{number}' "
                    f"points='{points}'/></message>")
        elapsed = int((time.monotonic() - self.shown_at) * 1000)
        verdict = "right" if right else "wrong"
        return (f"Your answer: {chosen}: {verdict}, {points} points",
                f"<message type='104'><props id='{self.item_id}' answer='{number}' "
                f"points='{points}' time='{elapsed}'/></message>")


def _number(text):
    return int(text) if text and text.lstrip("-").isdigit() else 0


class Screen:
    """What a viewer shows for each text the server sends and does with each line typed; no
    sockets here. Polls and questions are kept by id, for their results and reveals."""

    def __init__(self):
        self.shown = {}   # (kind, item id) -> Answerable
        self.open = None  # the question or poll that takes an answer

    def show(self, text):
        """The lines that show one text from the server."""
        if text.startswith("<message "):
            return [f"Logged in: {re.sub(r'<[^>]*>', '', text).strip()}"]
        try:
            trigger = ET.fromstring(text)
        except ET.ParseError:
            return [text]
        fields = {field.get("n"): field.get("v", "") for field in trigger.iter("field")}
        item_id = trigger.get("itemID", "")
        if trigger.get("typeID") == "-5":
            return [f"-- scene change: segment {fields.get('segment')}, "
                    f"scene {fields.get('scene')}"]
        self.open = None  # every other item takes the place of the one on show
        part = fields.get("group_part")
        if part in ("question", "poll"):
            self.open = Answerable(part, item_id, fields.get("text", ""), fields)
            self.shown[(part, item_id)] = self.open
            return self.open.lines()
        if part == "aggregation":
            return self._results(item_id, fields)
        if part == "reveal":
            return self._reveal(item_id)
        if "participants" in fields:
            return self._leaderboard(fields)
        if "text" in fields:
            return [fields["text"]]
        if not fields and not item_id:
            return ["(the points were reset)"]
        return [f"(an item this viewer does not show: type {trigger.get('typeID')}, "
                f"item {item_id}; --raw shows it)"]

    def _results(self, poll_id, fields):
        poll = self.shown.get(("poll", poll_id))
        lines = [f"Results: {poll.text}" if poll else f"Results of poll {poll_id}"]
        i = 1
        while f"Answer_{i}_result" in fields:
            answer = poll.answers[i - 1] if poll and i <= len(poll.answers) else f"answer {i}"
            lines.append(f"  {fields[f'Answer_{i}_result']:>3}%  {answer}")
            i += 1
        return lines

    def _reveal(self, item_id):
        question = self.shown.get(("question", item_id))
        if question is None:
            return [f"(the answer of item {item_id} is revealed)"]
        right = [a for a, correct in zip(question.answers, question.correct) if correct]
        return [f"The answer to \"{question.text}\": {', '.join(right) or '(none)'}"]

    @staticmethod
    def _leaderboard(fields):
        lines = [fields.get("title") or "Leaderboard"]
        for i in range(1, _number(fields.get("participants")) + 1):
            lines.append(f"  {i}. {fields.get(f'leader_{i}_name', '')}  "
                         f"{fields.get(f'leader_{i}_score', '0')} points")
        return lines if len(lines) > 1 else lines + ["  (nobody yet)"]

    def answer(self, typed):
        """(the lines to show, the document to send or None) for one line typed."""
        typed = typed.strip()
        if not typed:
            return [], None
        if self.open is None:
            return ["(nothing to answer now)"], None
        if self.open.answered:
            return ["(you have answered this one)"], None
        count = len(self.open.answers)
        if not typed.isdigit() or not 1 <= int(typed) <= count:
            return [f"(type a number from 1 to {count})"], None
        line, document = self.open.respond(int(typed))
        return [line], document


def say(lines):
    for i, line in enumerate(lines):
        print((time.strftime("%H:%M:%S ") if i == 0 else INDENT) + line, flush=True)


class Viewer:
    """The connection, the keyboard and the screen, in one thread: a selector waits on the
    server's socket and on standard input."""

    def __init__(self, args):
        self.args = args
        self.screen = Screen()
        self.login = (f"<message type='101'><props username={quoteattr(args.name)} "
                      f"block='{args.block}'/></message>").encode()
        # poll, not epoll: standard input may be a file (or /dev/null), which epoll refuses.
        self.selector = selectors.PollSelector()
        self.keyboard = sys.stdin.fileno()
        self.typed = b""
        self.selector.register(self.keyboard, selectors.EVENT_READ, self.on_keyboard)
        self.sock = None
        self.pending = b""
        self.received = False
        self.state = None  # the last "waiting" or "no server" line, said once

    def run(self):
        while True:
            if self.sock is None:
                self.log_in()
            timeout = None if self.sock is not None else RETRY_SECONDS
            for key, _ in self.selector.select(timeout):
                key.data()

    def log_in(self):
        try:
            sock = socket.create_connection((self.args.host, self.args.port), timeout=5)
            sock.sendall(self.login)
        except OSError as error:
            where = f"{self.args.host}:{self.args.port}"
            self.note(f"(no server at {where}: {error.strerror or error})")
            return
        sock.settimeout(None)
        self.sock, self.pending, self.received = sock, b"", False
        self.selector.register(sock, selectors.EVENT_READ, self.on_server)

    def note(self, line):
        if line != self.state:
            say([line])
            self.state = line

    def on_server(self):
        try:
            chunk = self.sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.selector.unregister(self.sock)
            self.sock.close()
            self.sock = None
            self.screen.open = None
            if self.received:
                say([f"(block {self.args.block} ended)"])
                self.state = None
            self.note(f"(waiting for block {self.args.block} to start)")
            return
        self.received, self.state = True, None
        self.pending += chunk
        *texts, self.pending = self.pending.split(b"\0")
        for text in map(decoded, texts):
            say([text] if self.args.raw else self.screen.show(text))

    def on_keyboard(self):
        data = os.read(self.keyboard, 4096)
        if not data:  # no keyboard (standard input at its end): only watch
            self.selector.unregister(self.keyboard)
            return
        *lines, self.typed = (self.typed + data).split(b"\n")
        for line in lines:
            shown, document = self.screen.answer(decoded(line))
            say(shown)
            if document is not None and self.sock is not None:
                try:
                    self.sock.sendall(document.encode())
                except OSError:
                    pass  # the block has just ended: on_server says so


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=demo_ports.port("VESSIK_COMM_PORT"),
                        help="the communication port (default: VESSIK_COMM_PORT of the run "
                             "command, %(default)s)")
    parser.add_argument("--block", type=int, default=42)
    parser.add_argument("--name", default="viewer", help="the screen name (default: viewer)")
    parser.add_argument("--raw", action="store_true", help="print the texts as they arrive")
    Viewer(parser.parse_args()).run()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
