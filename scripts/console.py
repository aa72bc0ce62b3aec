#!/usr/bin/env python3
"""A management console: connects to a server's management interface over TLS with a client
certificate, prints the tree it is sent and every change and message after it, and runs
operator commands.

    python3 scripts/console.py                      # watch the loopback server
    python3 scripts/console.py --run "Master Events" "Load an event" 1=42 2=false

--run names a node (by name), one of its commands (by name) and the command's arguments as
arg-id=value; the console runs it, then goes on watching."""
import argparse
import socket
import ssl
import struct
import time
import xml.etree.ElementTree as ET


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

    def next_document(self, timeout):
        """The next document, applied to the tree; None when none comes in time. EOFError when
        the server has closed the link."""
        self.channel.settimeout(max(timeout, 0.01))
        try:
            (length,) = struct.unpack(">I", self._read_exactly(4))
        except (socket.timeout, TimeoutError):
            return None
        self.channel.settimeout(10)
        text = self._read_exactly(length).rstrip(b"\0").decode("utf-8", "replace")
        document = ET.fromstring(text)
        self._apply(document)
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

    def _apply(self, document):
        if document.tag == "dump":
            for node in document.iter("node"):
                self._add_node(node)
        elif document.tag == "update":
            for child in document:
                {"node": self._add_node, "stat": self._add_stat,
                 "command": self._add_command}.get(child.tag, lambda _: None)(child)
        elif document.tag == "remove":
            for child in document:
                table = {"node": self.nodes, "stat": self.stats, "command": self.commands}
                key = {"node": "node-id", "stat": "stat-id", "command": "cmd-id"}[child.tag]
                table[child.tag].pop(int(child.get(key)), None)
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
            "name": element.get("name"), "parent": int(element.get("parent")),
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


def _escape(value):
    return (str(value).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5154)
    parser.add_argument("--ca", default="run/tls/ca.crt")
    parser.add_argument("--cert", default="run/tls/console.crt")
    parser.add_argument("--key", default="run/tls/console.key")
    parser.add_argument("--run", nargs="+", metavar=("NODE", "COMMAND"),
                        help="node name, command name, then arg-id=value pairs")
    args = parser.parse_args()
    console = Console(args.port, args.ca, args.cert, args.key, args.host)
    console.wait_until(lambda c: c.nodes)
    for node_id, node in sorted(console.nodes.items()):
        names = [c["name"] for c in console.commands.values() if c["parent"] == node_id]
        print(f"node {node_id} {node['name']!r} ({node['moniker']})"
              + (f" commands: {', '.join(names)}" if names else ""))
    if args.run:
        node_name, command_name, *pairs = args.run
        nodes = console.find_nodes(name=node_name)
        command = next((console.find_command(n, command_name) for n in nodes
                        if console.find_command(n, command_name)), None)
        if command is None:
            raise SystemExit(f"no command {command_name!r} on a node named {node_name!r}")
        console.run(command, dict(pair.split("=", 1) for pair in pairs))
    try:
        while True:
            document = console.next_document(3600)
            if document is not None:
                print(ET.tostring(document, encoding="unicode").strip(), flush=True)
    except (EOFError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
