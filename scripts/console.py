#!/usr/bin/env python3
"""A management console: connects to a server's management interface over TLS with a client
certificate, prints the tree it is shown (each node under its parent, with its statistics and
its commands with their arguments), then one line for every change and message after it.

    python3 scripts/console.py                      # watch the run command's server
    python3 scripts/console.py --run "Demo Quiz" "End Event"
    python3 scripts/console.py --run "Master Events" "Load an event" 1=42 2=false

--run names a node (by its name, or by its #id when two share the name), one of its commands
and the command's arguments as arg-id=value; the console shows the command's prompt, runs it
and prints the server's answer: the first message or change on that node. It exits with 1 when
the answer is an error, and with 0 otherwise, also when nothing comes within --wait seconds
(some commands change nothing that a console is shown)."""
import argparse
import calendar
import os
import socket
import ssl
import struct
import sys
import time
import xml.etree.ElementTree as ET

import demo_ports

TLS_FILES = os.path.join(demo_ports.REPOSITORY, "run", "tls")


class Console:
    """One console link and the tree as the server has shown it: nodes, statistics and commands
    by id, and the messages in the order they came."""

    def __init__(self, port, ca, certificate=None, key=None, host="127.0.0.1", timeout=10):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.load_verify_locations(ca)
        if certificate:
            context.load_cert_chain(certificate, key)
        raw = socket.create_connection((host, port), timeout=timeout)
        self.channel = context.wrap_socket(raw)
        self.nodes, self.stats, self.commands = {}, {}, {}
        self.messages = []  # (level name, node id, text)

    def close(self):
        self.channel.close()

    # ---- reading ----

    def _read_exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.channel.recv(n - len(data))
            if not chunk:
                raise EOFError("the server closed the console")
            data += chunk
        return data

    def read_document(self, timeout):
        """The next document as it came; None when none comes in time. EOFError when the
        server has closed the link."""
        self.channel.settimeout(max(timeout, 0.01))
        try:
            (length,) = struct.unpack(">I", self._read_exactly(4))
        except (socket.timeout, TimeoutError):
            return None
        self.channel.settimeout(10)
        text = self._read_exactly(length).rstrip(b"\0").decode("utf-8", "replace")
        return ET.fromstring(text)

    def next_document(self, timeout):
        """The next document, applied to the tree; None when none comes in time."""
        document = self.read_document(timeout)
        if document is not None:
            self.apply(document)
        return document

    def wait_until(self, condition, timeout=30):
        """Reads documents until condition(self) holds; its last value, or None on time-out."""
        deadline = time.time() + timeout
        while True:
            value = condition(self)
            if value:
                return value
            left = deadline - time.time()
            if left <= 0:
                return None
            self.next_document(left)

    def apply(self, document):
        if document.tag == "dump":
            for node in document.iter("node"):
                self._add_node(node)
        elif document.tag == "update":
            for child in document:
                {"node": self._add_node, "stat": self._add_stat,
                 "command": self._add_command}.get(child.tag, lambda _: None)(child)
        elif document.tag == "remove":
            for child in document:
                table, key = REMOVALS[child.tag]
                getattr(self, table).pop(int(child.get(key)), None)
        elif document.tag == "msg":
            for entry in document:
                self.messages.append((entry.tag, int(entry.get("node-id")), entry.get("text")))

    def _add_node(self, element):
        node_id = int(element.get("node-id"))
        self.nodes[node_id] = {"name": element.get("name"), "moniker": element.get("moniker"),
                               "parent": int(element.get("parent"))}
        for stat in element.iter("stat"):
            self._add_stat(stat)
        for command in element.iter("command"):
            self._add_command(command)

    def _add_stat(self, element):
        self.stats[int(element.get("stat-id"))] = dict(element.attrib)

    def _add_command(self, element):
        self.commands[int(element.get("cmd-id"))] = {
            "name": element.get("name"), "prompt": element.get("prompt"),
            "parent": int(element.get("parent")),
            "args": [dict(arg.attrib) for arg in element.findall("arg")]}

    # ---- finding ----

    def find_nodes(self, name=None, moniker=None, parent=None):
        return [node_id for node_id, node in self.nodes.items()
                if (name is None or node["name"] == name)
                and (moniker is None or node["moniker"] == moniker)
                and (parent is None or node["parent"] == parent)]

    def find_command(self, node_id, name):
        for command_id, command in self.commands.items():
            if command["parent"] == node_id and command["name"] == name:
                return command_id
        return None

    def statistic(self, node_id, name):
        for stat in self.stats.values():
            if int(stat.get("parent", 0)) == node_id and stat.get("name") == name:
                return stat.get("value")
        return None

    def messages_containing(self, text):
        return [message for message in self.messages if text in message[2]]

    # ---- commanding ----

    def send(self, text):
        payload = text.encode() + b"\0"
        self.channel.sendall(struct.pack(">I", len(payload)) + payload)

    def run(self, command_id, args=None):
        """Runs a command with {arg-id: value}; the outcome shows in later documents."""
        listed = "".join(f'<arg arg-id="{arg_id}" value="{_escape(value)}"/>'
                         for arg_id, value in (args or {}).items())
        self.send(f'<exec-cmd cmd-id="{command_id}"><args>{listed}</args></exec-cmd>')


# The table and the id attribute of each kind of removal.
REMOVALS = {"node": ("nodes", "node-id"), "stat": ("stats", "stat-id"),
            "command": ("commands", "cmd-id")}


def _escape(value):
    return (str(value).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


# ---- what a person reads ----

def node_label(console, node_id):
    node = console.nodes.get(node_id)
    return f"{node['name']} #{node_id}" if node else f"#{node_id}"


def stat_text(stat):
    if stat.get("type") == "countdown":
        return f"{stat.get('name')}: {stat.get('exec-time')} ({_left(stat)})"
    units = f" {stat['units']}" if stat.get("units") else ""
    return f"{stat.get('name')}: {stat.get('value')}{units}"


def _left(stat):
    """The time from the countdown's "now" to its "exec-time", as a person says it."""
    try:
        seconds = int(_utc(stat["exec-time"]) - _utc(stat["now"]))
    except (KeyError, ValueError):
        return "?"
    if seconds < 0:
        return "passed"
    minutes, seconds = divmod(seconds, 60)
    return f"in {minutes} min {seconds} s" if minutes else f"in {seconds} s"


def _utc(text):
    return calendar.timegm(time.strptime(text.split(".")[0], "%Y-%m-%d %H:%M:%S"))


def command_lines(command):
    lines = [f"> {command['name']}"]
    for arg in command["args"]:
        units = f" ({arg['units']})" if arg.get("units") else ""
        lines.append(f"    {arg.get('arg-id')} {arg.get('name')} = \"{arg.get('value', '')}\""
                     f"{units}")
    return lines


def tree_lines(console):
    """The tree, each node under its parent, with its statistics and commands."""
    children = {}
    for node_id, node in console.nodes.items():
        children.setdefault(node["parent"], []).append(node_id)
    lines = []

    def walk(node_id, depth):
        node = console.nodes[node_id]
        lines.append("  " * depth + f"{node['name']} [{node['moniker']} #{node_id}]")
        inner = "  " * (depth + 1)
        lines.extend(inner + stat_text(stat) for stat in console.stats.values()
                     if int(stat.get("parent", 0)) == node_id)
        for command in console.commands.values():
            if command["parent"] == node_id:
                lines.extend(inner + line for line in command_lines(command))
        for child in children.get(node_id, []):
            walk(child, depth + 1)

    for root in children.get(0, []):
        walk(root, 0)
    return lines


def change_lines(console, document):
    """(node id, line) for each change or message of a document, read before it is applied
    (a removal names what it removes)."""
    lines = []
    for child in document:
        if document.tag == "msg":
            node_id = int(child.get("node-id"))
            lines.append((node_id, f"{child.tag} {node_label(console, node_id)}: "
                                   f"{child.get('text')}"))
        elif document.tag == "update" and child.tag == "node":
            node_id, parent = int(child.get("node-id")), int(child.get("parent"))
            lines.append((parent, f"+ {child.get('name')} [{child.get('moniker')} #{node_id}] "
                                  f"under {node_label(console, parent)}"))
        elif document.tag == "update" and child.tag == "stat":
            known = console.stats.get(int(child.get("stat-id")), {})
            # A periodic statistic pushes its value again and again: only a new one is news.
            if [known.get(k) for k in ("value", "exec-time")] != [child.get("value"),
                                                                   child.get("exec-time")]:
                parent = int(child.get("parent"))
                lines.append((parent, f"{node_label(console, parent)}: {stat_text(child.attrib)}"))
        elif document.tag == "update" and child.tag == "command":
            parent = int(child.get("parent"))
            lines.append((parent, f"{node_label(console, parent)}: + command "
                                  f"\"{child.get('name')}\""))
        elif document.tag == "remove" and child.tag in REMOVALS:
            lines.append(_removal_line(console, child))
    return lines


def _removal_line(console, removal):
    table, key = REMOVALS[removal.tag]
    item_id = int(removal.get(key))
    if removal.tag == "node":
        return item_id, f"- {node_label(console, item_id)}"
    known = getattr(console, table).get(item_id)
    if known is None:
        return 0, f"- {removal.tag} #{item_id}"
    parent = int(known.get("parent", 0))
    what = f"command \"{known['name']}\"" if removal.tag == "command" else known.get("name")
    return parent, f"{node_label(console, parent)}: - {what}"


def say(line):
    print(time.strftime("%H:%M:%S ") + line, flush=True)


# ---- the program ----

def find_target(console, node, command_name):
    """(node id, command id) of the command on the node named (or #id); SystemExit with one
    line when there is none or more than one."""
    if node.startswith("#") and node[1:].isdigit():
        nodes = [int(node[1:])] if int(node[1:]) in console.nodes else []
    else:
        nodes = console.find_nodes(name=node)
    if not nodes:
        raise SystemExit(f"console: no node {node!r} in the tree")
    found = [(n, console.find_command(n, command_name)) for n in nodes]
    found = [(n, c) for n, c in found if c is not None]
    if not found:
        offered = sorted({c["name"] for c in console.commands.values() if c["parent"] in nodes})
        raise SystemExit(f"console: {node!r} has no command {command_name!r}; it has: "
                         + (", ".join(repr(name) for name in offered) or "none"))
    if len(found) > 1:
        raise SystemExit(f"console: {len(found)} nodes named {node!r} have {command_name!r}: "
                         + ", ".join(f"#{n}" for n, _ in found) + "; name one by its #id")
    return found[0]


def parse_arguments(pairs):
    args = {}
    for pair in pairs:
        arg_id, sep, value = pair.partition("=")
        if not sep or not arg_id.isdigit():
            raise SystemExit(f"console: {pair!r} is not arg-id=value (the tree shows each "
                             "command's arg-ids)")
        args[int(arg_id)] = value
    return args


def run_command(console, node_name, command_name, pairs, wait):
    """Runs the command and returns the exit status its answer gives."""
    args = parse_arguments(pairs)
    node_id, command_id = find_target(console, node_name, command_name)
    say(f"{command_name} on {node_label(console, node_id)}: "
        f"{console.commands[command_id]['prompt']}")
    console.run(command_id, args)
    deadline = time.time() + wait
    while time.time() < deadline:
        document = console.read_document(deadline - time.time())
        if document is None:
            break
        answer = [line for about, line in change_lines(console, document) if about == node_id]
        console.apply(document)
        for line in answer:
            say(line)
        if answer:
            failed = document.tag == "msg" and any(entry.tag == "error" for entry in document)
            return 1 if failed else 0
    say(f"(no answer on {node_label(console, node_id)} within {wait:g} s)")
    return 0


def watch(console):
    for line in tree_lines(console):
        print(line, flush=True)
    print("(run a command: python3 scripts/console.py --run NODE COMMAND [ARG-ID=VALUE ...])",
          flush=True)
    while True:
        document = console.read_document(3600)
        if document is None:
            continue
        lines = change_lines(console, document)
        console.apply(document)
        for _, line in lines:
            say(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=demo_ports.port("VESSIK_MGMT_PORT"),
                        help="the management port (default: VESSIK_MGMT_PORT of the run "
                             "command, %(default)s)")
    parser.add_argument("--ca", default=os.path.join(TLS_FILES, "ca.crt"),
                        help="the authority's certificate (default: the run command's)")
    parser.add_argument("--cert", default=os.path.join(TLS_FILES, "console.crt"),
                        help="the console's certificate (default: the run command's)")
    parser.add_argument("--key", default=os.path.join(TLS_FILES, "console.key"),
                        help="the console's key (default: the run command's)")
    parser.add_argument("--run", nargs="+", metavar=("NODE", "COMMAND"),
                        help="node name (or #id), command name, then arg-id=value pairs")
    parser.add_argument("--wait", type=float, default=10,
                        help="seconds --run waits for an answer (default 10)")
    args = parser.parse_args()
    if args.run is not None and len(args.run) < 2:
        parser.error("--run needs a node and a command")
    for path in (args.ca, args.cert, args.key):
        if not os.path.isfile(path):
            raise SystemExit(f"console: no file {path} (the run command makes the TLS files; "
                             "or give --ca, --cert and --key)")
    where = f"the management interface at {args.host}:{args.port}"
    try:
        console = Console(args.port, args.ca, args.cert, args.key, args.host)
        if not console.wait_until(lambda c: c.nodes, 30):
            raise SystemExit(f"console: {where} sent no tree")
        if args.run:
            return run_command(console, args.run[0], args.run[1], args.run[2:], args.wait)
        watch(console)
    except EOFError:
        raise SystemExit(f"console: {where} closed the console")
    except (OSError, ssl.SSLError) as error:
        raise SystemExit(f"console: cannot talk to {where}: {error.strerror or error}")
    except KeyboardInterrupt:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
