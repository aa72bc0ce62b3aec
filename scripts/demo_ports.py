"""The ports of the run command as scripts/run.sh sets them: the defaults of
examples/loopback/ports.env, each overridden by the environment variable of its name."""
import os

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORTS_FILE = os.path.join(REPOSITORY, "examples", "loopback", "ports.env")


def _defaults():
    with open(PORTS_FILE) as f:
        pairs = (line.strip().split("=", 1) for line in f if not line.startswith("#"))
        return {pair[0]: pair[1] for pair in pairs if len(pair) == 2}


def port(name):
    """The port named (VESSIK_COMM_PORT, ...); SystemExit with one line when it is not one."""
    value = os.environ.get(name) or _defaults()[name]
    if not value.isdigit() or not 0 < int(value) < 65536:
        raise SystemExit(f"{name} must be a port number, not {value!r}")
    return int(value)
