#!/usr/bin/env python3
"""Watches a block as a TCP viewer: logs in, prints every text the server sends as it arrives,
and logs in again when the block ends, to follow its next run."""
import argparse
import socket
import time


def texts(sock):
    pending = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return
        pending += chunk
        while b"\0" in pending:
            text, pending = pending.split(b"\0", 1)
            yield text.decode("latin-1")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5724)
    parser.add_argument("--block", type=int, default=42)
    parser.add_argument("--name", default="viewer")
    args = parser.parse_args()
    login = (f"<message type='101'><props username='{args.name}' block='{args.block}'/>"
             "</message>").encode()
    waiting = False
    while True:
        try:
            with socket.create_connection((args.host, args.port), timeout=None) as sock:
                sock.sendall(login)
                received = 0
                for text in texts(sock):
                    received += 1
                    print(time.strftime("%H:%M:%S"), text, flush=True)
                if received:
                    print(time.strftime("%H:%M:%S"), f"(block {args.block} ended)", flush=True)
                    waiting = False
        except OSError as error:
            print(time.strftime("%H:%M:%S"), f"(no server: {error})", flush=True)
        if not waiting:
            print(time.strftime("%H:%M:%S"), f"(waiting for block {args.block} to start)",
                  flush=True)
            waiting = True
        time.sleep(1)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
