// The login-approval page in Debian's chromium: a login server (here, a small recorder of callbacks)
// starts an authentication, the page opened from the link derives the approval proof locally, and the
// service tells the login server. Checks the proof against an independent derivation, the refusals, the
// status texts, the countdown, hostile user names, the console redaction, the layout, and the promise
// that the secret reaches no request, URL or log.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import {
  SOURCE_DIR, auditSettled, launchBrowser, proofPassword, screenshotDir, startService, pausePageClock,
} from "./harness.mjs";

const ALICE = "alice.smith:red-blue-green.duvo";
const HOSTILE_USER = 'x"><img src=x onerror=alert(1)>:a-b-c.duvo';

let service;
let browser;
let login;
// Every secret and passphrase typed into a page; none may leave it.
const typedSecrets = new Set();
// Request headers of every page request (the harness records address, method and body).
const requestHeaders = [];

// ---- The login server: records the callbacks and answers each with the status chosen for its code ------

async function startLoginServer() {
  const callbacks = [];
  const statusFor = new Map();
  const server = http.createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      const code = req.url.startsWith("/auth-callback/") ? req.url.slice("/auth-callback/".length) : "";
      callbacks.push({ method: req.method, url: req.url, code, contentType: req.headers["content-type"], body });
      res.writeHead(statusFor.get(code) ?? 200, { "Content-Type": "text/plain" });
      res.end("ok");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    addr: `127.0.0.1:${server.address().port}`,
    callbacks,
    statusFor,
    callbacksFor: (code) => callbacks.filter((c) => c.code === code),
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// ---- Helpers ----------------------------------------------------------------------------------------------

// The login server's start: a pending authentication for `username` with its verification link.
async function startAuth(username = ALICE) {
  const res = await fetch(`${service.base}/api/auth/init`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username, server_addr: login.addr, server_id: "srv1" }),
  });
  const body = await res.json();
  assert.equal(res.status, 200, JSON.stringify(body));
  assert.match(body.code, /^[0-9a-f]{64}$/);
  return { code: body.code, verifyUrl: body.verify_url, username };
}

// The link with the user name percent-encoded, as a login server should hand it out.
const encodedLink = (auth) => `${service.base}/verify/${auth.code}?user=${encodeURIComponent(auth.username)}`;

// The approval derivation written again with Node's own PBKDF2 over the secret and passphrase in the form every
// face derives from (proofPassword): salt "ORVAPP:" + user + ":" + code + ":v1",
// 64 bytes; the proof is the first half, the fingerprint the SHA-256 of the second half, cut to 16 digits.
function nodeApproval(secret, passphrase, username, code) {
  const password = proofPassword(secret, passphrase);
  const salt = Buffer.from(`ORVAPP:${username}:${code}:v1`, "utf8");
  const out = crypto.pbkdf2Sync(password, salt, 600000, 64, "sha256");
  return {
    proof: out.subarray(0, 32).toString("hex"),
    fingerprint: crypto.createHash("sha256").update(out.subarray(32)).digest("hex").slice(0, 16),
  };
}

// The service renders the seconds left from its own clock; a page rewritten by this starts lower.
const startingAt = (seconds) => (html) => html.replace(/(<dd id="auth-expires">)\d+s</, (_, open) => `${open}${seconds}s<`);

async function openPage(url, { edit } = {}) {
  const page = await browser.context.newPage();
  if (edit) {
    await page.route((u) => u.pathname.startsWith("/verify/"), async (route) => {
      const res = await route.fetch();
      await route.fulfill({ response: res, body: edit(await res.text()) });
    });
  }
  const res = await page.goto(url);
  assert.equal(res.status(), 200);
  return page;
}

const text = (page, selector) => page.locator(selector).textContent();
const isHidden = (page, selector) => page.locator(selector).evaluate((el) => el.hidden || el.closest("[hidden]") !== null);
const waitText = (page, selector, expected, timeout = 30000) =>
  page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected], { timeout });
const approveRequests = () => browser.requests.filter((r) => new URL(r.url).pathname === "/api/auth/approve");

// Types the secret and passphrase and approves by the given means: "click", "dblclick", or
// "enter-secret" / "enter-passphrase" (Enter in that field).
async function approve(page, secret, passphrase, how = "click") {
  typedSecrets.add(secret);
  typedSecrets.add(passphrase);
  await page.fill("#secret", secret);
  await page.fill("#passphrase", passphrase);
  if (how === "click" || how === "dblclick") {
    await page[how]("#approve");
  } else {
    await page.press(how === "enter-secret" ? "#secret" : "#passphrase", "Enter");
  }
}

// Holds the page's approval requests until released, so the state right after pressing can be read.
async function holdApprovals(page) {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  await page.route("**/api/auth/approve", async (route) => {
    await gate;
    await route.continue();
  });
  return release;
}

const status = async (page) => ({
  text: await text(page, "#status"),
  kind: await page.locator("#status").getAttribute("class"),
});

// ---- Set-up ------------------------------------------------------------------------------------------------

before(async () => {
  login = await startLoginServer();
  service = await startService();
  browser = await launchBrowser();
  requestHeaders.length = 0;
  browser.context.on("request", (req) => requestHeaders.push({ url: req.url(), headers: req.headers() }));
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
  if (login) await login.stop();
});

// ---- Tests ----------------------------------------------------------------------------------------------------

describe("the page as served", () => {
  it("shows the code, user, login server and remaining time with the page's fixed texts", async () => {
    const auth = await startAuth();
    // The link points at the address the start was sent to and names this code and user.
    const link = new URL(auth.verifyUrl);
    assert.deepEqual([link.origin, link.pathname, link.searchParams.get("user")], [service.base, `/verify/${auth.code}`, ALICE]);
    const page = await openPage(auth.verifyUrl);
    assert.equal(await page.title(), "DUVO Authentication · ORV-42");
    assert.equal(await text(page, "#auth-code"), auth.code);
    assert.equal(await text(page, "#auth-user"), ALICE);
    assert.equal(await text(page, "#auth-server"), login.addr);
    assert.match(await text(page, "#auth-expires"), /^(29[89]|300)s$/);
    assert.equal(await text(page, "#requester .code-label"), "Login requested by");
    assert.deepEqual(await page.locator(".info dt").allTextContents(), ["User:", "Expires:"]);
    assert.deepEqual(await page.locator(".warning p").allTextContents(), [
      "⚠️ Your master secret is processed LOCALLY in your browser.",
      "It is NEVER sent to the server. Only cryptographic proofs are transmitted.",
    ]);
    assert.equal(await text(page, "label[for=secret]"), "Master Secret");
    assert.equal(await text(page, "label[for=passphrase]"), "Passphrase (optional)");
    assert.equal(await page.getAttribute("#secret", "placeholder"), "Enter your master secret");
    assert.equal(await page.getAttribute("#passphrase", "placeholder"), "Enter passphrase if used");
    assert.deepEqual([await page.getAttribute("#secret", "type"), await page.getAttribute("#passphrase", "type")], ["password", "password"]);
    assert.equal(await text(page, "#approve"), "Approve Login");
    assert.equal(await page.isDisabled("#approve"), false);
    assert.equal(await text(page, "#status"), "");
    assert.equal(await text(page, ".foot"), "🔐 ZERO-KNOWLEDGE: Your secret is derived locally and NEVER leaves your browser");

    // The style sheet and the compiled-in fonts are loaded from this service.
    await page.evaluate(() => document.fonts.ready);
    const look = await page.evaluate(() => ({
      background: getComputedStyle(document.body).backgroundColor,
      cardWidth: document.getElementById("card").getBoundingClientRect().width,
      mono: document.fonts.check("14px 'IBM Plex Mono'"),
      display: document.fonts.check("800 15px Syne"),
      loaded: [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family.replaceAll('"', "")} ${f.weight}`).sort(),
    }));
    assert.equal(look.background, "rgb(13, 15, 20)");
    assert.ok(look.cardWidth <= 520, `card is ${look.cardWidth} px wide`);
    assert.deepEqual(look.loaded, ["IBM Plex Mono 400", "IBM Plex Mono 600", "Syne 700", "Syne 800"]);
    assert.ok(look.mono && look.display);
    await page.close();
  });

  it("shows hostile user names as text and approves with them exactly", async () => {
    const auth = await startAuth(HOSTILE_USER);
    const page = await browser.context.newPage();
    const dialogs = [];
    page.on("dialog", async (d) => { dialogs.push(d.message()); await d.dismiss(); });
    await page.goto(encodedLink(auth));
    assert.equal(await text(page, "#auth-user"), HOSTILE_USER);
    assert.equal(await page.locator("img").count(), 0);

    const secret = "hostile-name-secret";
    await approve(page, secret, "");
    await waitText(page, "#status", "✅ Authentication successful");
    const sent = JSON.parse(approveRequests().at(-1).body);
    assert.equal(sent.username, HOSTILE_USER);
    assert.deepEqual({ proof: sent.proof, fingerprint: sent.fingerprint }, nodeApproval(secret, "", HOSTILE_USER, auth.code));
    assert.equal(JSON.parse(login.callbacksFor(auth.code)[0].body).username, HOSTILE_USER);
    assert.deepEqual(dialogs, []);
    await page.close();
  });
});

describe("approval", () => {
  it("sends a proof bound to this user name and code, clears the fields at once and shows the fingerprint", async () => {
    // Secrets and passphrases are used untrimmed and as UTF-8; rows 2 and 3 share the secret with row 1
    // but not the user name or the code.
    const cases = [
      { how: "click", user: ALICE, secret: "abcdefgh", passphrase: "" },
      { how: "enter-secret", user: "bob.jones:one-two-three.duvo", secret: "abcdefgh", passphrase: "" },
      { how: "enter-passphrase", user: ALICE, secret: "abcdefgh", passphrase: "" },
      { how: "dblclick", user: ALICE, secret: "  correct horse  ", passphrase: " pässphrase 😀 " },
      { how: "enter-passphrase", user: ALICE, secret: "Zürich-Straße-42", passphrase: "x-pass-1" },
    ];
    const proofs = new Set();
    for (const c of cases) {
      const label = JSON.stringify(c);
      const auth = await startAuth(c.user);
      const page = await openPage(encodedLink(auth));
      const release = await holdApprovals(page);
      const sentBefore = approveRequests().length;
      await approve(page, c.secret, c.passphrase, c.how);
      // At once, whatever comes next: the fields are empty, the button is off, the page is deriving.
      assert.deepEqual([await page.inputValue("#secret"), await page.inputValue("#passphrase")], ["", ""], label);
      assert.equal(await page.isDisabled("#approve"), true, label);
      assert.deepEqual(await status(page), { text: "🔐 Deriving proof locally...", kind: "status info" }, label);
      release();
      await waitText(page, "#status", "✅ Authentication successful");
      assert.equal((await status(page)).kind, "status success");

      // Exactly one approval, with the four keys, no token, and the independently derived values.
      const sent = approveRequests().slice(sentBefore);
      assert.equal(sent.length, 1, label);
      assert.equal(sent[0].method, "POST");
      assert.equal(new URL(sent[0].url).search, "");
      const headers = requestHeaders.filter((r) => new URL(r.url).pathname === "/api/auth/approve").at(-1).headers;
      assert.equal(headers["content-type"], "application/json");
      assert.equal(headers.authorization, undefined);
      const body = JSON.parse(sent[0].body);
      assert.deepEqual(Object.keys(body), ["code", "proof", "username", "fingerprint"]);
      const expected = nodeApproval(c.secret, c.passphrase, c.user, auth.code);
      assert.deepEqual(body, { code: auth.code, proof: expected.proof, username: c.user, fingerprint: expected.fingerprint }, label);
      proofs.add(body.proof);

      // The form is gone and the fingerprint row shows the local fingerprint.
      assert.equal(await isHidden(page, "#approve-form"), true);
      assert.equal(await text(page, ".session .session-label"), "Session Fingerprint:");
      assert.equal(await text(page, "#session-fingerprint"), expected.fingerprint);
      // The login server heard of it with the user name.
      const callbacks = login.callbacksFor(auth.code);
      assert.equal(callbacks.length, 1);
      assert.equal(callbacks[0].method, "POST");
      assert.deepEqual(JSON.parse(callbacks[0].body), { code: auth.code, success: true, username: c.user, verified: false });
      await page.close();
    }
    assert.equal(proofs.size, cases.length, "the same secret gave the same proof for another user name or code");
  });

  it("says the callback is pending when the login server fails", async () => {
    const auth = await startAuth();
    login.statusFor.set(auth.code, 500);
    const page = await openPage(encodedLink(auth));
    await approve(page, "pending-callback-secret", "pending-pp");
    await waitText(page, "#status", "✅ Authentication successful (callback pending)");
    assert.equal(await isHidden(page, "#approve-form"), true);
    assert.equal(await text(page, "#session-fingerprint"), nodeApproval("pending-callback-secret", "pending-pp", ALICE, auth.code).fingerprint);
    assert.equal(login.callbacksFor(auth.code).length, 1);
    await page.close();
  });

  it("refuses secrets shorter than 8 characters and sends nothing", async () => {
    const auth = await startAuth();
    const page = await openPage(encodedLink(auth));
    const sentBefore = approveRequests().length;
    // Characters, not UTF-16 units: the emoji row is 8 units long but 7 characters.
    for (const secret of ["", "short-7", "ab😀defg", "       "]) {
      await page.evaluate(() => { document.getElementById("status").textContent = ""; });
      await approve(page, secret, "some passphrase", secret.length % 2 ? "click" : "enter-secret");
      assert.deepEqual(await status(page), { text: "Master secret must be at least 8 characters", kind: "status error" }, JSON.stringify(secret));
      assert.equal(await page.isDisabled("#approve"), false);
      assert.equal(await isHidden(page, "#approve-form"), false);
    }
    assert.equal(approveRequests().length, sentBefore);
    await page.close();
  });

  it("shows what the service answered", async () => {
    const auth = await startAuth();
    const cases = [
      { reply: { status: 200, body: '{"success":true,"message":"Welcome back"}' }, shown: "✅ Welcome back", done: true },
      { reply: { status: 200, body: '{"success":true}' }, shown: "✅ Authentication successful! You can close this window.", done: true },
      { reply: { status: 200, body: '{"success":false,"error":"Proof rejected"}' }, shown: "❌ Proof rejected", done: false },
      { reply: { status: 200, body: '{"success":false}' }, shown: "❌ Verification failed", done: false },
      // A refusal's own reason is shown; one without a reason, or not JSON, is a plain failure.
      { reply: { status: 403, body: '{"error":"Username mismatch"}' }, shown: "❌ Username mismatch", done: false },
      { reply: { status: 410, body: '{"success":false,"error":"Authentication code expired"}' }, shown: "❌ Authentication code expired", done: false },
      { reply: { status: 403, body: '{"success":false}' }, shown: "❌ Authentication failed", done: false },
      { reply: { status: 200, body: "<html>not json" }, shown: "❌ Authentication failed", done: false },
      { reply: "abort", shown: "❌ Authentication failed", done: false },
    ];
    for (const c of cases) {
      const label = JSON.stringify(c.reply);
      const page = await openPage(encodedLink(auth));
      await page.route("**/api/auth/approve", (route) =>
        c.reply === "abort" ? route.abort("connectionrefused")
          : route.fulfill({ status: c.reply.status, contentType: "application/json", body: c.reply.body }));
      await approve(page, "answer-secret-1", "");
      await waitText(page, "#status", c.shown);
      assert.equal((await status(page)).kind, c.done ? "status success" : "status error", label);
      assert.equal(await isHidden(page, "#approve-form"), c.done, label);
      assert.equal(await page.locator("#session-fingerprint").count(), c.done ? 1 : 0, label);
      assert.deepEqual([await page.inputValue("#secret"), await page.inputValue("#passphrase")], ["", ""], label);
      if (!c.done) {
        // Ready for another attempt with the secret typed again.
        assert.equal(await page.isDisabled("#approve"), false, label);
        await approve(page, "answer-secret-1", "");
        await waitText(page, "#status", c.shown);
      }
      await page.close();
    }
    // None of these reached the service, so the login is still pending and nobody was called back.
    assert.equal(login.callbacksFor(auth.code).length, 0);
  });

  it("fails a second approval after the request has gone, ready for another attempt", async () => {
    const auth = await startAuth();
    const first = await openPage(encodedLink(auth));
    const second = await openPage(encodedLink(auth));
    await approve(first, "first-tab-secret", "");
    await waitText(first, "#status", "✅ Authentication successful");
    await approve(second, "first-tab-secret", "");
    await waitText(second, "#status", "❌ Invalid or expired code");
    assert.equal(await second.isDisabled("#approve"), false);
    assert.equal(await isHidden(second, "#approve-form"), false);
    assert.equal(login.callbacksFor(auth.code).length, 1);
    await first.close();
    await second.close();
  });

  it("fails without sending anything when the browser withholds its cryptography", async () => {
    const auth = await startAuth();
    const page = await browser.context.newPage();
    await page.addInitScript(() => {
      Object.defineProperty(Crypto.prototype, "subtle", { get: () => undefined, configurable: true });
    });
    await page.goto(encodedLink(auth));
    const sentBefore = approveRequests().length;
    await approve(page, "no-crypto-secret", "");
    await waitText(page, "#status", "❌ Authentication failed");
    assert.equal(approveRequests().length, sentBefore);
    assert.equal(await page.isDisabled("#approve"), false);
    await page.close();
  });
});

describe("countdown", () => {
  it("counts the service's seconds down one by one and then refuses to approve", async () => {
    // A browser of its own: a page clock is installed for the whole browser context. It stands still
    // before the page loads (paused an hour after its start, so the jump comes before the page has a
    // timer); pausing it after the load instead could aim at a moment the running clock had passed.
    const own = await launchBrowser();
    try {
      await pausePageClock(own.context);
      const page = await own.context.newPage();
      await page.goto(encodedLink(await startAuth()));
      const rendered = Number((await text(page, "#auth-expires")).match(/^(\d+)s$/)[1]);
      // The service's own seconds left: a little under 300 by the time the page is rendered (a busy
      // machine may take its time between the start and the page).
      assert.ok(rendered >= 240 && rendered <= 300, `${rendered}s left`);
      const shown = [];
      for (let left = rendered; left >= 1; left--) {
        shown.push(await text(page, "#auth-expires"));
        await page.clock.runFor(1000);
      }
      assert.deepEqual(shown, Array.from({ length: rendered }, (_, i) => `${rendered - i}s`));
      assert.equal(await text(page, "#auth-expires"), "Expired");
      assert.equal(await page.isDisabled("#approve"), true);
      assert.deepEqual(await status(page), {
        text: "Authentication code expired. Please restart the login process.", kind: "status error",
      });
      assert.deepEqual(own.problems, []);
    } finally {
      await own.close();
    }
  });

  it("runs on the real clock from a page rendered with 3 seconds left", async () => {
    const auth = await startAuth();
    const opened = Date.now();
    const page = await openPage(encodedLink(auth), { edit: startingAt(3) });
    const seen = new Set([await text(page, "#auth-expires")]);
    // Looked at again and again until it expires (bounded far beyond its three seconds).
    while (!seen.has("Expired") && Date.now() - opened < 60000) {
      seen.add(await text(page, "#auth-expires"));
      await page.waitForTimeout(100);
    }
    const took = Date.now() - opened;
    // Counting down in order, never "0s", and "Expired" not before its three seconds were up (a busy
    // machine may let it come later, and a look may miss a second).
    const order = ["3s", "2s", "1s", "Expired"];
    const shown = [...seen];
    assert.ok(shown.every((s) => order.includes(s)), `shown: ${shown}`);
    assert.deepEqual(shown, [...shown].sort((a, b) => order.indexOf(a) - order.indexOf(b)), `shown: ${shown}`);
    assert.equal(shown.at(-1), "Expired", `shown: ${shown}`);
    assert.ok(took > 2900, `expired ${took} ms after opening`);
    assert.deepEqual(await status(page), {
      text: "Authentication code expired. Please restart the login process.", kind: "status error",
    });
    assert.equal(await page.isDisabled("#approve"), true);

    // Neither Enter nor the button sends anything now.
    const sentBefore = approveRequests().length;
    await approve(page, "expired-page-secret", "", "enter-passphrase");
    await page.locator("#approve").click({ force: true });
    await page.waitForTimeout(300);
    assert.equal(approveRequests().length, sentBefore);
    assert.equal(await text(page, "#auth-expires"), "Expired");
    await page.close();
  });

  it("is expired at once when no time is left", async () => {
    const auth = await startAuth();
    const page = await openPage(encodedLink(auth), { edit: startingAt(0) });
    await waitText(page, "#auth-expires", "Expired", 1000);
    assert.equal(await page.isDisabled("#approve"), true);
    await page.close();
  });
});

describe("console diagnostics", () => {
  it("logs long texts cut to 16 characters", async () => {
    const auth = await startAuth();
    const page = await openPage(encodedLink(auth));
    const logged = [];
    page.on("console", (m) => { if (m.type() === "log") logged.push(m.text()); });
    const cases = [
      { args: ["a".repeat(32)], shown: "a".repeat(32) },
      { args: ["b".repeat(33)], shown: "b".repeat(16) + "...[REDACTED]" },
      { args: ["😀".repeat(40)], shown: "😀".repeat(16) + "...[REDACTED]" },
      { args: ["proof:", "0123456789abcdef0123456789abcdef01"], shown: "proof: 0123456789abcdef...[REDACTED]" },
      { args: [12345], shown: "12345" },
    ];
    for (const c of cases) {
      await page.evaluate((args) => console.log(...args), c.args);
    }
    await page.waitForTimeout(200);
    assert.deepEqual(logged, cases.map((c) => c.shown));
    await page.close();
  });
});

describe("layout", () => {
  it("fits 1280 and 400 pixels when waiting, approved and expired; screenshots", async () => {
    const dir = screenshotDir();
    for (const width of [1280, 400]) {
      const shot = async (page, name) => {
        await page.evaluate(() => document.fonts.ready);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${name} at ${width} px is ${overflow} px too wide`);
        await page.screenshot({ path: path.join(dir, `verify-${name}-${width}.png`), fullPage: true });
      };
      const auth = await startAuth();
      const page = await openPage(encodedLink(auth));
      await page.setViewportSize({ width, height: 900 });
      await page.fill("#secret", "layout-secret");
      typedSecrets.add("layout-secret");
      await page.focus("#secret");
      await shot(page, "waiting");
      await approve(page, "layout-secret", "");
      await waitText(page, "#status", "✅ Authentication successful");
      await shot(page, "approved");
      await page.close();

      const expiring = await openPage(encodedLink(await startAuth()), { edit: startingAt(0) });
      await expiring.setViewportSize({ width, height: 900 });
      await waitText(expiring, "#auth-expires", "Expired");
      await shot(expiring, "expired");
      await expiring.close();
    }
  });
});

describe("privacy", () => {
  it("sent no secret anywhere, loaded nothing from elsewhere, stored nothing and logged no unexpected error", async () => {
    assert.ok(typedSecrets.size > 5);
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
    assert.deepEqual([...apiRoutes], ["/api/auth/approve"]);
    for (const c of login.callbacks) {
      for (const s of secrets) assert.ok(!c.body.includes(s) && !c.url.includes(s));
    }

    // Nor in the service's output or the files it wrote (the audit log); links into the source tree (a
    // development-mode run's page directory) are not its writing.
    await auditSettled(service);
    const cwd = fs.realpathSync(service.cwd);
    const written = fs.readdirSync(service.cwd, { recursive: true })
      .map((f) => path.join(service.cwd, f))
      .filter((f) => fs.realpathSync(f).startsWith(cwd + path.sep) && fs.statSync(f).isFile())
      .map((f) => fs.readFileSync(f, "utf8"));
    for (const out of [service.stdout(), service.stderr(), ...written]) {
      for (const s of secrets) assert.ok(!out.includes(s), `the service wrote a typed secret`);
    }

    const page = await openPage(encodedLink(await startAuth()));
    assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]), [0, 0, ""]);
    await page.close();

    // Errors in the console are only the refusals the tests provoked; a policy violation would show here.
    const unexpected = browser.problems.filter((p) => !/Failed to load resource: the server responded with a status of (403|404|410)/.test(p)
      && !/Failed to load resource: net::ERR_CONNECTION_REFUSED/.test(p));
    assert.deepEqual(unexpected, []);
  });
});
