#!/usr/bin/env python3
"""The demo's configuration service: serves the event list of server 1 and the demo quiz as
block 42, which starts a few seconds from now and, once a run is over, again every period.
Example data for the loopback configuration, not part of the server."""
import argparse
import http.server
import os
import time

import demo_ports

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "..", "examples", "demo", "quiz-block.xml")
BLOCK_ID = 42


def utc_text(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds)) + ".000"


class Schedule:
    """Run n starts at first + n * period. Each run is announced (its list entry gets a newer
    "last-modified") just after the run before it has started."""

    def __init__(self, first_delay, period):
        self.first = time.time() + first_delay
        self.period = period

    def current_run(self):
        elapsed = time.time() - (self.first + 1)
        return 0 if elapsed < 0 else int(elapsed // self.period) + 1

    def start_of(self, run):
        return self.first + run * self.period

    def announced(self, run):
        return self.first - 60 if run == 0 else self.start_of(run - 1) + 1


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=demo_ports.port("VESSIK_SERVICE_PORT"))
    parser.add_argument("--server-id", type=int, default=1)
    parser.add_argument("--first-delay", type=float, default=12, help="seconds to the first run")
    parser.add_argument("--period", type=float, default=90, help="seconds between runs")
    parser.add_argument("--second", type=int, default=1000, metavar="MS",
                        help="milliseconds of the quiz's second (default 1000; a test's quiz "
                             "runs faster)")
    args = parser.parse_args()
    schedule = Schedule(args.first_delay, args.period)
    with open(TEMPLATE) as f:
        template = f.read().replace("{second}", str(args.second))

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            run = schedule.current_run()
            if self.path == f"/event-list/{args.server_id}.xml":
                body = (f'<event-list><event block-id="{BLOCK_ID}" '
                        f'last-modified="{utc_text(schedule.announced(run))}"/></event-list>')
            elif self.path == f"/block/{BLOCK_ID}.xml":
                body = template.replace("{start}", utc_text(schedule.start_of(run)))
            else:
                self.send_error(404)
                return
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(f"demo service: block {BLOCK_ID} on http://127.0.0.1:{args.port}/, first run at "
          f"{utc_text(schedule.start_of(0))} UTC, then every {args.period:.0f} s", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
