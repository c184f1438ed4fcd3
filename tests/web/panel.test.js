// The control panel page in Chromium against the real program (headless, panel
// on 127.0.0.1) and the mock upstream.
//   node panel.test.js BUILD_DIR
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const http = require("node:http");
const net = require("node:net");
const { chromium } = require("playwright-core");

const build = path.resolve(process.argv[2] || process.env.KEVO_BUILD || path.join(__dirname, "../../build"));
const artifacts = path.join(__dirname, "artifacts");
fs.mkdirSync(artifacts, { recursive: true });

const children = [];
let dir, mockPort, proxyPort, panelUrl, panelPort, token, browser, page;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

// Starts a program and resolves with the first match of re in its output.
function startAndWait(cmd, args, opts, re) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { ...opts, stdio: ["ignore", "pipe", "pipe"] });
    children.push(child);
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`${cmd}: no match for ${re} in:\n${seen}`)), 20000);
    const onData = (d) => {
      seen += d;
      const m = seen.match(re);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => reject(new Error(`${cmd} exited ${code}:\n${seen}`)));
  });
}

function rawRequest({ method = "POST", reqPath = "/api/GetStats", headers = {}, body = "[]" }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: panelPort, method, path: reqPath, headers }, (res) => {
      let data = "";
      res.on("data", (d) => (data += d));
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
      if (reqPath.startsWith("/api/events") && res.statusCode === 200) {
        resolve({ status: 200, body: "" });
        res.destroy();
      }
    });
    req.on("error", reject);
    if (method === "POST") req.end(body);
    else req.end();
  });
}

const day = (offset) => {
  const d = new Date();
  d.setHours(12, 0, 0, 0);
  return Math.floor(d.getTime() / 1000) + offset * 86400;
};
const localDate = (ts) => {
  const d = new Date(ts * 1000);
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
};

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "kevo-web-"));
  fs.copyFileSync(path.join(build, "kevo-proxy"), path.join(dir, "kevo-proxy"));
  fs.chmodSync(path.join(dir, "kevo-proxy"), 0o755);
  const m = await startAndWait(path.join(build, "mock-upstream"), ["--port", "0"], {}, /listening on [^:\s]+:(\d+)/);
  mockPort = Number(m[1]);
  proxyPort = await freePort();
  fs.writeFileSync(path.join(dir, "config.json"), JSON.stringify({
    host: "127.0.0.1", port: proxyPort, upstreams: { default: `http://127.0.0.1:${mockPort}` },
  }));
  // Two days of history and one archived text, as earlier runs leave them.
  fs.writeFileSync(path.join(dir, "savings.jsonl"), [
    { ts: day(-1) - 60, saved: 1000, reqs: 10 }, { ts: day(-1), saved: 3000, reqs: 12 },
    { ts: day(0), saved: 4500, reqs: 20 },
  ].map((s) => JSON.stringify(s)).join("\n") + "\n");
  fs.writeFileSync(path.join(dir, "kevo-archive.jsonl"),
    JSON.stringify({ id: "abcd1234", ts: day(0), chars: 22, text: "<b>not markup</b>\nline" }) + "\n");

  const p = await startAndWait(path.join(dir, "kevo-proxy"), ["--headless", "--panel-port", "0"], { cwd: dir },
    /control panel: (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{32}))/);
  [, panelUrl] = p;
  panelPort = Number(p[2]);
  token = p[3];

  browser = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(os.tmpdir(), "kevo-chromium-")), {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: { width: 500, height: 700 },
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
  page = browser.pages()[0] || (await browser.newPage());
  page.on("pageerror", (e) => console.error("page error:", e));
  // Nothing but the panel itself may be asked for.
  page.on("request", (r) => assert.ok(r.url().startsWith(`http://127.0.0.1:${panelPort}/`), r.url()));
  await page.goto(panelUrl);
  await page.waitForSelector("body[data-ready='1']");
});

after(async () => {
  if (browser) await browser.close();
  for (const c of children) c.kill("SIGTERM");
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const text = (sel) => page.locator(sel).first().textContent();
// An element's text with each inline SVG icon written as [name] (its symbol's id).
const shown = (sel) => page.locator(sel).first().evaluate((el) => {
  let out = "";
  const walk = (node) => {
    for (const c of node.childNodes) {
      if (c.nodeType === Node.TEXT_NODE) out += c.textContent;
      else if (c.localName === "svg") out += "[" + (c.querySelector("use")?.getAttribute("href") || "").replace(/^#i-/, "") + "]";
      else walk(c);
    }
  };
  walk(el);
  return out;
});
async function toast() {
  await page.waitForSelector("#toast.show");
  return { text: await text("#toast"), error: await page.locator("#toast").evaluate((t) => t.classList.contains("error")) };
}
async function clearToast() {
  await page.evaluate(() => document.getElementById("toast").classList.remove("show"));
}

test("loads the configuration and the running state", async () => {
  assert.equal(await page.title(), "KEVO Proxy");
  assert.equal(await text("#statusLabel"), `Running on 127.0.0.1:${proxyPort}`);
  assert.equal(await page.inputValue("#host"), "127.0.0.1");
  assert.equal(await page.inputValue("#port"), String(proxyPort));
  assert.equal(await text("#listenAddr"), `http://127.0.0.1:${proxyPort}/v1`);
  assert.equal(await page.locator("#ups .up").count(), 1);
  assert.equal(await page.inputValue("#ups .url"), `http://127.0.0.1:${mockPort}`);
  assert.equal(await page.locator("#lanWarn").isHidden(), true);
  assert.equal(await shown("h1"), "[bolt]KEVO Proxy");
  await page.screenshot({ path: path.join(artifacts, "panel.png"), fullPage: false });
});

// Icons are inline SVG: every one names a symbol the page holds, and no text
// needs a symbol or emoji font (where there is none they show as empty boxes).
test("icons are inline SVG, never font glyphs", async () => {
  const found = await page.evaluate(() => {
    const missing = [...document.querySelectorAll("use")]
      .map((u) => u.getAttribute("href"))
      .filter((h) => !h.startsWith("#") || !document.querySelector("symbol" + h));
    const glyphs = document.documentElement.outerHTML.match(
      /[\u2298\u2300-\u23FF\u25A0-\u27BF\u2B00-\u2BFF\uFE0F]|[\uD83C-\uD83E][\uDC00-\uDFFF]/g) || [];
    return { missing, glyphs };
  });
  assert.deepEqual(found.missing, []);
  assert.deepEqual(found.glyphs, []);
});

test("statistics follow requests through the proxy", async () => {
  const r = await fetch(`http://127.0.0.1:${proxyPort}/v1/chat/completions`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model: "m", messages: [{ role: "user", content: "hi" }] }),
  });
  assert.equal(r.status, 200);
  await page.waitForFunction(() => document.getElementById("sRequests").textContent === "1", null, { timeout: 6000 });
  // The chat reply's usage shows under its format, the other formats stay at 0.
  const usage = (await r.json()).usage;
  const chatTokens = String(usage.prompt_tokens + usage.completion_tokens);
  await page.waitForFunction((want) => document.querySelector("#fChat b").textContent === want, chatTokens, { timeout: 6000 });
  assert.match(await text("#fChat small"), new RegExp(`^in ${usage.prompt_tokens} · cached 0 · out ${usage.completion_tokens}$`));
  assert.equal(await text("#fAnthropic b"), "0");
  assert.equal(await text("#fResponses b"), "0");
  assert.equal(await page.isHidden("#fCost"), true);
  await page.click("#moreToggle");
  assert.equal(await shown("#moreToggle"), "More metrics[up]");
  assert.notEqual(await text("#mTotal"), "");
});

test("LAN warning follows host and token while typing", async () => {
  await page.fill("#host", "0.0.0.0");
  assert.equal(await page.locator("#lanWarn").isVisible(), true);
  await page.fill("#authToken", "secret");
  assert.equal(await page.locator("#lanWarn").isVisible(), false);
  await page.fill("#authToken", "");
  await page.fill("#host", "127.0.0.1");
});

test("save shows validation errors and changes nothing", async () => {
  const before = fs.readFileSync(path.join(dir, "config.json"), "utf8");
  await page.fill("#port", "0");
  await page.click("#saveBtn");
  assert.deepEqual(await toast(), { text: "port must be between 1 and 65535", error: true });
  await clearToast();
  await page.fill("#port", String(proxyPort));
  await page.fill("#host", "   ");
  await page.click("#saveBtn");
  assert.deepEqual(await toast(), { text: "listen host must not be empty", error: true });
  await clearToast();
  assert.equal(fs.readFileSync(path.join(dir, "config.json"), "utf8"), before);
  await page.fill("#host", "127.0.0.1");
  await page.click("#saveBtn");
  assert.deepEqual(await toast(), { text: "Settings saved", error: false });
  await clearToast();
});

test("stop and start", async () => {
  await page.click("#toggle");
  await page.waitForFunction(() => document.getElementById("statusLabel").textContent === "Stopped");
  assert.equal(await text("#toggle"), "Start");
  await page.click("#toggle");
  await page.waitForFunction(() => document.getElementById("statusLabel").textContent.startsWith("Running on"));
  assert.equal(await text("#toggle"), "Stop");
});

test("global and per-destination bypass", async () => {
  await page.click("#bypass");
  assert.deepEqual(await toast(), { text: "Bypass on — forwarding untouched", error: false });
  assert.equal(await text("#bypass"), "Bypass on");
  await clearToast();
  await page.click("#bypass");
  assert.equal((await toast()).text, "Bypass off — KEVO active");
  await clearToast();

  await page.click("#ups .byp");
  assert.equal((await toast()).text, 'Bypass on for "default" — KEVO skipped');
  assert.equal(await shown("#ups .byp"), "[bypass]");
  await clearToast();
  const cfg = JSON.parse(fs.readFileSync(path.join(dir, "config.json"), "utf8"));
  assert.deepEqual(cfg.bypassedUps, ["default"]);
  await page.click("#ups .byp");
  assert.equal((await toast()).text, 'KEVO re-enabled for "default"');
  assert.equal(await shown("#ups .byp"), "[active]");
  await clearToast();
});

test("test upstream and test message", async () => {
  await page.click("#ups .test");
  await page.waitForFunction(() => document.querySelector("#ups .result svg"));
  assert.match(await shown("#ups .result"), /^\[check\]1 models · \d+ ms$/);

  await page.click("#send");
  await page.waitForFunction(() => document.getElementById("testOut").textContent !== "…");
  assert.match(await shown("#testOut"), /^\[check\]Hello from mock\n— model mock-model, direct, \d+ ms/);

  await page.click("#viaProxy");
  await page.click("#send");
  await page.waitForFunction(() => document.getElementById("testOut").textContent !== "…");
  assert.match(await shown("#testOut"), /^\[check\]Hello from mock\n— model mock-model, via proxy, \d+ ms/);

  // A row added after the last save is not in the choice yet; a renamed row leaves no URL.
  await page.click("#addUp");
  assert.equal(await page.locator("#testDest option").count(), 1);
  await page.locator("#ups .rm").last().click();
  await page.fill("#ups .name", "renamed");
  await page.click("#viaDirect");
  await page.click("#send");
  await page.waitForFunction(() => document.getElementById("testOut").textContent !== "…");
  assert.equal(await shown("#testOut"), "[fail]no URL configured for default");
  await page.fill("#ups .name", "default");
});

test("savings chart, estimate, price in local storage and CSV export", async () => {
  assert.equal(await page.locator("#chart svg rect").count(), 2);
  assert.match(await text("#estimate"), /^\S+ tokens pruned total · \S+ this week ≈ \$[0-9.]+ saved$/);
  await page.fill("#price", "0");
  await page.waitForFunction(() => !document.getElementById("estimate").textContent.includes("≈"));
  await page.fill("#price", "10");
  await page.waitForFunction(() => document.getElementById("estimate").textContent.includes("≈"));
  await page.reload();
  await page.waitForSelector("body[data-ready='1']");
  assert.equal(await page.inputValue("#price"), "10");

  await page.click("#exportCsv");
  const t = await toast();
  assert.equal(t.text, "Saved " + path.join(dir, "savings.csv"));
  const csv = fs.readFileSync(path.join(dir, "savings.csv"), "utf8");
  assert.ok(csv.startsWith("date,saved_tokens,requests,chat_tokens,anthropic_tokens,responses_tokens,cost_saved\n" +
    `${localDate(day(-1))},2000,2,0,0,0,0.000\n`), csv);
  await clearToast();
});

test("archive viewer shows plain text and clears", async () => {
  await page.click("#arcShow");
  await page.waitForSelector("#arcList details");
  assert.equal(await page.locator("#arcList details").count(), 1);
  assert.match(await text("#arcList summary"), /^abcd1234 · .+ · 22 chars$/);
  assert.equal(await page.locator("#arcList pre").textContent(), "<b>not markup</b>\nline");
  assert.equal(await page.locator("#arcList pre b").count(), 0);
  await page.click("#arcClear");
  assert.equal((await toast()).text, "Archive cleared");
  await clearToast();
  await page.click("#arcShow");
  await page.waitForSelector("#arcList .muted");
  assert.equal(await text("#arcList"), "Nothing archived yet.");
});

test("tuning dialog: Escape restores, Save writes and summarises", async () => {
  assert.equal(await text("#advSummary"), "All defaults — compression 50k tokens, keep-last 6, full pruning.");
  await page.click("#tuneOpen");
  await page.fill("#t_keepRecent", "4");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#tune").isVisible(), false);
  assert.equal(await page.inputValue("#t_keepRecent"), "");

  await page.click("#tuneOpen");
  await page.fill("#t_keepRecent", "4");
  await page.uncheck("#t_slimTools");
  await page.screenshot({ path: path.join(artifacts, "tuning.png") });
  await page.click("#tuneSave");
  assert.equal((await toast()).text, "Settings saved");
  await clearToast();
  assert.equal(await page.locator("#tune").isVisible(), false);
  assert.equal(await text("#advSummary"), "Overrides: keep 4 · no-slim-tools");
  const cfg = JSON.parse(fs.readFileSync(path.join(dir, "config.json"), "utf8"));
  assert.equal(cfg.keepRecent, 4);
  assert.equal(cfg.slimTools, false);
});

test("the bridge refuses what is not the panel's own", async () => {
  const good = { "X-KEVO-Panel-Token": token };
  assert.equal((await rawRequest({ headers: good })).status, 200);
  const cases = [
    ["no token", { headers: {} }],
    ["wrong token", { headers: { "X-KEVO-Panel-Token": "0".repeat(32) } }],
    ["rebinding Host", { headers: { ...good, Host: `evil.example:${panelPort}` } }],
    ["other port in Host", { headers: { ...good, Host: `127.0.0.1:${panelPort + 1}` } }],
    ["foreign Origin", { headers: { ...good, Origin: "http://evil.example" } }],
    ["events without token", { method: "GET", reqPath: "/api/events" }],
    ["page by a foreign Host", { method: "GET", reqPath: "/", headers: { Host: "evil.example" } }],
  ];
  for (const [name, req] of cases) assert.equal((await rawRequest(req)).status, 403, name);
  assert.equal((await rawRequest({ method: "GET", reqPath: `/api/events?token=${token}` })).status, 200);
  const bad = await rawRequest({ reqPath: "/api/SetBypass", headers: good, body: "[1]" });
  assert.equal(bad.status, 500);
  assert.deepEqual(JSON.parse(bad.body), { error: "SetBypass: argument 1 must be a boolean" });
});
