#!/usr/bin/env python3
"""Savings replay: what the proxy saves on real agent sessions, what it costs once
provider prompt caching is priced in, and whether anything the model read is lost.

  python3 bench/savings/replay.py [--build build] [--quick] [--check]
                                  [--sessions DIR] [--keep DIR]

Sessions are built from real command outputs: git log/diff/show/status of this
repository, directory listings, searches and numbered file views of its sources
(collected when the benchmark runs), plus the captured compiler, test-runner and
package-install outputs in tests/data/digest. Each session is written to a file
(one JSON object: format, shape, the conversation, the facts planted in it) and
replayed from that file: every request the agent would make (the conversation so
far, before each assistant turn) goes through build/kevo-proxy to
tools/mock-upstream, which keeps what reached it. --sessions DIR replays session
files from DIR instead: the same format (NAME.json, as --keep DIR writes them), or
recorded requests, one body per line (NAME.jsonl; NAME.anthropic.jsonl and
NAME.responses.jsonl for the other two formats). Recorded sessions carry no
planted facts, so only their savings and costs are reported.

Besides the long interactive and autonomous runs, sessions of the shapes the
conversation ledger must handle: "small" (views of 50-150 lines, short searches and
logs; 20-40 requests), "late" (60 requests of small outputs: what falls out of the
keep window grows slowly, so the first cut that pays comes late), "interleaved" (three
conversations taking turns on one upstream, with side requests between them: a
token count for Anthropic and Responses, a two-message title request for chat
completions) and "idle" (twice the agent waits past the prompt cache's lifetime;
that proxy runs with promptCacheTtlSeconds 2, so the wait is seconds).

Each session runs twice: against an upstream that reports prompt caching (cached
tokens = the prefix shared with the conversation's previous request) and one that
does not. Costs are modelled per request in estimated tokens (bytes / 4): with
caching, the prefix shared with the previous request of the same conversation
costs 0.1 and the rest 1.25 (a cache write), and a request after an idle gap reads
nothing from the cache; without caching, everything costs 1.0. "direct" is the same
session sent straight to the upstream. Side requests are left out of the cost (a
count is free; a title request is the same either way).

Every request of a conversation is checked against the one before it: its
forwarded message (or item) list must start with the previous forwarded list, the
system prompt and tools unchanged. A request that breaks this prefix is explained
by a cut the proxy logged as made for it ("[ledger] made cut" in its log), or by an
idle gap past the cache's lifetime before it; any other break is UNEXPLAINED. A
flip is a tool output sent unchanged after an earlier request sent it changed.

--check exits 1 when a fact planted in a tool output is neither in the last
request nor in the archive, when a file view is changed without a "[KEVO:" marker,
when, with caching reported, the proxy costs more than going direct, when a prefix
break is unexplained, or when an output flips.
"""

import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The commit this repository's history, searches and file views are taken from:
# fixed, so that every run replays the same sessions whatever was committed since.
SOURCE_COMMIT = "784fa112e6bf8178b09534b01f86eb28443b52cc"
DIGEST_DATA = os.path.join(ROOT, "tests", "data", "digest")
MODEL = "mock-model"
# promptCacheTtlSeconds of the proxy that replays the idle sessions.
IDLE_TTL = 2
CACHE_READ, CACHE_WRITE, UNCACHED = 0.1, 1.25, 1.0


# ---- real outputs -------------------------------------------------------------------


def sh(args, cwd=ROOT):
    try:
        out = subprocess.run(args, cwd=cwd, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "%s: %s\n" % (args[0], error)
    text = (out.stdout + out.stderr).decode("utf-8", "replace")
    if out.returncode:
        text += "exit status %d\n" % out.returncode
    return text


def numbered(text):
    lines = text.split("\n")
    return "".join("%6d\t%s\n" % (i + 1, line) for i, line in enumerate(lines))


def git_at_source(*args):
    return sh(["git"] + list(args))


def grep_at_source(word, *paths):
    """grep -rn over the files of SOURCE_COMMIT, printed as grep prints them."""
    out = sh(["git", "grep", "-n", word, SOURCE_COMMIT, "--"] + list(paths))
    return out.replace(SOURCE_COMMIT + ":", "")


def fixture(name):
    with open(os.path.join(DIGEST_DATA, name), encoding="utf-8", errors="replace") as f:
        return f.read()


def facts_of(kind, text):
    """A few details a model would need later: hashes, path:line, error lines,
    numbers, names."""
    found = []

    def add(pattern, limit, group=0):
        for m in re.finditer(pattern, text, re.M):
            value = m.group(group).strip()
            if len(value) >= 6 and value not in found:
                found.append(value)
                if len(found) >= limit:
                    break

    if kind == "view":
        add(r"^ *\d+\t.*\b(?:std::string|bool|size_t|int64_t|void|def|class|struct)\b.*\($", 2)
    elif kind == "git":
        add(r"\b[0-9a-f]{40}\b", 2)
        add(r"^@@ -\d+,\d+ \+\d+,\d+ @@", 1)
        add(r"^ \S+\.(?:cpp|h|md|py|txt|json) +\| +\d+", 1)
    elif kind == "search":
        add(r"^[\w./-]+:\d+:", 3)
    elif kind == "listing":
        add(r"\S+\.(?:cpp|h|py|txt|json|md)$", 3)
    elif kind in ("build", "test"):
        add(r"^.*(?:error|FAILED|failed|passed|warning).*$", 3)
    elif kind == "install":
        add(r"^.*(?:added|packages|npm).*$", 2)
    return found


def catalog():
    """Every real output a session can use, as (kind, tool, arguments, text)."""
    out = []

    def add(kind, tool, args, text):
        if text.strip():
            out.append({"kind": kind, "tool": tool, "args": args, "text": text})

    add("git", "bash", {"command": "git log -n 30 --stat"},
        git_at_source("log", "-n", "30", "--stat", SOURCE_COMMIT))
    add("git", "bash", {"command": "git log --oneline -n 60"},
        git_at_source("log", "--oneline", "-n", "60", SOURCE_COMMIT))
    for n in (1, 2, 3, 5):
        add("git", "bash", {"command": "git show HEAD~%d" % n},
            git_at_source("show", "%s~%d" % (SOURCE_COMMIT, n)))
    add("git", "bash", {"command": "git diff HEAD~4 --stat"},
        git_at_source("diff", SOURCE_COMMIT + "~4", SOURCE_COMMIT, "--stat"))
    add("git", "bash", {"command": "git status"}, sh(["git", "status"]))
    for d in ("src/kevoproxy/transform", "src/kevoproxy/server", "src/kevoproxy/digest", "tests/unit"):
        add("listing", "bash", {"command": "ls -la " + d}, sh(["ls", "-la", d]))
    add("listing", "bash", {"command": "ls -laR src/kevoproxy"}, sh(["ls", "-laR", "src/kevoproxy"]))
    add("listing", "bash", {"command": "find . -name '*.h' -path './src/*'"},
        sh(["find", "./src", "-name", "*.h"]))
    for word in ("archivePut", "estTokens", "keepRecent", "looksErrish", "Settings&"):
        add("search", "bash", {"command": "grep -rn %s src tests" % word},
            grep_at_source(word, "src", "tests"))
    add("build", "bash", {"command": "make"}, fixture("make_gxx_error.txt"))
    add("build", "bash", {"command": "g++ -c parse.cpp"}, fixture("gxx_error.txt"))
    add("build", "bash", {"command": "cargo build"}, fixture("cargo_error.txt"))
    add("test", "bash", {"command": "pytest"}, fixture("pytest_fail.txt"))
    add("test", "bash", {"command": "pytest -q"}, fixture("pytest_pass.txt"))
    add("install", "bash", {"command": "npm install --verbose"}, fixture("npm_install_verbose.txt"))
    add("json", "bash", {"command": "npm view left-pad --json"}, fixture("npm_view.json"))
    sources = []
    listed = git_at_source("ls-tree", "-r", "-l", SOURCE_COMMIT, "--", "src/kevoproxy", "bench", "tools")
    for line in listed.splitlines():
        meta, _, path = line.partition("\t")
        size = meta.split()[-1] if meta.split() else ""
        if path.endswith((".cpp", ".h", ".py")) and size.isdigit() and int(size) < 60000:
            sources.append(path)
    for path in sorted(sources):
        add("view", "read_file", {"path": path},
            numbered(git_at_source("show", "%s:%s" % (SOURCE_COMMIT, path))))
    return out


# ---- sessions ---------------------------------------------------------------------------

USER_ASKS = [
    "Find where the archive is written and explain the size cap.",
    "Now check how stale tool outputs are chosen.",
    "Build it and tell me what fails.",
    "Run the tests and summarize the failures.",
    "Look at the git history of the pruning code.",
    "Which files mention keepRecent?",
    "Read the handler and list its stages.",
    "Show me the listing of the transform folder.",
]


def build_session(name, shape, steps, outputs, seed):
    rnd = random.Random(seed)
    views = [o for o in outputs if o["kind"] == "view"]
    others = [o for o in outputs if o["kind"] != "view"]
    messages = [{"role": "system", "content": "You are a coding agent working in a C++ repository."},
                {"role": "user", "content": "Task: make pruning keep the prompt cache; start by reading the code."}]
    facts, viewed = [], []
    seen_views = []
    for step in range(steps):
        if shape == "interactive" and step and step % 3 == 0:
            ask_user(messages, step, USER_ASKS[(step // 3) % len(USER_ASKS)])
        # Mostly file views, re-reading an earlier file now and then.
        roll = rnd.random()
        if roll < 0.15 and seen_views:
            out = rnd.choice(seen_views)
        elif roll < 0.6:
            out = rnd.choice(views)
            seen_views.append(out)
        else:
            out = rnd.choice(others)
        add_call(messages, facts, viewed, "call_%s_%d" % (name, step), step, out)
    messages.append({"role": "assistant", "content": "Done."})
    return {"name": name, "shape": shape, "messages": messages, "facts": facts, "views": viewed}


def ask_user(messages, step, ask):
    messages.append({"role": "assistant", "content": "Here is what I found so far (step %d)." % step})
    messages.append({"role": "user", "content": ask})


def add_call(messages, facts, viewed, call_id, step, out):
    """One tool call and its output, with the facts a later answer would need."""
    messages.append({
        "role": "assistant",
        "content": "",
        "reasoning_content": "Thinking about step %d: %s. " % (step, out["args"]) * 4,
        "tool_calls": [{"id": call_id, "type": "function",
                        "function": {"name": out["tool"], "arguments": json.dumps(out["args"], sort_keys=True)}}],
    })
    messages.append({"role": "tool", "tool_call_id": call_id, "content": out["text"]})
    for fact in facts_of(out["kind"], out["text"]):
        facts.append({"call": call_id, "fact": fact})
    if out["kind"] == "view":
        viewed.append({"call": call_id, "text": out["text"]})


# ---- sessions of the ledger's shapes ----------------------------------------------------
#
# These hold one or more conversations and a schedule: the order in which the agent
# sends their requests, the side requests between them (a token count, a title) and
# the idle gaps past the prompt cache's lifetime.

SEARCH_WORDS = ["archivePut", "estTokens", "keepRecent", "looksErrish", "fingerprint", "co_await",
                "log::printf", "json::Value", "redact", "upstream", "Settings", "digest"]
TASKS = ["Task: make pruning keep the prompt cache; start by reading the code.",
         "Task: find why the archive grows past its cap and fix it.",
         "Task: add a test for the digest of compiler errors.",
         "Task: explain how the upstream is chosen for a request."]


SEARCHED = {}


def searched(word):
    if word not in SEARCHED:
        SEARCHED[word] = grep_at_source(word, "src", "tests")
    return SEARCHED[word]


def small_outputs(outputs, rnd, count):
    """Short outputs as an agent reads them in small steps: views of 50-150 lines of a
    source file, searches cut at a dozen lines, short git logs."""
    views = [o for o in outputs if o["kind"] == "view" and o["text"].count("\n") > 160]
    pool = []
    for _ in range(count):
        roll = rnd.random()
        if roll < 0.6:
            v = rnd.choice(views)
            lines = v["text"].split("\n")
            length = rnd.randint(50, 150)
            start = rnd.randint(0, max(0, len(lines) - length - 1))
            pool.append({"kind": "view", "tool": "read_file",
                         "args": {"path": v["args"]["path"], "offset": start + 1, "limit": length},
                         "text": "\n".join(lines[start:start + length]) + "\n"})
        elif roll < 0.85:
            word = rnd.choice(SEARCH_WORDS)
            found = searched(word).splitlines()[:rnd.randint(4, 14)]
            if found:
                pool.append({"kind": "search", "tool": "bash",
                             "args": {"command": "grep -rn '%s' src tests | head -n %d" % (word, len(found))},
                             "text": "\n".join(found) + "\n"})
        else:
            n = rnd.randint(5, 12)
            pool.append({"kind": "git", "tool": "bash", "args": {"command": "git log --oneline -n %d" % n},
                         "text": git_at_source("log", "--oneline", "-n", str(n), SOURCE_COMMIT)})
    return pool


def conversation(cid, task, picks, asks_every=6):
    """A conversation over the outputs picked, a user turn every asks_every calls."""
    messages = [{"role": "system", "content": "You are a coding agent working in a C++ repository."},
                {"role": "user", "content": task}]
    facts, viewed = [], []
    for step, out in enumerate(picks):
        if step and step % asks_every == 0:
            ask_user(messages, step, USER_ASKS[(step // asks_every) % len(USER_ASKS)])
        add_call(messages, facts, viewed, "call_%s_%d" % (cid, step), step, out)
    return {"id": cid, "messages": messages, "facts": facts, "views": viewed}


def shaped_session(shape, outputs, quick, seed):
    """A session of a new shape: its conversations and its schedule of events, each
    ["main", conversation index], ["side", conversation index] (a token count of the
    conversation as it stands; for chat completions a title request) or ["gap"]."""
    rnd = random.Random(seed)
    if shape == "small":
        # Small outputs only: the keep window holds nearly all of them.
        convs = [conversation("s", TASKS[0], small_outputs(outputs, rnd, 22 if quick else 30))]
    elif shape == "late":
        # Small outputs for long: what falls out of the keep window grows slowly, so
        # the first cut worth its cost comes late in the session.
        convs = [conversation("l", TASKS[1], small_outputs(outputs, rnd, 56), asks_every=10)]
    elif shape == "interleaved":
        # Conversations that take turns on one upstream, with side requests between them.
        steps = 30 if quick else 36
        convs = []
        for i in range(3):
            picks = [rnd.choice(outputs) if rnd.random() < 0.6 else small_outputs(outputs, rnd, 1)[0]
                     for _ in range(steps)]
            convs.append(conversation("i%d" % i, TASKS[i + 1], picks))
    elif shape == "idle":
        # The agent waits past the cache's lifetime twice (a user away, a long build).
        picks = [rnd.choice(outputs) if rnd.random() < 0.5 else small_outputs(outputs, rnd, 1)[0]
                 for _ in range(24 if quick else 30)]
        convs = [conversation("g", TASKS[2], picks)]
    else:
        raise ValueError(shape)
    counts = [turn_count(c["messages"]) for c in convs]
    schedule, sent = [], [0] * len(convs)
    gaps = {counts[0] * 2 // 5, counts[0] * 3 // 4} if shape == "idle" else set()
    while any(s < n for s, n in zip(sent, counts)):
        for i, n in enumerate(counts):
            if sent[i] >= n:
                continue
            if i == 0 and sent[0] in gaps:
                schedule.append(["gap"])
            schedule.append(["main", i])
            sent[i] += 1
            if shape == "interleaved" and rnd.random() < 0.3:
                schedule.append(["side", i])
    return {"shape": shape, "conversations": convs, "schedule": schedule}


def turn_count(messages):
    """The requests a conversation makes: one per user or tool entry."""
    return sum(1 for m in messages if m["role"] in ("user", "tool"))


def to_anthropic(messages):
    system, out = "", []
    for m in messages:
        if m["role"] == "system":
            system = m["content"]
        elif m["role"] == "user":
            out.append({"role": "user", "content": [{"type": "text", "text": m["content"]}]})
        elif m["role"] == "assistant":
            blocks = []
            if m.get("reasoning_content"):
                blocks.append({"type": "thinking", "thinking": m["reasoning_content"], "signature": "sig"})
            if m.get("content"):
                blocks.append({"type": "text", "text": m["content"]})
            for c in m.get("tool_calls", []):
                blocks.append({"type": "tool_use", "id": c["id"], "name": c["function"]["name"],
                               "input": json.loads(c["function"]["arguments"])})
            out.append({"role": "assistant", "content": blocks})
        elif m["role"] == "tool":
            block = {"type": "tool_result", "tool_use_id": m["tool_call_id"], "content": m["content"]}
            if out and out[-1]["role"] == "user" and out[-1]["content"][0]["type"] == "tool_result":
                out[-1]["content"].append(block)
            else:
                out.append({"role": "user", "content": [block]})
    return system, out


def to_responses(messages):
    system, out = "", []
    for m in messages:
        if m["role"] == "system":
            system = m["content"]
        elif m["role"] == "user":
            out.append({"type": "message", "role": "user",
                        "content": [{"type": "input_text", "text": m["content"]}]})
        elif m["role"] == "assistant":
            if m.get("reasoning_content"):
                out.append({"type": "reasoning", "id": "rs_%d" % len(out),
                            "summary": [{"type": "summary_text", "text": m["reasoning_content"]}]})
            if m.get("content"):
                out.append({"type": "message", "role": "assistant",
                            "content": [{"type": "output_text", "text": m["content"]}]})
            for c in m.get("tool_calls", []):
                out.append({"type": "function_call", "call_id": c["id"], "name": c["function"]["name"],
                            "arguments": c["function"]["arguments"]})
        elif m["role"] == "tool":
            out.append({"type": "function_call_output", "call_id": m["tool_call_id"], "output": m["content"]})
    return system, out


def is_turn_end(fmt, item):
    """True when a request is sent after this entry: the agent answers next."""
    if fmt == "chat":
        return item["role"] in ("user", "tool")
    if fmt == "anthropic":
        return item["role"] == "user"
    return item["type"] == "function_call_output" or item.get("role") == "user"


def dumps(v):
    """Compact JSON with members in key order and escaped as the proxy writes it (<,
    >, &, U+2028, U+2029), so bytes compare like with like: a provider renders
    either to the same prompt, whatever the member order or escaping."""
    text = json.dumps(v, separators=(",", ":"), ensure_ascii=False, sort_keys=True)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode()


def requests_of(session):
    """The request bodies of a session file, in order, and their prompts (see
    prompt_of), built incrementally: each entry is serialized once, as a client
    appending to its conversation would."""
    fmt = session["format"]
    if "bodies" in session:
        bodies = [b if isinstance(b, bytes) else dumps(b) for b in session["bodies"]]
        return bodies, [prompt_of(fmt, b) for b in bodies]
    system = None
    if fmt == "chat":
        head, items, tail = b'{"model":"%s","stream":false,"messages":[' % MODEL.encode(), session["messages"], b"]}"
    elif fmt == "anthropic":
        system, items = to_anthropic(session["messages"])
        head = b'{"model":"%s","max_tokens":4096,"system":%s,"messages":[' % (MODEL.encode(), dumps(system))
        tail = b"]}"
    else:
        system, items = to_responses(session["messages"])
        head = b'{"model":"%s","instructions":%s,"input":[' % (MODEL.encode(), dumps(system))
        tail = b"]}"
    before = b"[" if system is None else b"[" + dumps(system) + b","
    parts, bodies, prompts = [], [], []
    for item in items:
        parts.append(dumps(item))
        if is_turn_end(fmt, item):
            joined = b",".join(parts)
            bodies.append(head + joined + tail)
            prompts.append(before + b"[" + joined + b"]]")
    return bodies, prompts


PATHS = {"chat": "/v1/chat/completions", "anthropic": "/v1/messages", "responses": "/v1/responses"}


# ---- processes --------------------------------------------------------------------------


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port):
    import socket
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.025)
    raise RuntimeError("nothing listens on %d" % port)


class Procs:
    def __init__(self):
        self.procs = []

    def start(self, args, cwd=None, first_line=False):
        # Only the mock's first line is read: nothing else may fill a pipe.
        out = subprocess.PIPE if first_line else subprocess.DEVNULL
        p = subprocess.Popen(args, cwd=cwd, stdout=out, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


def start_mock(procs, build):
    p = procs.start([os.path.join(build, "mock-upstream"), "--host", "127.0.0.1", "--port", "0"],
                    first_line=True)
    line = p.stdout.readline().decode()
    port = int(line.strip().rsplit(":", 1)[1])
    wait_port(port)
    return port


def start_proxy(procs, build, work, name, cold_port, warm_port, extra):
    d = os.path.join(work, name)
    os.makedirs(d)
    shutil.copy(os.path.join(build, "kevo-proxy"), d)
    port = free_port()
    cfg = {"host": "127.0.0.1", "port": port,
           "upstreams": {"default": "http://127.0.0.1:%d" % cold_port, "warm": "http://127.0.0.1:%d" % warm_port}}
    cfg.update(extra)
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(cfg, f)
    procs.start(["./kevo-proxy", "--headless"], cwd=d)
    wait_port(port)
    return port, os.path.join(d, "kevo-archive.jsonl"), os.path.join(d, "kevo-proxy-gui.log")


# ---- replay -----------------------------------------------------------------------------


def common_prefix(a, b):
    n = min(len(a), len(b))
    i, step = 0, 65536
    while i < n and a[i:i + step] == b[i:i + step]:
        i += step
    hi = min(i + step, n)
    while i < hi and a[i] == b[i]:
        i += 1
    return min(i, n)


def cost(bodies, caching, cold=()):
    """Cost of one conversation's bodies; a request in cold (sent after an idle gap
    past the cache's lifetime) reads nothing from the cache."""
    total, prev = 0.0, b""
    for i, body in enumerate(bodies):
        size = len(body) / 4
        if caching:
            shared = 0 if i in cold else common_prefix(prev, body) / 4
            total += CACHE_READ * shared + CACHE_WRITE * (size - shared)
        else:
            total += UNCACHED * size
        prev = body
    return total


def cached_share(conversations):
    """The share of the bytes sent after each conversation's first request that
    repeats the conversation's previous request."""
    shared = sum(common_prefix(a, b) for bodies in conversations for a, b in zip(bodies, bodies[1:]))
    return shared / max(1, sum(len(b) for bodies in conversations for b in bodies[1:]))


def post(conn, path, body, headers):
    conn.request("POST", path, body=body, headers=headers)
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        raise RuntimeError("POST %s: %d" % (path, r.status))


def last_body(port, conversation):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", "/_mock/last", headers={"X-Mock-Conversation": conversation})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return data


PROMPT_MEMBERS = {"chat": ("tools", "messages"), "anthropic": ("system", "tools", "messages"),
                  "responses": ("instructions", "tools", "input")}


def prompt_of(fmt, body):
    """The part of a body the model reads, in its order, as the bytes a provider
    would cache: members such as model, stream or the prompt cache key are not."""
    if fmt == "chat" and body.startswith(b'{"messages":['):
        # The proxy writes members in key order: the messages come first.
        end = body.rfind(b'],"model":')
        if end > 0:
            return b"[" + body[12:end + 1] + b"]"
    doc = json.loads(body)
    return dumps([doc.get(k) for k in PROMPT_MEMBERS[fmt] if k in doc])


SIDE_PATHS = {"anthropic": "/v1/messages/count_tokens", "responses": "/v1/responses/input_tokens"}
ITEMS = {"chat": "messages", "anthropic": "messages", "responses": "input"}


def conversations_of(session):
    """A session's conversations and its schedule (None: one conversation, every
    request in order)."""
    if "conversations" in session:
        return session["conversations"], session["schedule"]
    return [dict({k: session[k] for k in ("messages", "bodies", "facts", "views") if k in session},
                 id="c")], None


class Track:
    """What one conversation sent and what reached the upstream, request by request."""

    def __init__(self, conversation, fmt):
        self.fmt = fmt
        self.id = conversation["id"]
        self.raw, self.prompts = requests_of(dict(conversation, format=fmt))
        self.original = {m["tool_call_id"]: m["content"] for m in conversation.get("messages", [])
                         if m["role"] == "tool"}
        self.next = 0
        self.head = self.items = None
        self.sent = []       # prompts of the forwarded bodies; the last one kept whole
        self.cold = set()    # requests sent after an idle gap past the cache's lifetime
        self.gap = False
        self.breaks = []     # requests whose forwarded list does not extend the previous one
        self.pruned = set()  # calls whose output went out changed
        self.flips = []      # (request, call): an output sent as it was after it went out changed

    def take(self, k, forwarded):
        if self.gap:
            self.cold.add(k)
            self.gap = False
        doc = json.loads(forwarded)
        # The model reads the other members (system, tools) before the list.
        head = [doc.get(m) for m in PROMPT_MEMBERS[self.fmt] if m != ITEMS[self.fmt]]
        items = doc.get(ITEMS[self.fmt]) or []
        if self.items is not None and (head != self.head or items[:len(self.items)] != self.items):
            self.breaks.append(k)
        self.head, self.items = head, items
        for call, text in outputs_in(self.fmt, doc).items():
            original = self.original.get(call)
            if original is None:
                continue
            if text != original:
                self.pruned.add(call)
            elif call in self.pruned:
                self.flips.append((k, call))
                self.pruned.discard(call)
        self.sent.append(forwarded)
        if len(self.sent) > 1:  # only the last one is kept whole, for the retention check
            self.sent[-2] = self.prompt_sent(k - 1, self.sent[-2])

    def prompt_sent(self, k, forwarded):
        return self.prompts[k] if forwarded == self.raw[k] else prompt_of(self.fmt, forwarded)

    def finish(self):
        self.last = self.sent[-1]
        self.sent[-1] = self.prompt_sent(len(self.sent) - 1, self.last)


def title_body(conversation):
    """A client's title request: tiny, unrelated to the conversation's prefix."""
    return dumps({"model": MODEL, "stream": False, "max_tokens": 16, "messages": [
        {"role": "system", "content": "Give this conversation a title of at most six words."},
        {"role": "user", "content": conversation["messages"][1]["content"]}]})


def replay(session, proxy_port, mock_port, warm, tag, dump=None, ttl=0):
    """Sends a session's schedule through the proxy. Returns its tracks and, for each
    request the proxy received, in order, (track index, request index) or None for a
    side request."""
    fmt = session["format"]
    conversations, schedule = conversations_of(session)
    tracks = [Track(c, fmt) for c in conversations]
    if schedule is None:
        schedule = [["main", 0]] * len(tracks[0].raw)
    conn = http.client.HTTPConnection("127.0.0.1", proxy_port)
    base = {"Content-Type": "application/json"}
    if warm:
        base["X-KEVO-Upstream"] = "warm"
        base["X-Mock-Prompt-Cache"] = "1"
    posted, titles = [], 0
    for event in schedule:
        if event[0] == "gap":
            time.sleep(ttl + 1.5)  # the proxy counts whole seconds
            for t in tracks:
                t.gap = True
            continue
        i = event[1]
        t, name = tracks[i], "%s-%s" % (tag, tracks[i].id)
        if event[0] == "side":
            if fmt == "chat":
                titles += 1
                post(conn, PATHS[fmt], title_body(conversations[i]),
                     dict(base, **{"X-Mock-Conversation": "%s-title-%d" % (tag, titles)}))
            else:
                # The conversation as it stands, counted; the mock answers a count
                # with an echo of what it received.
                post(conn, SIDE_PATHS[fmt], t.raw[max(0, t.next - 1)],
                     dict(base, **{"X-Mock-Conversation": name + "-side", "X-Mock-Echo": "1"}))
            posted.append(None)
            continue
        k = t.next
        t.next += 1
        post(conn, PATHS[fmt], t.raw[k], dict(base, **{"X-Mock-Conversation": name}))
        posted.append((i, k))
        forwarded = last_body(mock_port, name)
        if dump:
            os.makedirs(os.path.join(dump, name), exist_ok=True)
            with open(os.path.join(dump, name, "%03d.json" % k), "wb") as f:
                f.write(forwarded)
        t.take(k, forwarded)
    conn.close()
    for t in tracks:
        t.finish()
    return tracks, posted


ROUTE_LINE = re.compile(r"\d\d:\d\d:\d\d (?:POST|GET) /\S* -> ")
CUT_LINE = re.compile(r"\[ledger\] (made|deferred) cut: ~(\d+) tokens off, ~(\d+) written again")


def log_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def ledger_verdicts(log_path, offset, requests, wait=10):
    """For each request the proxy received since offset (they were sent one at a time,
    so the log holds them in order: the routing line, then its ledger line if any):
    ("made" or "deferred", tokens off, tokens written again) when it logged a cut,
    else None. Waits up to wait seconds for the log to hold them all."""
    deadline = time.time() + wait
    while True:
        with open(log_path, "rb") as f:
            f.seek(offset)
            lines = f.read().decode("utf-8", "replace").splitlines()
        routed = sum(1 for line in lines if ROUTE_LINE.search(line))
        if routed >= requests or time.time() > deadline:
            break
        time.sleep(0.05)
    time.sleep(0.3)  # the log writes in batches: let the last request's ledger line land
    with open(log_path, "rb") as f:
        f.seek(offset)
        lines = f.read().decode("utf-8", "replace").splitlines()
    verdicts = []
    for line in lines:
        if ROUTE_LINE.search(line):
            verdicts.append(None)
        else:
            m = CUT_LINE.search(line)
            if m and verdicts:
                verdicts[-1] = (m.group(1), int(m.group(2)), int(m.group(3)))
    if len(verdicts) != requests:
        raise RuntimeError("%s: %d requests logged, %d sent" % (log_path, len(verdicts), requests))
    return verdicts


def prefix_breaks(tracks, posted, verdicts):
    """Each prefix break with its cause: a cut the proxy logged as made, the idle gap
    before it (the cache was cold anyway), or UNEXPLAINED. Also where cuts were made
    and how many were deferred."""
    logged = {p: v[0] for p, v in zip(posted, verdicts) if p is not None and v}
    breaks = {"cut": [], "ttl": [], "unexplained": []}
    for i, t in enumerate(tracks):
        for k in t.breaks:
            cause = "cut" if logged.get((i, k)) == "made" else "ttl" if k in t.cold else "unexplained"
            breaks[cause].append((t.id, k + 1))
    made = [(tracks[p[0]].id, p[1] + 1, v[1], v[2]) for p, v in zip(posted, verdicts)
            if p is not None and v and v[0] == "made"]
    deferred = sum(1 for p, v in zip(posted, verdicts) if p is not None and v and v[0] == "deferred")
    return breaks, made, deferred


def texts_in(value, out):
    if isinstance(value, str):
        out.append(value)
    elif isinstance(value, list):
        for v in value:
            texts_in(v, out)
    elif isinstance(value, dict):
        for v in value.values():
            texts_in(v, out)
    return out


def outputs_by_call(fmt, body):
    """Tool-output text per call id in a request body."""
    return outputs_in(fmt, json.loads(body))


def outputs_in(fmt, doc):
    found = {}
    if fmt == "chat":
        for m in doc.get("messages", []):
            if isinstance(m, dict) and m.get("role") == "tool":
                found[m.get("tool_call_id")] = "".join(texts_in(m.get("content"), []))
    elif fmt == "anthropic":
        for m in doc.get("messages", []):
            for b in m.get("content", []) if isinstance(m.get("content"), list) else []:
                if isinstance(b, dict) and b.get("type") == "tool_result":
                    found[b.get("tool_use_id")] = "".join(texts_in(b.get("content"), []))
    else:
        for it in doc.get("input", []):
            if isinstance(it, dict) and it.get("type") == "function_call_output":
                found[it.get("call_id")] = "".join(texts_in(it.get("output"), []))
    return found


def retention(session, last, archive_path):
    outputs = outputs_by_call(session["format"], last)
    archive = {}
    try:
        with open(archive_path, encoding="utf-8") as f:
            for line in f:
                try:
                    e = json.loads(line)
                    archive[e["id"]] = e["text"]
                except (ValueError, KeyError):
                    pass
    except OSError:
        pass
    named = set(re.findall(r"id=([0-9a-f]{8})", last.decode("utf-8", "replace")))
    r = {"facts": 0, "verbatim": 0, "by_id": 0, "archived": 0, "lost": 0, "lost_examples": [],
         "views": 0, "view_verbatim": 0, "view_masked": 0, "view_marked": 0, "view_changed": 0}
    # A duplicate's facts live on in the output of the identical later call.
    everything = "\n".join(outputs.values())
    for f in session.get("facts", []):
        r["facts"] += 1
        if f["fact"] in everything:
            r["verbatim"] += 1
        elif any(f["fact"] in archive[i] for i in named if i in archive):
            r["by_id"] += 1
        elif any(f["fact"] in t for t in archive.values()):
            r["archived"] += 1
        else:
            r["lost"] += 1
            r["lost_examples"].append(f["fact"][:80])
    for v in session.get("views", []):
        r["views"] += 1
        got = outputs.get(v["call"], "")
        if got == v["text"]:
            r["view_verbatim"] += 1
        elif "[KEVO:" in got:
            r["view_marked"] += 1
        elif "[REDACTED]" in got:
            r["view_masked"] += 1
        else:
            r["view_changed"] += 1
    return r


# ---- main -------------------------------------------------------------------------------


# The ledger's shapes, their seeds, and the formats --quick replays them in: every
# shape once, every format, and the side request of each format.
SHAPES = [("small", 23, ["chat"]), ("late", 29, ["anthropic"]), ("idle", 31, ["responses"]),
          ("interleaved", 37, ["chat", "anthropic", "responses"])]


def make_sessions(directory, quick):
    outputs = catalog()
    plan = [("interactive", 60), ("autonomous", 110 if quick else 150)]
    formats = ["chat"] if quick else ["chat", "anthropic", "responses"]
    sessions = []
    for shape, steps in plan:
        base = build_session(shape, shape, steps, outputs, seed=7 if shape == "interactive" else 11)
        sessions += [dict(base, format=fmt, name="%s-%s" % (fmt, shape)) for fmt in formats]
    for shape, seed, quick_formats in SHAPES:
        base = shaped_session(shape, outputs, quick, seed)
        sessions += [dict(base, format=fmt, name="%s-%s" % (fmt, shape))
                     for fmt in (quick_formats if quick else ["chat", "anthropic", "responses"])]
    paths = []
    for s in sessions:
        p = os.path.join(directory, s["name"] + ".json")
        with open(p, "w") as f:
            json.dump(s, f)
        paths.append(p)
    return paths


def load_session(path):
    if path.endswith(".jsonl"):
        # Recorded request bodies; the format from the file name (NAME.anthropic.jsonl,
        # NAME.responses.jsonl), else from the body: "input" is Responses, a top-level
        # "system" Anthropic, anything else chat completions.
        with open(path, encoding="utf-8") as f:
            bodies = [line.strip().encode() for line in f if line.strip()]
        first = json.loads(bodies[0])
        named = [k for k in ("anthropic", "responses", "chat") if "." + k + "." in os.path.basename(path)]
        fmt = named[0] if named else ("responses" if "input" in first else
                                      "anthropic" if "system" in first else "chat")
        return {"name": os.path.basename(path)[:-6], "format": fmt, "shape": "recorded", "bodies": bodies}
    with open(path) as f:
        return json.load(f)


def pct(x):
    return "%.1f%%" % (100 * x)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--quick", action="store_true",
                    help="the long runs in chat only (the autonomous one shorter), each new shape "
                    "in one format (interleaved in all three), caching upstream only")
    ap.add_argument("--check", action="store_true", help="exit 1 when a fact is lost, caching costs more, "
                    "a prefix break is unexplained or an output flips")
    ap.add_argument("--sessions", help="replay the session files in this directory")
    ap.add_argument("--keep", help="write the generated session files here")
    ap.add_argument("--batch", type=int, help="pruneBatchTokens for the proxies (default: its default)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=JSON",
                    help="a config.json key for the proxies, e.g. cutMarginPercent=200 (repeatable)")
    ap.add_argument("--only", help="replay only sessions whose name contains this")
    ap.add_argument("--dump", help="write every forwarded body here (DIR/CONVERSATION/NNN.json), "
                    "and each run's archive, to compare two builds byte for byte")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    started = time.time()

    work = tempfile.mkdtemp(prefix="kevo-savings-")
    procs = Procs()
    try:
        if args.sessions:
            files = sorted(os.path.join(args.sessions, n) for n in os.listdir(args.sessions)
                           if n.endswith((".json", ".jsonl")))
        else:
            sdir = args.keep or os.path.join(work, "sessions")
            os.makedirs(sdir, exist_ok=True)
            files = make_sessions(sdir, args.quick)
        cold = start_mock(procs, build)
        warm = start_mock(procs, build)
        extra = {} if args.batch is None else {"pruneBatchTokens": args.batch}
        for kv in args.set:
            key, _, value = kv.partition("=")
            extra[key] = json.loads(value)
        proxies = {0: start_proxy(procs, build, work, "proxy", cold, warm, extra)}
        proxies[40000] = start_proxy(procs, build, work, "proxy-runkeep", cold, warm,
                                     dict(extra, pruneRunKeepTokens=40000))
        # Idle sessions wait past the prompt cache's lifetime: a short one, so they
        # need not wait five minutes.
        proxies["idle"] = start_proxy(procs, build, work, "proxy-idle", cold, warm,
                                      dict(extra, promptCacheTtlSeconds=IDLE_TTL))

        rows, failures = [], []
        for path in files:
            session = load_session(path)
            if args.only and args.only not in session["name"]:
                continue
            runs = [0]
            if session.get("shape") == "autonomous" and session["format"] in ("chat", "responses"):
                runs.append(40000)
            for keep in runs:
                port, archive, log = proxies["idle" if session.get("shape") == "idle" else keep]
                for caching in (True,) if args.quick else (True, False):
                    open(archive, "w").close()
                    tag = "%s-%d-%d" % (session["name"], keep, caching)
                    offset = log_size(log)
                    tracks, posted = replay(session, port, warm if caching else cold, caching, tag,
                                            args.dump, IDLE_TTL)
                    if args.dump:
                        with open(archive, "rb") as src, \
                                open(os.path.join(args.dump, tag + "-archive.jsonl"), "wb") as dst:
                            # Entries carry their time; the rest must match.
                            dst.write(re.sub(rb'"ts":[0-9]+,', b"", src.read()))
                    breaks, made, deferred = prefix_breaks(tracks, posted, ledger_verdicts(log, offset, len(posted)))
                    conversations = conversations_of(session)[0]
                    ret = {}
                    for t, c in zip(tracks, conversations):
                        one = retention(dict(c, format=session["format"]), t.last, archive)
                        for key, value in one.items():
                            ret[key] = ret.get(key, 0 if isinstance(value, int) else []) + value
                    direct = [t.prompts for t in tracks]
                    sent = [t.sent for t in tracks]
                    row = {
                        "session": session["name"], "runKeep": keep, "caching": caching,
                        "conversations": len(tracks), "requests": sum(map(len, direct)),
                        "side": sum(1 for p in posted if p is None),
                        "gaps": sum(1 for e in conversations_of(session)[1] or [] if e[0] == "gap"),
                        "bytes_direct": sum(len(b) for bodies in direct for b in bodies),
                        "bytes_proxy": sum(len(b) for bodies in sent for b in bodies),
                        "share_direct": cached_share(direct), "share_proxy": cached_share(sent),
                        "ratio_cached": sum(cost(t.sent, True, t.cold) for t in tracks) /
                        sum(cost(t.prompts, True, t.cold) for t in tracks),
                        "ratio_plain": sum(cost(b, False) for b in sent) / sum(cost(b, False) for b in direct),
                        "last_direct": sum(len(t.prompts[-1]) for t in tracks) // 4,
                        "last_proxy": sum(len(t.sent[-1]) for t in tracks) // 4,
                        "breaks": breaks, "made": made, "deferred": deferred,
                        "counts": {t.id: len(t.raw) for t in tracks},
                        "flips": [(t.id, k + 1, call) for t in tracks for k, call in t.flips],
                    }
                    row.update(ret)
                    rows.append(row)
                    name = "%s runKeep=%d caching=%s" % (session["name"], keep, caching)
                    if ret["lost"]:
                        failures.append("%s: %d facts lost, e.g. %r" % (name, ret["lost"], ret["lost_examples"][:3]))
                    if ret["view_changed"]:
                        failures.append("%s: %d file views changed without a marker" % (name, ret["view_changed"]))
                    if caching and row["ratio_cached"] > 1.0:
                        failures.append("%s: costs %.3f x direct with caching" % (name, row["ratio_cached"]))
                    if breaks["unexplained"]:
                        failures.append("%s: prefix broken with no cut logged at %s" % (
                            name, where(breaks["unexplained"])))
                    if row["flips"]:
                        failures.append("%s: %d outputs sent as they were after they went out changed, e.g. %s" % (
                            name, len(row["flips"]), row["flips"][:3]))
        print("python3 bench/savings/replay.py %s\n" % " ".join(sys.argv[1:]))
        report(rows)
        print("\n%d sessions, %d replays in %.1f s" % (len(files), len(rows), time.time() - started))
        if failures:
            print("\n".join(["", "FAILED:"] + failures))
            if args.check:
                return 1
        return 0
    finally:
        procs.stop()
        shutil.rmtree(work, ignore_errors=True)


def where(requests):
    """(conversation, request) pairs as "c: 12, 40" or, for several conversations,
    "i0: 3; i2: 7, 9"."""
    by = {}
    for cid, k in requests:
        by.setdefault(cid, []).append(str(k))
    if len(by) == 1:
        return ", ".join(next(iter(by.values())))
    return "; ".join("%s: %s" % (cid, ", ".join(ks)) for cid, ks in by.items())


def report(rows):
    print("| session | runKeep | upstream caching | requests | prompt tokens direct -> proxy | saved "
          "| cached prefix direct / proxy | cost ratio, caching | cost ratio, no caching "
          "| last request tokens | facts verbatim / by id / archived / lost | views verbatim / masked / marked / changed |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    totals = {}
    for r in rows:
        print("| %s | %d | %s | %d | %d -> %d | %s | %s / %s | %.3f | %.3f | %d -> %d | %d / %d / %d / %d | %d / %d / %d / %d |" % (
            r["session"], r["runKeep"], "on" if r["caching"] else "off", r["requests"],
            r["bytes_direct"] // 4, r["bytes_proxy"] // 4, pct(1 - r["bytes_proxy"] / r["bytes_direct"]),
            pct(r["share_direct"]), pct(r["share_proxy"]), r["ratio_cached"], r["ratio_plain"],
            r["last_direct"], r["last_proxy"],
            r["verbatim"], r["by_id"], r["archived"], r["lost"],
            r["view_verbatim"], r["view_masked"], r["view_marked"], r["view_changed"]))
        t = totals.setdefault((r["runKeep"], r["caching"]), [0, 0, 0])
        t[0] += r["bytes_direct"]
        t[1] += r["bytes_proxy"]
        t[2] += r["facts"] - r["lost"]
    for (keep, caching), (d, p, kept) in sorted(totals.items()):
        print("total runKeep=%d caching=%s: prompt tokens %d -> %d (saved %s), facts kept %d" % (
            keep, "on" if caching else "off", d // 4, p // 4, pct(1 - p / d), kept))

    # Prefix stability: every break of a conversation's forwarded prefix and its cause.
    print("\n| session | runKeep | upstream caching | conversations | requests + side | idle gaps | saved "
          "| cost ratio, caching | prefix breaks: cut / idle / UNEXPLAINED | cuts made at request "
          "| cuts deferred | flips | facts lost |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|")
    for r in rows:
        b = r["breaks"]
        made = where([m[:2] for m in r["made"]]) if len(r["made"]) <= 6 else "%d requests" % len(r["made"])
        print("| %s | %d | %s | %d | %d + %d | %d | %s | %.3f | %d / %d / %d | %s | %d | %d | %d |" % (
            r["session"], r["runKeep"], "on" if r["caching"] else "off", r["conversations"],
            r["requests"], r["side"], r["gaps"], pct(1 - r["bytes_proxy"] / r["bytes_direct"]),
            r["ratio_cached"], len(b["cut"]), len(b["ttl"]), len(b["unexplained"]), made or "-",
            r["deferred"], len(r["flips"]), r["lost"]))
    cached = [r for r in rows if r["caching"]]
    if cached:
        worst = max(cached, key=lambda r: r["ratio_cached"])
        print("\nmaximum cost ratio with caching: %.3f (%s runKeep=%d)" % (
            worst["ratio_cached"], worst["session"], worst["runKeep"]))
        for fmt in ("chat", "anthropic", "responses"):
            of = [r for r in cached if r["session"].startswith(fmt + "-")]
            if of:
                w = max(of, key=lambda r: r["ratio_cached"])
                print("  %s: %.3f (%s)" % (fmt, w["ratio_cached"], w["session"]))
        # What each cut under caching removed and made the provider write again.
        if any(r["made"] for r in cached):
            print("cuts made with caching, as logged (request of requests: ~tokens off / ~written again):")
        for r in cached:
            if r["made"]:
                print("  %s runKeep=%d: %s" % (r["session"], r["runKeep"], "; ".join(
                    "%s%d of %d: %d / %d" % ("" if r["conversations"] == 1 else cid + " ", k, r["counts"][cid],
                                             off, again)
                    for cid, k, off, again in r["made"])))
        print("unexplained prefix breaks: %d, flips: %d, facts lost: %d" % (
            sum(len(r["breaks"]["unexplained"]) for r in rows), sum(len(r["flips"]) for r in rows),
            sum(r["lost"] for r in rows)))


if __name__ == "__main__":
    sys.exit(main())
