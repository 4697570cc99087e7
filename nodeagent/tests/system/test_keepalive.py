"""A mesh node that never gets past INIT ends itself after twelve
KeepAliveCheck rounds (about a minute)."""
import time

from agentlib import AgentNode


def test_keepalive_ends_unconnected_node():
    n = AgentNode()
    try:
        n.nvset(cfg_dbg=1, sw_mode=3, re_mode=1)
        n.add_program("vozuzovedavavero", "#!/bin/sh\nexit 0\n")
        assert n.start_agent() == 0
        pid = n.wait_for(n.agent_pid)
        assert pid
        t0 = time.monotonic()
        # The rounds are five seconds apart, so the end comes no sooner than
        # eleven of them after the start; how late it may come is bounded
        # only by the wait (ten times the minute), which a busy machine
        # stretches. The twelfth round is the one that ends it (below).
        assert n.wait_for(lambda: not n.alive(pid), 600, step=1)
        took = time.monotonic() - t0
        assert took > 50, took
        log = n.console()
        assert "]:connect does not alive (12)\n" in log
        assert "]:terminate by itself\n" in log
        assert n.nvget("cfg_alive") == "0"
    finally:
        n.close()
