#!/usr/bin/env python3
"""The replay's own checks: prefix breaks and flips found in forwarded bodies, causes
read from the proxy's log, and the cost of a request after an idle gap."""

import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing left beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay  # noqa: E402

CONVERSATION = {"id": "c", "messages": [
    {"role": "system", "content": "sys"},
    {"role": "user", "content": "task"},
    {"role": "assistant", "content": "", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "bash", "arguments": "{}"}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "first output"},
    {"role": "assistant", "content": "", "tool_calls": [
        {"id": "c2", "type": "function", "function": {"name": "bash", "arguments": "{}"}}]},
    {"role": "tool", "tool_call_id": "c2", "content": "second output"},
]}


def forwarded(k, system="sys", outputs=None, sort_keys=True):
    """Request k of CONVERSATION as the proxy might forward it: outputs replaced by
    call id, the system prompt changed, members in another order."""
    messages = [dict(m) for m in CONVERSATION["messages"]]
    messages[0]["content"] = system
    for m in messages:
        if m.get("tool_call_id") in (outputs or {}):
            m["content"] = outputs[m["tool_call_id"]]
    ends = [i for i, m in enumerate(messages) if m["role"] in ("user", "tool")]
    body = {"model": replay.MODEL, "stream": False, "messages": messages[:ends[k] + 1]}
    return json.dumps(body, sort_keys=sort_keys).encode()


STUB = {"c1": "[KEVO: old tool output cleared]"}


class TrackTest(unittest.TestCase):
    def test_breaks_and_flips(self):
        cases = [
            ("sent as the client sent it", [forwarded(0), forwarded(1), forwarded(2)], [], []),
            ("members in another order", [forwarded(0), forwarded(1, sort_keys=False),
                                                       forwarded(2)], [], []),
            ("an output cleared once, then kept", [forwarded(0), forwarded(1), forwarded(2, outputs=STUB)],
             [2], []),
            ("a cleared output sent whole again", [forwarded(0), forwarded(1, outputs=STUB), forwarded(2)],
             [2], [(2, "c1")]),
            ("the system prompt changed", [forwarded(0), forwarded(1), forwarded(2, system="other")],
             [2], []),
            ("the newest output changed as it arrives", [forwarded(0), forwarded(1, outputs=STUB),
                                                         forwarded(2, outputs=STUB)], [], []),
        ]
        for name, bodies, breaks, flips in cases:
            with self.subTest(name):
                t = replay.Track(CONVERSATION, "chat")
                for k, body in enumerate(bodies):
                    t.take(k, body)
                t.finish()
                self.assertEqual(t.breaks, breaks)
                self.assertEqual(t.flips, flips)


class CausesTest(unittest.TestCase):
    def test_causes_from_the_log(self):
        log = "\n".join([
            "2026/12/18 08:00:00 KEVO-proxy on http://127.0.0.1:1  upstreams: x",
            "2026/12/18 08:00:01 POST /v1/messages -> http://127.0.0.1:2/v1/messages",
            "2026/12/18 08:00:01 POST /v1/messages -> http://127.0.0.1:2/v1/messages",
            "2026/12/18 08:00:01 [ledger] made cut: ~900 tokens off, ~3000 written again",
            "2026/12/18 08:00:01 POST /v1/messages/count_tokens -> http://127.0.0.1:2/v1/messages/count_tokens",
            "2026/12/18 08:00:01 [ledger] made cut: ~900 tokens off, ~3000 written again (side request)",
            "2026/12/18 08:00:02 POST /v1/messages -> http://127.0.0.1:2/v1/messages",
            "2026/12/18 08:00:02 [ledger] deferred cut: ~10 tokens off, ~3000 written again",
            "2026/12/18 08:00:05 POST /v1/messages -> http://127.0.0.1:2/v1/messages",
            "2026/12/18 08:00:05 POST /v1/messages -> http://127.0.0.1:2/v1/messages",
        ]) + "\n"
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
            f.write(log)
        self.addCleanup(os.unlink, f.name)
        posted = [(0, 0), (0, 1), None, (0, 2), (0, 3), (0, 4)]
        verdicts = replay.ledger_verdicts(f.name, 0, len(posted))
        self.assertEqual(verdicts, [None, ("made", 900, 3000), ("made", 900, 3000),
                                    ("deferred", 10, 3000), None, None])
        t = replay.Track(CONVERSATION, "chat")
        t.breaks, t.cold = [1, 2, 3, 4], {3}
        breaks, made, deferred = replay.prefix_breaks([t], posted, verdicts)
        # The side request's cut explains nothing: it changes no conversation.
        self.assertEqual(breaks, {"cut": [("c", 2)], "ttl": [("c", 4)], "unexplained": [("c", 3), ("c", 5)]})
        self.assertEqual(made, [("c", 2, 900, 3000)])
        self.assertEqual(deferred, 1)

    def test_a_log_missing_requests_is_an_error(self):
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
            f.write("2026/12/18 08:00:01 POST /v1/messages -> http://127.0.0.1:2/v1/messages\n")
        self.addCleanup(os.unlink, f.name)
        with self.assertRaises(RuntimeError):
            replay.ledger_verdicts(f.name, 0, 2, wait=0)


class CostTest(unittest.TestCase):
    def test_a_request_after_an_idle_gap_reads_nothing_cached(self):
        first, second = b"a" * 400, b"a" * 400 + b"b" * 400
        warm = replay.cost([first, second], True)
        cold = replay.cost([first, second], True, cold={1})
        self.assertAlmostEqual(warm, 1.25 * 100 + 0.1 * 100 + 1.25 * 100)
        self.assertAlmostEqual(cold, 1.25 * 100 + 1.25 * 200)


if __name__ == "__main__":
    unittest.main()
