#!/usr/bin/env python3
"""A small SMTP server for tests, on the standard library alone: it takes mail on a free loopback
port and keeps each message with its envelope, or refuses every recipient.

Imported by the end-to-end tests. Run as a program (`smtp_sink.py [accept|refuse]`) it prints
"PORT <n>", then for every message it takes: "MAIL-FROM <address>", one "RCPT <address>" per
recipient, one "HEADER <name>: <value>" per header, one "PART <content type> <hex of the decoded
payload>" per body, and "END"."""
import email
import email.policy
import os
import socketserver
import sys
import threading
import time


class Message:
    def __init__(self, mail_from, rcpt_tos, data):
        self.mail_from = mail_from
        self.rcpt_tos = rcpt_tos
        self.data = data
        self.parsed = email.message_from_bytes(data, policy=email.policy.compat32)

    def parts(self):
        """(content type, decoded bytes) of each body, in order."""
        found = []
        for part in self.parsed.walk():
            if part.is_multipart():
                continue
            found.append((part.get_content_type(), part.get_payload(decode=True) or b""))
        return found


class _Handler(socketserver.StreamRequestHandler):
    timeout = 30

    def reply(self, text):
        self.wfile.write(text.encode("ascii") + b"\r\n")
        self.wfile.flush()

    def handle(self):
        sink = self.server.sink
        self.reply("220 sink ESMTP")
        mail_from, rcpt_tos = None, []
        while True:
            line = self.rfile.readline(4096)
            if not line:
                return
            command = line.decode("latin-1").rstrip("\r\n")
            verb = command[:4].upper()
            if verb in ("EHLO", "HELO"):
                self.reply("250 sink")
            elif verb == "MAIL":
                mail_from, rcpt_tos = _address(command), []
                self.reply("250 OK")
            elif verb == "RCPT":
                if sink.refuse:
                    self.reply("550 5.1.1 Mailbox unavailable")
                else:
                    rcpt_tos.append(_address(command))
                    self.reply("250 OK")
            elif verb == "DATA":
                self.reply("354 End data with <CR><LF>.<CR><LF>")
                data = bytearray()
                while True:
                    chunk = self.rfile.readline(65536)
                    if not chunk or chunk in (b".\r\n", b".\n"):
                        break
                    data += chunk[1:] if chunk.startswith(b"..") else chunk
                sink._keep(Message(mail_from, rcpt_tos, bytes(data)))
                self.reply("250 OK queued")
            elif verb in ("RSET", "NOOP"):
                self.reply("250 OK")
            elif verb == "QUIT":
                self.reply("221 Bye")
                return
            else:
                self.reply("502 Command not implemented")


def _address(command):
    start, end = command.find("<"), command.rfind(">")
    return command[start + 1:end] if 0 <= start < end else ""


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class SmtpSink:
    """Serves on 127.0.0.1 from construction until close()."""

    def __init__(self, refuse=False, on_message=None):
        self.refuse = refuse
        self.messages = []
        self._on_message = on_message
        self._changed = threading.Condition()
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.sink = self
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _keep(self, message):
        with self._changed:
            self.messages.append(message)
            self._changed.notify_all()
        if self._on_message is not None:
            self._on_message(message)

    def wait_for(self, count, timeout):
        """The messages once at least count have arrived, or None after timeout seconds."""
        with self._changed:
            if self._changed.wait_for(lambda: len(self.messages) >= count, timeout):
                return list(self.messages)
        return None

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def _print_message(message):
    lines = [f"MAIL-FROM {message.mail_from}"]
    lines += [f"RCPT {rcpt}" for rcpt in message.rcpt_tos]
    lines += [f"HEADER {name}: {value}" for name, value in message.parsed.items()]
    lines += [f"PART {kind} {payload.hex()}" for kind, payload in message.parts()]
    lines.append("END")
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    sink = SmtpSink(refuse=len(sys.argv) > 1 and sys.argv[1] == "refuse", on_message=_print_message)
    print(f"PORT {sink.port}", flush=True)
    # A test that dies without killing the sink must not leave it running.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
