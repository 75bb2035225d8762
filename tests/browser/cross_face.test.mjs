// One typed secret, one result on every page: the rows of tests/data/vectors/cross_face.json (accents in both
// forms, compatibility characters, blanks around the secret, a byte order mark, an emoji) typed into the
// console, the login-approval page and the registration page of the real binary in Debian's chromium. The
// console must show the reference's check, wallet words and first identity; the other two pages the check,
// and send the proof of the reference's text (recomputed here with Node's PBKDF2). The command line and the
// API are held to the same file by tests/e2e/test_cross_face.py.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";

import { launchBrowser, loadJSON, startService } from "./harness.mjs";

const ROWS = loadJSON("tests/data/vectors/cross_face.json").cross_face;
const USER = "alice.smith:red-blue-green.duvo";
const WAIT = { timeout: 30000 };

let service;
let browser;

before(async () => {
  service = await startService();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

async function loginCode() {
  const res = await fetch(`${service.base}/api/auth/init`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: USER, server_addr: "127.0.0.1:9", server_id: "srv1" }),
  });
  assert.equal(res.status, 200);
  return (await res.json()).code;
}

// The first 32 bytes of PBKDF2-HMAC-SHA256 over the reference's secret and passphrase, 64 bytes long.
function nodeProof(row, salt) {
  const password = Buffer.from(row.canonical_secret + row.canonical_passphrase, "utf8");
  return crypto.pbkdf2Sync(password, Buffer.from(salt, "utf8"), 600000, 64, "sha256").subarray(0, 32).toString("hex");
}

async function typeAndReadCheck(page, row) {
  await page.fill("#secret", row.secret);
  await page.fill("#passphrase", row.passphrase);
  await page.waitForFunction((e) => document.getElementById("secret-check").textContent === e, row.check, WAIT)
    .catch(() => {});
  return page.locator("#secret-check").textContent();
}

// The JSON body of the page's next request to `route`, once `submit` sent it.
async function sentBody(page, route, submit) {
  const [request] = await Promise.all([
    page.waitForRequest((r) => new URL(r.url()).pathname === route && r.method() === "POST", WAIT),
    submit(),
  ]);
  return JSON.parse(request.postData());
}

describe("one typed secret, one result on every page", () => {
  it("the console shows the reference's check, wallet words and first identity", async () => {
    for (const row of ROWS) {
      const page = await browser.context.newPage();
      await page.goto(`${service.base}/?token=${service.token}`);
      await page.click("#tab-orv");
      assert.equal(await typeAndReadCheck(page, row), row.check, row.name);
      await page.selectOption("#word-count", "9");
      await page.click("#generate");
      await page.waitForSelector("#mnemonic-view:not([hidden])", WAIT);
      const words = [];
      for (let batch = 1; batch <= 3; batch++) {
        words.push(...(await page.locator("#words .word").allTextContents()));
        if (batch < 3) await page.keyboard.press("ArrowRight");
      }
      assert.equal(words.join(" "), row.wallet_9, row.name);
      await page.click("#identity-toggle");
      await page.waitForFunction(() => document.querySelectorAll("#identity-body .line").length > 0, null, WAIT);
      const lines = await page.locator("#identity-body .line").allTextContents();
      assert.ok(lines.includes("🆔 User Identity:      " + row.user_1), `${row.name}: ${lines.join(" | ")}`);
      await page.close();
    }
  });

  it("the login-approval page shows the reference's check and sends the proof of its text", async () => {
    for (const row of ROWS) {
      const code = await loginCode();
      const page = await browser.context.newPage();
      await page.goto(`${service.base}/verify/${code}?user=${encodeURIComponent(USER)}`);
      assert.equal(await typeAndReadCheck(page, row), row.check, row.name);
      const body = await sentBody(page, "/api/auth/approve", () => page.click("#approve"));
      assert.equal(body.proof, nodeProof(row, `ORVAPP:${USER}:${code}:v1`), row.name);
      await page.close();
    }
  });

  it("the registration page shows the reference's check and sends the proof of its text", async () => {
    for (const row of ROWS) {
      const code = await loginCode();
      const query = new URLSearchParams({ code, type: "user", id: USER, token: service.token });
      const page = await browser.context.newPage();
      await page.goto(`${service.base}/register-identity?${query}`);
      assert.equal(await typeAndReadCheck(page, row), row.check, row.name);
      await page.fill("#identityIndex", "1");
      const body = await sentBody(page, "/api/identity/register", () => page.click("#submitBtn"));
      assert.equal(body.proof, nodeProof(row, `ORVREG-USER:${USER}:${code}:001:v1`), row.name);
      await page.close();
    }
  });
});
