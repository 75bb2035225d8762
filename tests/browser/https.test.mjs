// The console and the login-approval page over the service's own HTTPS (--tls-cert, --tls-key), opened
// at this machine's non-loopback address as another computer would open them: Debian's chromium trusts
// a throw-away test CA through an NSS database made with certutil, derives the README's wallet and
// identity, and approves a login. Beside it the same console over plain HTTP from that address, where the
// browser withholds its cryptography: the failure that serving HTTPS removes.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

import { CHROMIUM, CHROMIUM_ARGS, SOURCE_DIR, pausePageClock, startService } from "./harness.mjs";

const SECRET = "correct horse battery staple";
// The README's example: the 27-word wallet and user identity 7 of this secret without a passphrase.
const README_WALLET =
  "device expand muffin system net polar point report odor cave thunder flower dentist actor twelve plate oval " +
  "fragile reduce area idle brain cute ten damp keen debate";
const README_USER_7 = "endolan.climbett:panther-air.duvo";
const ALICE = "alice.smith:red-blue-green.duvo";

// The first IPv4 address of this machine that is not loopback, or null.
function outwardAddress() {
  for (const addresses of Object.values(os.networkInterfaces())) {
    for (const a of addresses || []) if (a.family === "IPv4" && !a.internal) return a.address;
  }
  return null;
}

const ADDRESS = outwardAddress();
const SKIP = ADDRESS ? false : "this machine has no non-loopback IPv4 address to open the pages at";

// GET or POST over HTTP(S) with the test CA trusted; resolves { status, body }.
function call(url, { ca, method = "GET", body } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const mod = u.protocol === "https:" ? https : http;
    const req = mod.request(u, { method, ca, timeout: 20000, headers: body ? { "Content-Type": "application/json" } : {} },
      (res) => {
        let text = "";
        res.setEncoding("utf8").on("data", (d) => { text += d; });
        res.on("end", () => resolve({ status: res.statusCode, body: text, headers: res.headers }));
      });
    req.on("timeout", () => req.destroy(new Error(`no answer from ${url}`)));
    req.on("error", reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

// The real binary listening on ADDRESS (internal mode: the Host check is on and accepts that address).
function startOutward(tlsArgs, ca) {
  return startService({ host: ADDRESS, args: tlsArgs, probe: (url) => call(url, { ca }) });
}

// A login server that records the service's callbacks.
async function startLoginServer() {
  const callbacks = [];
  const server = http.createServer((req, res) => {
    callbacks.push(req.url);
    req.resume();
    req.on("end", () => res.end("ok"));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { addr: `127.0.0.1:${server.address().port}`, callbacks, stop: () => new Promise((r) => server.close(r)) };
}

let scratch;
let pki;
let secure;
let plain;
let login;
let context;

before(async () => {
  if (SKIP) return;
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "orv42-https-pki-"));
  pki = JSON.parse(execFileSync("/usr/bin/python3", [path.join(SOURCE_DIR, "tests", "e2e", "tls_pki.py"),
    path.join(scratch, "pki"), ADDRESS, "localhost"], { encoding: "utf8", timeout: 60000 }));
  // Chromium on Linux reads the user's trusted certificates from ~/.pki/nssdb: a home of its own here.
  const home = path.join(scratch, "home");
  const nssdb = path.join(home, ".pki", "nssdb");
  fs.mkdirSync(nssdb, { recursive: true });
  execFileSync("certutil", ["-d", `sql:${nssdb}`, "-N", "--empty-password"], { timeout: 60000 });
  execFileSync("certutil", ["-d", `sql:${nssdb}`, "-A", "-t", "C,,", "-n", "orv42 test root", "-i", pki.ca],
    { timeout: 60000 });

  const ca = fs.readFileSync(pki.ca);
  secure = await startOutward(["--tls-cert", pki.cert, "--tls-key", pki.key], ca);
  plain = await startOutward([], undefined);
  login = await startLoginServer();
  context = await chromium.launchPersistentContext(path.join(scratch, "profile"), {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport: { width: 1280, height: 900 },
    env: { ...process.env, HOME: home },
  });
  // The console's timers run on the page clock, standing still: none fires while the test works.
  await pausePageClock(context);
});

after(async () => {
  if (context) await context.close();
  for (const s of [secure, plain]) if (s) await s.stop();
  if (login) await login.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const text = (page, selector) => page.locator(selector).textContent();

describe("the pages at this machine's address", { skip: SKIP }, () => {
  it("over plain HTTP the browser gives the console no cryptography", async () => {
    const page = await context.newPage();
    const res = await page.goto(`${plain.base}/?token=${plain.token}`);
    assert.equal(res.status(), 200);
    assert.deepEqual(await page.evaluate(() => [window.isSecureContext, typeof crypto.subtle]), [false, "undefined"]);
    await page.close();
  });

  it("over HTTPS the console derives the README's wallet and identity", async () => {
    const page = await context.newPage();
    const res = await page.goto(`${secure.base}/?token=${secure.token}`);
    assert.equal(res.status(), 200);
    assert.equal(res.headers()["strict-transport-security"], "max-age=31536000");
    assert.deepEqual(await page.evaluate(() => [window.isSecureContext, typeof crypto.subtle]), [true, "object"]);
    await page.waitForFunction(() => document.querySelectorAll(".clock").length > 0);

    await page.fill("#secret", SECRET);
    await page.fill("#passphrase", "");
    await page.click("#tab-orv");
    await page.click("#generate");
    await page.waitForSelector("#mnemonic-view:not([hidden])", { timeout: 60000 });
    const [, batches] = (await text(page, "#batch-pill")).match(/^Batch 1 \/ (\d+)$/).map(Number);
    const words = [];
    for (let b = 1; b <= batches; b++) {
      words.push(...(await page.locator("#words .word").allTextContents()));
      if (b < batches) await page.click("#next");
    }
    assert.equal(words.join(" "), README_WALLET);

    await page.click("#identity-toggle");
    await page.fill("#identity-index", "7");
    await page.press("#identity-index", "Enter");
    await page.waitForFunction((id) => [...document.querySelectorAll("#identity-body .line")]
      .some((l) => l.textContent === "🆔 User Identity:      " + id), README_USER_7, { timeout: 60000 });
    await page.close();
  });

  it("over HTTPS the verification page approves a login", async () => {
    const started = await call(`${secure.base}/api/auth/init`, {
      ca: fs.readFileSync(pki.ca), method: "POST", body: { username: ALICE, server_addr: login.addr, server_id: "srv1" },
    });
    assert.equal(started.status, 200, started.body);
    const { code, verify_url: verifyURL } = JSON.parse(started.body);
    // The link the service hands out leads back to its HTTPS address.
    assert.ok(verifyURL.startsWith(`${secure.base}/verify/${code}`), verifyURL);

    const page = await context.newPage();
    assert.equal((await page.goto(verifyURL)).status(), 200);
    await page.fill("#secret", SECRET);
    await page.fill("#passphrase", "");
    await page.click("#approve");
    await page.waitForFunction(() => document.querySelector("#status")?.textContent === "✅ Authentication successful",
      null, { timeout: 60000 });
    // The login server heard of it.
    const deadline = Date.now() + 20000;
    while (!login.callbacks.includes(`/auth-callback/${code}`)) {
      if (Date.now() > deadline) throw new Error(`no callback for ${code}: ${login.callbacks}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    await page.close();
  });
});
