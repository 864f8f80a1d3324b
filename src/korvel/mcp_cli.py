"""korvel-mcp, the console command: the tool server's `main`, loaded here
first, so that Ctrl-C while the command's modules load ends the command as
Ctrl-C later in its start does, in one line with a shell's status for SIGINT
(nothing is written before they are loaded)."""

import sys


def main():
    try:
        from korvel.toolserver import main as command
    except KeyboardInterrupt:
        sys.stderr.write("korvel hook: interrupted\n" if sys.argv[1:2] == ["hook"] else "korvel-mcp: interrupted\n")
        raise SystemExit(130) from None
    return command()
