// The registration page in Debian's chromium against the real binary: a server page opened from the address
// of a real server setup, a user page opened with the code of a real login start, and the server page's
// own address. Checks the page's texts and index field per type, the refusals made before anything is
// sent, the proof and local fingerprint against an independent derivation, the request, the texts shown
// for the service's answers, hostile query values, the load checks (the address's values, its token), the
// countdown of the code's own life, the alternative script, the layout, and the promise that the secret
// reaches no request, URL or console line.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import {
  SOURCE_DIR, auditSettled, launchBrowser, proofPassword, screenshotDir, startService, pausePageClock,
} from "./harness.mjs";

const ALICE = "alice.smith:red-blue-green.duvo";
const HOSTILE_USER = 'x"><img src=x onerror=alert(1)>:a-b-c.duvo';
const REGISTER_PATH = "/api/identity/register";

// The local fingerprint's word list, written again: three digest bytes (mod 30) pick one word each.
const FINGERPRINT_WORDS = [
  "allow", "arrive", "air", "budget", "bonus", "bleak", "crystal", "dragon", "eagle", "forest",
  "golden", "hidden", "iron", "jade", "keeper", "light", "magic", "night", "ocean", "phoenix",
  "quantum", "river", "stone", "thunder", "united", "valor", "water", "xenon", "yellow", "zenith",
];

// What the index field looks like, per kind of page.
const INDEX_FIELD = {
  server: {
    label: "Device ID (7 digits: 0001000 - 9999999)",
    min: "1000", max: "9999999", value: "1000", step: "1",
    tooltip: "Device ID must be between 1000 and 9999999 (formatted as 0001000-9999999)",
    hint: "Will be formatted as: 0001000, 0001001, etc.",
    // The proof is bound to the setup code: device ID 1000 here is not the console's device 1000.
    note: "The server's ID, name, fingerprint and keys are derived from your master secret and passphrase together " +
      "with this device ID and this registration code: every set-up makes a new server, not the device with this ID " +
      "that the console and the command line show.",
  },
  user: {
    label: "Identity Index (3 digits: 001 - 999)",
    min: "1", max: "999", value: "1", step: "1",
    tooltip: "Identity index must be between 1 and 999 (formatted as 001-999)",
    hint: "Will be formatted as: 001, 002, etc.",
    note: "The identity is derived from your master secret and passphrase together with this index and this " +
      "registration code: it is not the user identity with this index that the console and the command line show.",
  },
};

const RANGE_REFUSAL = {
  server: "Device ID must be between 1000 and 9999999 (7 digits: 0001000-9999999)",
  user: "User identity index must be between 1 and 999 (3 digits: 001-999)",
};

let service;
let browser;
// Every secret and passphrase typed into a page, and every proof a page sent; none may show anywhere else.
const typedSecrets = new Set();
const sentProofs = new Set();
// Request headers of every page request (the harness records address, method and body) and every line
// any page wrote to its console.
const requestHeaders = [];
const consoleLines = [];

// ---- The service's side: setup codes, login codes and page addresses ------------------------------------

async function post(route, body) {
  const res = await fetch(`${service.base}${route}`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

// A server's setup call: a pending registration and the address of its registration page.
async function serverSetup() {
  const res = await post("/api/server/setup", { server_id: "ignored", address: "10.0.0.7:8443" });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  assert.match(res.body.code, /^[0-9a-f]{64}$/);
  return { code: res.body.code, url: res.body.register_url };
}

// A login start for `username`: its code opens the user page.
async function loginStart(username = ALICE) {
  const res = await post("/api/auth/init", { username, server_addr: "127.0.0.1:9", server_id: "srv1" });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return res.body.code;
}

// Page descriptions: the address to open and what the page should take from it. The setup address is
// opened on this service's port: its host part comes from the last Host header a login start or a
// registration page saw, which before any such request names the default port rather than the one
// listened on.
async function setupPage() {
  const setup = await serverSetup();
  const url = new URL(setup.url);
  return {
    url: service.base + url.pathname + url.search, kind: "server", type: "server", identifier: "pending",
    code: setup.code, token: url.searchParams.get("token"), registerURL: setup.url,
  };
}

async function serverAddressPage(server = "web-01.example") {
  const setup = await serverSetup();
  const token = new URL(setup.url).searchParams.get("token");
  const query = new URLSearchParams({ code: setup.code, server, token });
  return { url: `${service.base}/register-server?${query}`, kind: "server", type: "server", identifier: server, code: setup.code, token };
}

async function userPage(username = ALICE, type = "user") {
  const code = await loginStart(username);
  const query = new URLSearchParams({ code, type, id: username, token: service.token });
  return { url: `${service.base}/register-identity?${query}`, kind: "user", type, identifier: username, code, token: service.token };
}

// A server page whose identifier is not "pending": the service shows whatever the address names.
async function serverPageNamed(id) {
  const setup = await serverSetup();
  const token = new URL(setup.url).searchParams.get("token");
  const query = new URLSearchParams({ code: setup.code, type: "server", id, token });
  return { url: `${service.base}/register-identity?${query}`, kind: "server", type: "server", identifier: id, code: setup.code, token };
}

// ---- Independent derivations -------------------------------------------------------------------------------

const formatIndex = (kind, index) => String(index).padStart(kind === "server" ? 7 : 3, "0");

// PBKDF2-HMAC-SHA256 with Node's own implementation: salt "ORVREG-" + TYPE + ":" + identifier + ":" + code +
// ":" + formatted index + ":v1", 64 bytes; the proof is the first half, the SHA-256 of the second half picks
// the fingerprint words.
function nodeRegistration(page, secret, passphrase, index) {
  const password = proofPassword(secret, passphrase);
  const salt = `ORVREG-${page.type.toUpperCase()}:${page.identifier}:${page.code}:${formatIndex(page.kind, index)}:v1`;
  const out = crypto.pbkdf2Sync(password, Buffer.from(salt, "utf8"), 600000, 64, "sha256");
  const digest = crypto.createHash("sha256").update(out.subarray(32)).digest();
  return {
    proof: out.subarray(0, 32).toString("hex"),
    fingerprint: [digest[0], digest[1], digest[2]].map((b) => FINGERPRINT_WORDS[b % 30]).join("-"),
  };
}

// The alternative script's proof: "server" or "user", "-ORVLG-", the formatted index and "v1"; 32 bytes.
function nodeLegacyProof(kind, secret, passphrase, index) {
  const password = proofPassword(secret, passphrase);
  const salt = `${kind === "server" ? "server" : "user"}-ORVLG-${formatIndex(kind, index)}v1`;
  return crypto.pbkdf2Sync(password, Buffer.from(salt, "utf8"), 600000, 32, "sha256").toString("hex");
}

// ---- Page helpers --------------------------------------------------------------------------------------------

async function openPage(target, { context = browser.context, script } = {}) {
  const page = await context.newPage();
  if (script) {
    // The page as served, with another of the service's scripts in place of its own.
    await page.route((u) => u.pathname === "/static/register-identity.js", async (route) => {
      const res = await route.fetch({ url: `${service.base}/static/${script}` });
      assert.equal(res.status(), 200);
      await route.fulfill({ response: res });
    });
  }
  const res = await page.goto(target.url);
  assert.equal(res.status(), 200, target.url);
  return page;
}

const text = (page, selector) => page.locator(selector).textContent();
const isHidden = (page, selector) => page.locator(selector).evaluate((el) => el.hidden || el.closest("[hidden]") !== null);
const waitText = (page, selector, expected, timeout = 30000) =>
  page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected], { timeout });
const registerRequests = () => browser.requests.filter((r) => new URL(r.url).pathname === REGISTER_PATH);
const status = async (page) => ({
  text: await text(page, "#status"),
  kind: await page.locator("#status").getAttribute("class"),
});
// Resolves with the status once it is no longer the "deriving" line.
async function settledStatus(page) {
  await page.waitForFunction(() => {
    const el = document.getElementById("status");
    return el.textContent !== "" && !el.classList.contains("info");
  }, null, { timeout: 60000 });
  return status(page);
}

// Types the values and submits by the given means: "click", "dblclick" or "enter" (in the index field).
async function submit(page, { secret, passphrase = "", index, how = "click" }) {
  typedSecrets.add(secret);
  typedSecrets.add(passphrase);
  await page.fill("#secret", secret);
  await page.fill("#passphrase", passphrase);
  if (index !== undefined) await page.fill("#identityIndex", String(index));
  if (how === "enter") {
    await page.press("#identityIndex", "Enter");
  } else {
    await page[how]("#submitBtn");
  }
}

// Holds the page's registration requests until released, so the state right after submitting can be read.
async function holdRegistrations(page) {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  await page.route((u) => u.pathname === REGISTER_PATH, async (route) => {
    await gate;
    await route.continue();
  });
  return release;
}

// The shown success text, computed from the service's reply.
function successText(kind, reply) {
  const id = reply.identity;
  return kind === "server"
    ? `✅ Server registered! Device Fingerprint: ${id.fingerprint} (Device ID: ${String(id.device_id).padStart(7, "0")})`
    : `✅ User ${id.first_name}.${id.last_name} registered! (Index: ${String(id.index).padStart(3, "0")})`;
}

const resultRows = (page) => page.locator("#result .info-item").evaluateAll((rows) =>
  rows.map((r) => [r.querySelector(".info-label").textContent, r.querySelector(".info-value").textContent]));
// The label and value of the row that first shows the address's identifier.
const identifierRow = (page) => page.locator("#identifier").evaluate((v) => [v.previousElementSibling.textContent, v.textContent]);
const LOCAL_FINGERPRINT = "Registration Fingerprint (this browser):";

// The timer's text for a number of seconds, written again: "23h 59m 59s", "4m 05s", "42s".
function formatLeft(seconds) {
  const two = (n) => String(n).padStart(2, "0");
  const [h, m, s] = [Math.floor(seconds / 3600), Math.floor((seconds % 3600) / 60), seconds % 60];
  return h > 0 ? `${h}h ${two(m)}m ${two(s)}s` : m > 0 ? `${m}m ${two(s)}s` : `${s}s`;
}
// The seconds a timer text stands for.
function parseLeft(textShown) {
  const m = /^(?:(\d+)h )?(?:(\d+)m )?(\d+)s$/.exec(textShown);
  assert.ok(m, `timer shows ${JSON.stringify(textShown)}`);
  return Number(m[1] || 0) * 3600 + Number(m[2] || 0) * 60 + Number(m[3]);
}

// ---- Set-up ----------------------------------------------------------------------------------------------------

before(async () => {
  service = await startService();
  browser = await launchBrowser();
  browser.context.on("request", (req) => requestHeaders.push({ url: req.url(), headers: req.headers() }));
  browser.context.on("console", (m) => consoleLines.push(m.text()));
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

// ---- Tests ---------------------------------------------------------------------------------------------------

describe("the page as served", () => {
  it("shows the code, type, identifier, countdown, fixed texts and the index field of its kind", async () => {
    const setup = await setupPage();
    // The setup address leads to the identity page for a server named "pending", with a registration
    // token of its own rather than the operator's access token.
    const link = new URL(setup.registerURL);
    assert.equal(link.pathname, "/register-identity");
    assert.deepEqual([...link.searchParams.keys()], ["code", "type", "id", "token"]);
    assert.deepEqual([link.searchParams.get("code"), link.searchParams.get("type"), link.searchParams.get("id")], [setup.code, "server", "pending"]);
    assert.ok(setup.token, "the setup address carries no token");
    assert.notEqual(setup.token, service.token, "the setup address hands out the access token");

    const pages = [setup, await serverAddressPage(), await userPage(), await userPage(HOSTILE_USER, "Member")];
    for (const target of pages) {
      const label = target.url;
      const page = await openPage(target);
      assert.equal(await page.title(), "Register Identity · ORV-42");
      assert.equal(await text(page, ".logo"), "DUVO ORV-42");
      // The logo is the page's one level-one heading.
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("h1")].map((h) => [h.className, h.textContent])),
        [["logo", "DUVO ORV-42"]], label);
      assert.equal(await text(page, ".logo em"), "ORV-42");
      assert.equal(await text(page, ".code-box #code.code"), target.code);
      assert.equal(await text(page, ".code-box .code-label"), "Registration Code");
      assert.deepEqual(await page.locator(".info .info-label").allTextContents(), ["Type:", "Identifier:", "Expires:"], label);
      assert.equal(await text(page, ".info-value#identityType"), target.type, label);
      assert.equal(await text(page, ".info-value#identifier"), target.identifier, label);
      // The code's own remaining life: 24 hours for a setup code, five minutes for a login code.
      const life = target.kind === "server" ? 86400 : 300;
      const left = parseLeft(await text(page, ".info-value.timer#timer"));
      assert.ok(left > life - 60 && left <= life, `${label}: ${left}s`);
      assert.deepEqual(await page.locator("#warning-message.warning p").allTextContents(), [
        "⚠️ This will register a new identity with this ORV-42 instance.",
        "The identity will be derived from your master secret.",
        "This is a one-time setup operation.",
      ]);
      // The token note is a box of its own right after the first information box.
      assert.equal(await page.evaluate(() => document.querySelector(".info").nextElementSibling.textContent), "🔐 Secure token loaded");

      assert.equal(await text(page, "label[for=secret]"), "Master Secret");
      assert.equal(await text(page, "label[for=passphrase]"), "Passphrase (optional)");
      const inputs = await page.evaluate(() => ["secret", "passphrase"].map((id) => {
        const el = document.getElementById(id);
        return { type: el.type, placeholder: el.placeholder, required: el.required, group: el.closest(".form-group") !== null };
      }));
      assert.deepEqual(inputs, [
        { type: "password", placeholder: "Enter your master secret", required: true, group: true },
        { type: "password", placeholder: "Enter passphrase if used", required: false, group: true },
      ]);
      assert.equal(await page.evaluate(() => document.activeElement.id), "secret", label);

      const field = await page.evaluate(() => {
        const el = document.getElementById("identityIndex");
        const group = el.closest(".form-group");
        return {
          label: group.querySelector("label[for=identityIndex]").textContent,
          min: el.min, max: el.max, value: el.value, step: el.step, tooltip: el.title,
          hint: group.querySelector("small").textContent,
          note: group.querySelector("small#derivation-note").textContent,
        };
      });
      assert.equal(await page.getAttribute("#identityIndex", "type"), "number");
      assert.deepEqual(field, INDEX_FIELD[target.kind], label);

      assert.equal(await text(page, "#registerForm #submitBtn"), "Register Identity");
      assert.equal(await page.isDisabled("#submitBtn"), false);
      assert.deepEqual(await status(page), { text: "", kind: "status" });
      assert.equal(await text(page, ".footer"), "Your secret is processed locally and never leaves your browser");
      // One card inside the container; the only scripts are the service's files: the shared secret text,
      // then the page's own.
      assert.equal(await page.locator(".container > .card").count(), 1);
      assert.deepEqual(await page.evaluate(() => [...document.scripts].map((s) => [s.getAttribute("src"), s.text])),
        [["/static/secret-text.js", ""], ["/static/register-identity.js", ""]]);
      await page.close();
    }
  });

  it("carries the console's policy and is the same file under both names", async () => {
    const target = await setupPage();
    const page = await openPage(target);
    assert.equal(await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', "content"),
      "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'");
    await page.close();
    // The service's copies and the sources are byte for byte the same template.
    const fromDisk = (name) => fs.readFileSync(path.join(SOURCE_DIR, "cmd/orv42/frontend", name));
    const served = async (name) => {
      const res = await fetch(`${service.base}/static/${name}`);
      assert.equal(res.status, 200, name);
      return Buffer.from(await res.arrayBuffer());
    };
    const identity = fromDisk("register-identity.html");
    assert.deepEqual(fromDisk("register-server.html"), identity);
    assert.deepEqual(await served("register-identity.html"), identity);
    assert.deepEqual(await served("register-server.html"), identity);
    for (const name of ["register-identity.js", "register-server.js"]) {
      assert.deepEqual(await served(name), fromDisk(name), name);
    }
  });

  it("shows hostile query values as text and registers with them exactly", async () => {
    const values = [
      "<img src=x onerror=alert(1)>",
      `"'><script>alert(2)</script>`,
      "{{Code}} {{#IsServer}}x{{/IsServer}} &amp; &lt;b&gt;",
    ];
    const targets = [
      ...await Promise.all(values.map((v) => serverPageNamed(v))),
      await serverAddressPage(`a"b'c<svg onload=alert(3)>`),
      await userPage(HOSTILE_USER),
    ];
    for (const [i, target] of targets.entries()) {
      const page = await browser.context.newPage();
      const dialogs = [];
      page.on("dialog", async (d) => { dialogs.push(d.message()); await d.dismiss(); });
      const res = await page.goto(target.url);
      assert.equal(res.status(), 200);
      assert.equal(await text(page, "#identifier"), target.identifier);
      assert.equal(await page.locator("img, svg, #card script").count(), 0);

      const secret = `hostile-value-secret-${i}`;
      const sentBefore = registerRequests().length;
      await submit(page, { secret });
      assert.equal((await settledStatus(page)).kind, "status success", target.identifier);
      const sent = JSON.parse(registerRequests().at(-1).body);
      assert.equal(registerRequests().length, sentBefore + 1);
      assert.equal(target.kind === "server" ? sent.server_id : sent.username, target.identifier);
      const expected = nodeRegistration(target, secret, "", target.kind === "server" ? 1000 : 1);
      assert.deepEqual([sent.proof, sent.fingerprint], [expected.proof, expected.fingerprint]);
      sentProofs.add(sent.proof);
      assert.deepEqual(dialogs, []);
      await page.close();
    }
  });
});

describe("registration", () => {
  it("derives the proof locally, empties the fields at once and sends one request", async () => {
    // Rows share secrets but not codes: the same secret must give another proof for every code. The index
    // bounds are accepted; "Member" is sent as a user while its upper-cased form goes into the salt.
    const cases = [
      { page: setupPage, how: "click", secret: "abcdefgh", passphrase: "", index: 1000 },
      { page: setupPage, how: "dblclick", secret: "abcdefgh", passphrase: "", index: 9999999 },
      { page: () => serverAddressPage("web-01.example"), how: "enter", secret: "Zürich-Straße-42", passphrase: " pässphrase 😀 ", index: 4242 },
      { page: () => userPage(), how: "click", secret: "abcdefgh", passphrase: "", index: 7 },
      { page: () => userPage(), how: "enter", secret: "  correct horse  ", passphrase: "x-pass-1", index: 1 },
      { page: () => userPage("bob.jones:one-two-three.duvo", "Member"), how: "dblclick", secret: "abcdefgh", passphrase: "", index: 999 },
    ];
    const proofs = new Set();
    for (const c of cases) {
      const target = await c.page();
      const label = `${target.url} ${JSON.stringify({ how: c.how, index: c.index })}`;
      const page = await openPage(target);
      const release = await holdRegistrations(page);
      const sentBefore = registerRequests().length;
      await submit(page, c);
      // At once, whatever comes next: the fields are empty, the button is off.
      assert.deepEqual([await page.inputValue("#secret"), await page.inputValue("#passphrase")], ["", ""], label);
      assert.equal(await page.isDisabled("#submitBtn"), true, label);
      // Submitting again while busy changes nothing: Enter (the button is off), or the form submitted from
      // script, which no disabled button stops. The page is still deriving.
      await page.press("#identityIndex", "Enter");
      await page.evaluate(() => document.getElementById("registerForm").requestSubmit());
      assert.deepEqual(await status(page), { text: "🔐 Deriving proof locally...", kind: "status info" }, label);
      const replied = page.waitForResponse((r) => new URL(r.url()).pathname === REGISTER_PATH);
      release();
      const reply = await (await replied).json();
      const shown = await settledStatus(page);

      // Exactly one request, to the register route with the address's token and nothing else in the query.
      const sent = registerRequests().slice(sentBefore);
      assert.equal(sent.length, 1, label);
      assert.equal(sent[0].method, "POST");
      const url = new URL(sent[0].url);
      assert.deepEqual([url.origin, url.pathname, [...url.searchParams]], [service.base, REGISTER_PATH, [["token", target.token]]]);
      const headers = requestHeaders.filter((r) => new URL(r.url).pathname === REGISTER_PATH).at(-1).headers;
      assert.equal(headers["content-type"], "application/json");

      const expected = nodeRegistration(target, c.secret, c.passphrase, c.index);
      const body = JSON.parse(sent[0].body);
      const want = target.kind === "server"
        ? { code: target.code, proof: expected.proof, fingerprint: expected.fingerprint, server_id: target.identifier, type: "server", device_id: c.index }
        : { code: target.code, proof: expected.proof, fingerprint: expected.fingerprint, username: target.identifier, type: "user", identity_index: c.index };
      assert.deepEqual(Object.keys(body), Object.keys(want), label);
      assert.deepEqual(body, want, label);
      proofs.add(body.proof);
      sentProofs.add(body.proof);

      // The service registered this index, and the page says so with the service's names.
      assert.equal(reply.success, true, JSON.stringify(reply));
      assert.equal(target.kind === "server" ? reply.identity.device_id : reply.identity.index, c.index);
      assert.deepEqual(shown, { text: successText(target.kind, reply), kind: "status success" }, label);
      assert.equal(await isHidden(page, "#registerForm"), true);
      // Both fingerprints, each named: the identity's own from the service, the one derived here.
      assert.deepEqual(await resultRows(page), [
        [target.kind === "server" ? "Device Fingerprint:" : "Identity Fingerprint:", reply.identity.fingerprint],
        [LOCAL_FINGERPRINT, expected.fingerprint],
        ["Formatted ID:", formatIndex(target.kind, c.index)],
      ], label);
      assert.notEqual(reply.identity.fingerprint, expected.fingerprint);
      // A server's row names the ID the service derived from the proof, not the address's "pending".
      assert.deepEqual(await identifierRow(page),
        target.kind === "server" ? ["Server ID:", reply.identity.server_id] : ["Identifier:", target.identifier], label);
      if (target.kind === "server") assert.match(reply.identity.server_id, /^[0-9a-f]{32}$/);
      await page.close();
    }
    assert.equal(proofs.size, cases.length, "the same secret gave the same proof for another code, type or index");
  });

  it("refuses short secrets and indexes out of range before sending anything", async () => {
    // Characters, not UTF-16 units: "ab😀defg" is 8 units long but 7 characters.
    const cases = [
      { kind: "server", secret: "", index: 1000, shown: "Master secret must be at least 8 characters" },
      { kind: "server", secret: "short-7", index: 1000, shown: "Master secret must be at least 8 characters" },
      { kind: "user", secret: "ab😀defg", index: 5, shown: "Master secret must be at least 8 characters" },
      { kind: "user", secret: "short-7", index: 0, shown: "Master secret must be at least 8 characters" },
      { kind: "server", secret: "long-enough", index: 999, shown: RANGE_REFUSAL.server },
      { kind: "server", secret: "long-enough", index: 10000000, shown: RANGE_REFUSAL.server },
      { kind: "server", secret: "long-enough", index: "", shown: RANGE_REFUSAL.server },
      { kind: "user", secret: "long-enough", index: 0, shown: RANGE_REFUSAL.user },
      { kind: "user", secret: "long-enough", index: 1000, shown: RANGE_REFUSAL.user },
      { kind: "user", secret: "long-enough", index: -3, shown: RANGE_REFUSAL.user },
      { kind: "user", secret: "long-enough", index: "", shown: RANGE_REFUSAL.user },
    ];
    const pages = { server: await openPage(await setupPage()), user: await openPage(await userPage()) };
    const sentBefore = registerRequests().length;
    for (const [i, c] of cases.entries()) {
      const page = pages[c.kind];
      const label = JSON.stringify(c);
      await page.evaluate(() => { document.getElementById("status").textContent = ""; });
      await submit(page, { secret: c.secret, passphrase: "some passphrase", index: c.index, how: i % 2 ? "click" : "enter" });
      assert.deepEqual(await status(page), { text: c.shown, kind: "status error" }, label);
      // Nothing was started: the values stay for correcting and the button stays on.
      assert.deepEqual([await page.inputValue("#secret"), await page.inputValue("#identityIndex")], [c.secret, String(c.index)], label);
      assert.equal(await page.isDisabled("#submitBtn"), false, label);
      assert.equal(await isHidden(page, "#registerForm"), false, label);
    }
    // Each refusal came before the handler's first await (the fields were not cleared), so no request
    // can still be on its way.
    assert.equal(registerRequests().length, sentBefore);
    await pages.server.close();
    await pages.user.close();
  });

  it("shows the service's refusals and failures, ready for another attempt", async () => {
    // A token the service refuses is told when the page loads (see "load checks"); these are the
    // answers a registration can still get: a token spent meanwhile, and replies put in place of the
    // service's, as other failures would look.
    const spentMeanwhile = await setupPage();
    const cases = [
      { target: spentMeanwhile, spend: true, shown: "❌ Unauthorized" },
      { reply: { status: 400, body: '{"error":"Type must be \'user\' or \'server\'"}' }, shown: "❌ Type must be 'user' or 'server'" },
      { reply: { status: 500, body: '{"error":"Internal server error - wordlist not loaded"}' }, shown: "❌ Internal server error - wordlist not loaded" },
      { reply: { status: 400, body: '{"error":"Device ID must be between 1000 and 9999999"}' }, shown: "❌ Device ID must be between 1000 and 9999999" },
      { reply: { status: 200, body: '{"success":false}' }, shown: "❌ Registration failed" },
      { reply: { status: 401, body: "{}" }, shown: "❌ Registration failed" },
      { reply: { status: 200, body: "<html>not json" }, shown: /^❌ Network error: \S/ },
      { reply: "abort", shown: "❌ Network error: Failed to fetch" },
    ];
    for (const c of cases) {
      const target = c.target ?? await setupPage();
      const label = c.reply ? JSON.stringify(c.reply) : target.url;
      const page = await openPage(target);
      if (c.spend) {
        // Another tab registered with this link after the page loaded.
        const res = await fetch(`${service.base}${REGISTER_PATH}?token=${target.token}`, {
          method: "POST", body: JSON.stringify({ code: target.code, type: "server", proof: "cd".repeat(32), device_id: 1000 }),
        });
        assert.equal(res.status, 200);
      }
      if (c.reply) {
        await page.route((u) => u.pathname === REGISTER_PATH, (route) =>
          c.reply === "abort" ? route.abort("connectionrefused")
            : route.fulfill({ status: c.reply.status, contentType: "application/json", body: c.reply.body }));
      }
      const sentBefore = registerRequests().length;
      await submit(page, { secret: "refused-secret-1", passphrase: "refused-pp-1" });
      const shown = await settledStatus(page);
      if (typeof c.shown === "string") assert.equal(shown.text, c.shown, label);
      else assert.match(shown.text, c.shown, label);
      assert.equal(shown.kind, "status error", label);
      assert.equal(registerRequests().length, sentBefore + 1, label);
      // The page sent the token of its address as the only query value.
      assert.deepEqual([...new URL(registerRequests().at(-1).url).searchParams], [["token", target.token]], label);
      // Back to waiting: fields empty, button on, form shown, no result; the secret is typed again.
      assert.deepEqual([await page.inputValue("#secret"), await page.inputValue("#passphrase")], ["", ""], label);
      assert.equal(await page.isDisabled("#submitBtn"), false, label);
      assert.equal(await isHidden(page, "#registerForm"), false, label);
      assert.equal(await page.locator("#result").count(), 0, label);
      await page.evaluate(() => { document.getElementById("status").textContent = ""; });
      await submit(page, { secret: "refused-secret-1", passphrase: "refused-pp-1" });
      await settledStatus(page);
      assert.equal(registerRequests().length, sentBefore + 2, label);
      await page.close();
    }
  });

  it("shows the service's identity fields or the page's own values as the reply allows", async () => {
    // Replies put in place of the service's: the page takes what the identity has and its own values
    // for what it lacks.
    const cases = [
      { kind: "server", identity: { fingerprint: "alpha-beta.gamma-delta.duvo", device_id: 1234 }, index: 4321,
        shown: "✅ Server registered! Device Fingerprint: alpha-beta.gamma-delta.duvo (Device ID: 0001234)" },
      { kind: "server", identity: {}, index: 4321, local: true,
        shown: (fp) => `✅ Server registered! Device Fingerprint: ${fp} (Device ID: 0004321)` },
      { kind: "user", identity: { first_name: "Ada", last_name: "Byron", index: 12 }, index: 3,
        shown: "✅ User Ada.Byron registered! (Index: 012)" },
      { kind: "user", identity: { first_name: "Ada", last_name: "Byron" }, index: 3,
        shown: "✅ User Ada.Byron registered! (Index: 003)" },
      { kind: "server", identity: null, index: 1000, shown: "✅ server registered successfully!" },
      { kind: "user", type: "Member", identity: null, index: 1, shown: "✅ Member registered successfully!" },
    ];
    for (const c of cases) {
      const target = c.kind === "server" ? await setupPage() : await userPage(ALICE, c.type ?? "user");
      const page = await openPage(target);
      const reply = { success: true, fingerprint: "x" };
      if (c.identity) reply.identity = c.identity;
      await page.route((u) => u.pathname === REGISTER_PATH, (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) }));
      const secret = "reply-shapes-secret";
      await submit(page, { secret, index: c.index });
      const local = nodeRegistration(target, secret, "", c.index).fingerprint;
      assert.deepEqual(await settledStatus(page), { text: typeof c.shown === "function" ? c.shown(local) : c.shown, kind: "status success" });
      // The service's fingerprint only when the reply has one; the identifier stays without a server ID.
      const serviceLabel = c.kind === "server" ? "Device Fingerprint:" : "Identity Fingerprint:";
      const serviceRow = c.identity?.fingerprint ? [[serviceLabel, c.identity.fingerprint]] : [];
      assert.deepEqual(await resultRows(page), [...serviceRow, [LOCAL_FINGERPRINT, local], ["Formatted ID:", formatIndex(c.kind, c.index)]]);
      assert.deepEqual(await identifierRow(page), ["Identifier:", target.identifier]);
      await page.close();
    }
  });

  it("fails without sending anything when the browser withholds its cryptography", async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(() => {
      Object.defineProperty(Crypto.prototype, "subtle", { get: () => undefined, configurable: true });
    });
    await page.goto((await setupPage()).url);
    const sentBefore = registerRequests().length;
    await submit(page, { secret: "no-crypto-secret" });
    const shown = await settledStatus(page);
    assert.equal(shown.kind, "status error");
    assert.match(shown.text, /^❌ /);
    assert.equal(registerRequests().length, sentBefore);
    assert.equal(await page.isDisabled("#submitBtn"), false);
    await page.close();
  });
});

describe("load checks", () => {
  it("replaces the page when the address lacks a value", async () => {
    // The service refuses such addresses itself, so these serve a page rendered for a complete address
    // under an incomplete one: only the page's own check stands between them and a broken form.
    const setup = await setupPage();
    const rendered = await (await fetch(setup.url)).text();
    const q = (params) => new URLSearchParams(params).toString();
    const { code, token } = setup;
    const missingParameters = [
      `/register-identity?${q({ type: "server", id: "pending", token })}`,
      `/register-identity?${q({ code, id: "pending", token })}`,
      `/register-identity?${q({ code, type: "server", token })}`,
      `/register-identity?${q({ code, type: "server", id: "", token })}`,
      `/register-server?${q({ code, token })}`,
      `/register-server?${q({ code, type: "server", id: "pending", token })}`,
      `/register-server?${q({ server: "web-01", token })}`,
    ];
    const cases = missingParameters.map((p) => ({ address: p, rendered, shown: "Missing required parameters" }));
    const sentBefore = registerRequests().length;
    for (const c of cases) {
      const page = await browser.context.newPage();
      await page.route((u) => u.pathname.startsWith("/register-"), (route) =>
        route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: c.rendered }));
      const res = await page.goto(service.base + c.address);
      assert.equal(res.status(), 200, c.address);
      await page.waitForLoadState("load");
      const body = await page.evaluate(() => ({
        text: document.body.textContent.trim(),
        forms: document.forms.length,
        color: getComputedStyle(document.body.firstElementChild).color,
      }));
      assert.deepEqual(body, { text: c.shown, forms: 0, color: "rgb(248, 113, 113)" }, c.address);
      await page.close();
    }
    assert.equal(registerRequests().length, sentBefore);
  });

  it("tells a missing, wrong or spent token as soon as the page opens, with nothing to type or send", async () => {
    const q = (params) => new URLSearchParams(params).toString();
    const setup = await setupPage();
    const other = await setupPage();
    const spent = await setupPage();
    const spend = await fetch(`${service.base}${REGISTER_PATH}?token=${spent.token}`, {
      method: "POST", body: JSON.stringify({ code: spent.code, type: "server", proof: "ab".repeat(32), device_id: 1000 }),
    });
    assert.equal(spend.status, 200);
    const { code, token } = setup;
    const login = await loginStart();
    const MISSING = "Missing registration token - please restart setup";
    const INVALID = "Invalid registration token - please restart setup";
    const cases = [
      { address: `/register-identity?${q({ code, type: "server", id: "pending" })}`, shown: MISSING },
      { address: `/register-identity?${q({ code, type: "server", id: "pending", token: "" })}`, shown: MISSING },
      { address: `/register-server?${q({ code, server: "web-01" })}`, shown: MISSING },
      { address: `/register-identity?${q({ code: login, type: "user", id: ALICE })}`, shown: MISSING },
      { address: `/register-identity?${q({ code, type: "server", id: "pending", token: "0".repeat(64) })}`, shown: INVALID },
      // Another set-up's token, an odd one, and a registration token on a user page (it registers servers only).
      { address: `/register-identity?${q({ code, type: "server", id: "pending", token: other.token })}`, shown: INVALID },
      { address: `/register-identity?${q({ code: login, type: "user", id: ALICE, token: 'a"b<c&d=e' })}`, shown: INVALID },
      { address: `/register-identity?${q({ code: login, type: "user", id: ALICE, token })}`, shown: INVALID },
      { address: `/register-identity?${q({ code: spent.code, type: "server", id: "pending", token: spent.token })}`,
        shown: "Registration token already used - please restart setup" },
      // The page's own check, should a page that the service accepted be opened without its token.
      { address: `/register-identity?${q({ code, type: "server", id: "pending" })}`, shown: MISSING,
        rendered: await (await fetch(setup.url)).text() },
    ];
    const sentBefore = registerRequests().length;
    for (const c of cases) {
      const label = c.address + (c.rendered ? " (page as accepted)" : "");
      const page = await browser.context.newPage();
      if (c.rendered) {
        await page.route((u) => u.pathname.startsWith("/register-"), (route) =>
          route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: c.rendered }));
      }
      const res = await page.goto(service.base + c.address);
      assert.equal(res.status(), c.rendered ? 200 : 401, label);
      await page.waitForLoadState("load");
      assert.deepEqual(await status(page), { text: c.shown, kind: "status error" }, label);
      // Nothing to type or press, no remaining life, no "token loaded" note.
      assert.deepEqual(await page.evaluate(() =>
        ["secret", "passphrase", "identityIndex", "submitBtn"].map((id) => document.getElementById(id).disabled)),
      [true, true, true, true], label);
      assert.equal(await text(page, "#timer"), "—", label);
      assert.equal(await page.locator("#tokenStatus").count(), 0, label);
      // Not even the form submitted from script starts anything. The handler decides before its first
      // await (going on, it shows the "deriving" line at once), so the status read in the same turn as
      // the submit tells whether it went on; no pause is needed.
      const afterSubmit = await page.evaluate(() => {
        document.getElementById("registerForm").requestSubmit();
        const line = document.getElementById("status");
        return { text: line.textContent, kind: line.getAttribute("class") };
      });
      assert.deepEqual(afterSubmit, { text: c.shown, kind: "status error" }, label);
      await page.close();
    }
    assert.equal(registerRequests().length, sentBefore);
  });
});

describe("countdown", () => {
  it("counts the code's own remaining life down and says expired only once it has passed", async () => {
    // A browser of its own: a page clock is installed for the whole browser context, so every page
    // opened in it reads the same driven clock. It stands still before the first page loads (paused an
    // hour after its start, so the jump comes before any page has a timer): only the steps below move
    // it, however long the real ones take.
    const own = await launchBrowser();
    try {
      // Polled by interval: the page's animation frames run on the driven clock too.
      const succeeded = async (p) => {
        await p.waitForFunction(() => /\b(success|error)\b/.test(document.getElementById("status").className), null,
          { timeout: 60000, polling: 100 });
        return status(p);
      };
      // A setup code lives 24 hours.
      await pausePageClock(own.context);
      const page = await own.context.newPage();
      await page.goto((await setupPage()).url);
      const life = parseLeft(await text(page, "#timer"));
      assert.ok(life > 86400 - 60 && life <= 86400, `${life}s left of a setup code`);
      const steps = [
        { advance: 1000, left: life - 1 },
        { advance: 6 * 60000, left: life - 361 },  // past the five minutes the page once gave
        { advance: (life - 362) * 1000, left: 1 },
        { advance: 1000, left: 0 },
        { advance: 5000, left: 0 },
      ];
      for (const s of steps) {
        await page.clock.fastForward(s.advance);
        const label = JSON.stringify(s);
        assert.equal(await text(page, "#timer"), s.left > 0 ? formatLeft(s.left) : "Expired", label);
        assert.equal(await page.isDisabled("#submitBtn"), s.left === 0, label);
        assert.deepEqual(await status(page), s.left > 0 ? { text: "", kind: "status" }
          : { text: "Registration code expired. Please restart the process.", kind: "status error" }, label);
      }

      // Neither Enter nor the button sends anything now.
      typedSecrets.add("expired-page-secret");
      await page.fill("#secret", "expired-page-secret");
      await page.press("#secret", "Enter");
      await page.locator("#submitBtn").click({ force: true });
      await page.clock.runFor(500);
      assert.equal(own.requests.filter((r) => new URL(r.url).pathname === REGISTER_PATH).length, 0);

      // Six minutes after opening a setup code's page the code still lives, and the page registers.
      const late = await own.context.newPage();
      await late.goto((await setupPage()).url);
      await late.clock.fastForward(6 * 60000);
      assert.equal(parseLeft(await text(late, "#timer")) > 86400 - 60 - 360, true);
      await submit(late, { secret: "six-minutes-later-secret" });
      assert.equal((await succeeded(late)).kind, "status success");

      // A login code lives five minutes: its page says "Expired" when the code is gone.
      const target = await userPage();
      const expiring = await own.context.newPage();
      await expiring.goto(target.url);
      const loginLife = parseLeft(await text(expiring, "#timer"));
      assert.ok(loginLife > 300 - 60 && loginLife <= 300, `${loginLife}s left of a login code`);
      await expiring.clock.fastForward((loginLife - 1) * 1000);
      assert.equal(await text(expiring, "#timer"), "1s");
      await expiring.clock.fastForward(1000);
      assert.equal(await text(expiring, "#timer"), "Expired");

      // A page registered in time keeps its result when the code's life is over.
      const done = await own.context.newPage();
      await done.goto((await userPage()).url);
      await submit(done, { secret: "in-time-secret", index: 2 });
      const before = await succeeded(done);
      assert.equal(before.kind, "status success");
      await done.clock.fastForward(301000);
      assert.deepEqual(await status(done), before);
      assert.notEqual(await text(done, "#timer"), "Expired");
      const sent = own.requests.filter((r) => new URL(r.url).pathname === REGISTER_PATH);
      assert.equal(sent.length, 2);
      for (const r of own.requests) {
        for (const s of ["expired-page-secret", "six-minutes-later-secret", "in-time-secret"]) {
          assert.ok(!r.url.includes(s) && !r.body.includes(s));
        }
      }
      assert.deepEqual(own.problems, []);
    } finally {
      await own.close();
    }
  });
});

describe("alternative script", () => {
  it("register-server.js sends a proof bound to the type and index only, with its own texts", async () => {
    const cases = [
      { page: setupPage, index: 1000, passphrase: "" },
      { page: () => serverAddressPage("web-02.example"), index: 77, passphrase: "legacy-refused-pp", refused: RANGE_REFUSAL.server },
      { page: () => serverAddressPage("web-02.example"), index: 2500000, passphrase: "pp 😀" },
      { page: () => userPage(), index: 5, passphrase: "" },
    ];
    for (const c of cases) {
      const target = await c.page();
      const label = `${target.url} ${c.index}`;
      const page = await openPage(target, { script: "register-server.js" });
      assert.equal(await text(page, "#tokenStatus"), "🔐 Secure token loaded");
      const secret = "legacy-script-secret";
      const sentBefore = registerRequests().length;
      if (c.refused) {
        await submit(page, { secret, passphrase: c.passphrase, index: c.index });
        assert.deepEqual(await status(page), { text: c.refused, kind: "status error" }, label);
        assert.equal(registerRequests().length, sentBefore);
        await page.close();
        continue;
      }
      const release = await holdRegistrations(page);
      await submit(page, { secret, passphrase: c.passphrase, index: c.index });
      assert.deepEqual(await status(page), { text: "🔐 Deriving proof locally (600,000 iterations)...", kind: "status info" }, label);
      assert.deepEqual([await page.inputValue("#secret"), await page.inputValue("#passphrase")], ["", ""]);
      const replied = page.waitForResponse((r) => new URL(r.url()).pathname === REGISTER_PATH);
      release();
      const reply = await (await replied).json();
      const shown = await settledStatus(page);

      const sent = registerRequests().slice(sentBefore);
      assert.equal(sent.length, 1, label);
      assert.deepEqual([...new URL(sent[0].url).searchParams], [["token", target.token]]);
      const proof = nodeLegacyProof(target.kind, secret, c.passphrase, c.index);
      sentProofs.add(proof);
      const want = target.kind === "server"
        ? { code: target.code, proof, type: "server", device_id: c.index }
        : { code: target.code, proof, type: "user", identity_index: c.index };
      const body = JSON.parse(sent[0].body);
      assert.deepEqual(Object.keys(body), Object.keys(want), label);
      assert.deepEqual(body, want, label);

      assert.equal(reply.success, true, JSON.stringify(reply));
      const id = reply.identity;
      const expectedText = target.kind === "server"
        ? `✅ Server registered! Auth Fingerprint: ${id.fingerprint} (Device ID: ${String(id.device_id).padStart(7, "0")})`
        : successText("user", reply);
      assert.deepEqual(shown, { text: expectedText, kind: "status success" }, label);
      assert.deepEqual(await resultRows(page), [
        ["Auth Fingerprint (session):", id.fingerprint],
        ["Formatted ID:", formatIndex(target.kind, c.index)],
        ["Note:", "This is a session-specific authentication fingerprint, not the permanent device identity."],
      ], label);
      await page.close();
    }
  });
});

describe("layout", () => {
  it("fits 1280 and 400 pixels waiting, registered and expired, with readable text; screenshots", async () => {
    const dir = screenshotDir();
    // Contrast of every visible text against the first opaque background behind it (disabled controls
    // are exempt).
    const lowContrast = (page) => page.evaluate(() => {
      const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      }).reduce((acc, v, i) => acc + v * [0.2126, 0.7152, 0.0722][i], 0);
      const background = (el) => {
        for (let e = el; e; e = e.parentElement) {
          const c = rgb(getComputedStyle(e).backgroundColor);
          if (c.length === 3 || c[3] === 1) return c.slice(0, 3);
        }
        return [255, 255, 255];
      };
      const bad = [];
      for (const el of document.querySelectorAll("body *")) {
        const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
        if (!own || el.closest("[hidden]") || el.closest(":disabled") || el.getClientRects().length === 0) continue;
        const a = lum(rgb(getComputedStyle(el).color).slice(0, 3));
        const b = lum(background(el));
        const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        if (ratio < 4.5) bad.push(`${el.tagName}#${el.id}.${el.className} "${el.textContent.trim().slice(0, 30)}" ${ratio.toFixed(2)}`);
      }
      return bad;
    });
    for (const width of [1280, 400]) {
      const shot = async (page, name) => {
        await page.evaluate(() => document.fonts.ready);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${name} at ${width} px is ${overflow} px too wide`);
        assert.deepEqual(await lowContrast(page), [], `${name} at ${width} px`);
        const look = await page.evaluate(() => ({
          background: getComputedStyle(document.body).backgroundColor,
          cardWidth: document.getElementById("card").getBoundingClientRect().width,
        }));
        assert.equal(look.background, "rgb(13, 15, 20)");
        assert.ok(look.cardWidth <= 520, `card is ${look.cardWidth} px wide`);
        await page.screenshot({ path: path.join(dir, `register-${name}-${width}.png`), fullPage: true });
      };
      for (const [name, make] of [["server", setupPage], ["user", () => userPage()]]) {
        const page = await openPage(await make());
        await page.setViewportSize({ width, height: 900 });
        typedSecrets.add("layout-secret");
        await page.fill("#secret", "layout-secret");
        await shot(page, `${name}-waiting`);
        await submit(page, { secret: "layout-secret" });
        assert.equal((await settledStatus(page)).kind, "status success");
        await shot(page, `${name}-registered`);
        await page.close();
      }

      const own = await launchBrowser({ viewport: { width, height: 900 } });
      try {
        const page = await own.context.newPage();
        await page.clock.install();
        await page.goto((await setupPage()).url);
        await page.clock.fastForward(24 * 3600 * 1000);
        await waitText(page, "#timer", "Expired", 2000);
        await shot(page, "expired");
      } finally {
        await own.close();
      }
    }
  });
});

describe("privacy", () => {
  it("sent no secret anywhere, logged no secret or proof, loaded nothing from elsewhere", async () => {
    assert.ok(typedSecrets.size > 5 && sentProofs.size > 5);
    const secrets = [...typedSecrets].filter((s) => s.trim() !== "");
    const outside = browser.requests.filter((r) => {
      const url = new URL(r.url);
      return !(url.origin === service.base || url.protocol === "data:");
    });
    assert.deepEqual(outside, []);
    for (const r of browser.requests) {
      for (const s of secrets) {
        assert.ok(!r.url.includes(s) && !r.url.includes(encodeURIComponent(s)) && !r.body.includes(s), `${r.method} ${r.url} carries a typed secret`);
      }
    }
    const apiRoutes = new Set(browser.requests.filter((r) => r.url.includes("/api/")).map((r) => new URL(r.url).pathname));
    assert.deepEqual([...apiRoutes], [REGISTER_PATH]);

    // The page logs failures; none of its lines carries a secret or a proof.
    assert.ok(consoleLines.length > 0, "no console line was recorded");
    for (const line of consoleLines) {
      for (const s of [...secrets, ...sentProofs]) assert.ok(!line.includes(s), `console line carries a secret or proof: ${line}`);
    }

    // Nor does the service's output or the files it wrote (the audit log, the token file); links into
    // the source tree (a development-mode run's page directory) are not its writing.
    await auditSettled(service);
    const cwd = fs.realpathSync(service.cwd);
    const written = fs.readdirSync(service.cwd, { recursive: true })
      .map((f) => path.join(service.cwd, f))
      .filter((f) => fs.realpathSync(f).startsWith(cwd + path.sep) && fs.statSync(f).isFile())
      .map((f) => [f, fs.readFileSync(f, "utf8")]);
    for (const [where, out] of [["standard output", service.stdout()], ["standard error", service.stderr()], ...written]) {
      for (const s of secrets) assert.ok(!out.includes(s), `the service wrote the typed secret ${JSON.stringify(s)} to ${where}`);
    }

    const page = await openPage(await setupPage());
    assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]), [0, 0, ""]);
    await page.close();

    // Errors in the console are only the refusals and failures the tests provoked; a policy violation
    // would show here.
    const unexpected = browser.problems.filter((p) => !/Failed to load resource: the server responded with a status of (400|401|500)/.test(p)
      && !/Failed to load resource: net::ERR_CONNECTION_REFUSED/.test(p));
    assert.deepEqual(unexpected, []);
  });
});
