// Approval keys in Debian's chromium against the real binary: approval-key.js against the reference
// generator's keys and signatures, enrolment from the console's identity view, and the login-approval
// page of an enrolled user and of one without a key, with a small login server receiving the callbacks.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import http from "node:http";

import { launchBrowser, loadJSON, proofPassword, startService, pausePageClock } from "./harness.mjs";

const vectors = loadJSON("tests/data/vectors/approval_key.json");
// "correct horse battery staple", no passphrase, user 1; the signature rows use its key.
const FIRST = vectors.approval_keys[0];
// The same secret with a passphrase: another base mnemonic, so another identity at every index.
const OTHER = vectors.approval_keys.find((k) => k.secret === FIRST.secret && k.passphrase !== FIRST.passphrase);
const NO_KEY_USER = "bob.jones:one-two-three.duvo";
const WAIT = 30000;

const ENROLLED_TEXT = `✅ Approval key enrolled for ${FIRST.user}`;
const MISMATCH_TEXT = "✕ The secret and passphrase give another identity than the one on show";
const VERIFIED_TEXT = "✅ Approved - your approval key was verified";
const NOT_VERIFIED_TEXT = "❌ Approval not verified - wrong secret or passphrase";
const NO_KEY_NOTE = "ℹ️ This identity has no approval key: this approval proves only that the link was opened.";
const CANCELLED_TEXT = "❌ Too many wrong tries: this login was cancelled. Please restart the login process.";
const KEY_LABEL = "🔑 Approval Key:       ";
const REVOKED_TEXT = `✅ Approval key revoked for ${FIRST.user}`;
const REVOKE_QUESTION = `Revoke the approval key of ${FIRST.user}? Its logins are then approved without proof of the person ` +
  '("verified": false) until a key is enrolled again.';
const WRONG_SECRETS = [1, 2, 3, 4, 5].map((n) => `wrong secret number ${n}`);

let service;
let browser;
let login;

// The login server: records the callbacks and answers each with 200.
async function startLoginServer() {
  const callbacks = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      callbacks.push({ url: req.url, body });
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end("ok");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    addr: `127.0.0.1:${server.address().port}`,
    callbacksFor: (code) => callbacks.filter((c) => c.url === `/auth-callback/${code}`).map((c) => JSON.parse(c.body)),
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Every page runs on the page clock, installed before the first page loads and standing still: the
// console's idle wipe and the verification page's countdown move only when a test moves the clock.
before(async () => {
  login = await startLoginServer();
  service = await startService();
  browser = await launchBrowser();
  await pausePageClock(browser.context);
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
  if (login) await login.stop();
});

// ---- Helpers ------------------------------------------------------------------------------------------------

const text = (page, selector) => page.locator(selector).textContent();
const isHidden = (page, selector) => page.locator(selector).evaluate((el) => el.hidden || el.closest("[hidden]") !== null);
const waitText = (page, selector, expected) =>
  page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected], { timeout: WAIT })
    .catch(async () => assert.fail(`${selector} never showed ${JSON.stringify(expected)}; it shows ${JSON.stringify(await text(page, selector))}`));
const requestsTo = (pathname) => browser.requests.filter((r) => new URL(r.url).pathname === pathname);

async function openConsole() {
  const page = await browser.context.newPage();
  await page.goto(`${service.base}/?token=${service.token}`);
  await page.waitForFunction(() => window.orvApprovalKey !== undefined && document.querySelectorAll(".clock").length > 0);
  return page;
}

// The login server's start of a login for `username`.
async function startAuth(username, serverID = "srv-7") {
  const res = await fetch(`${service.base}/api/auth/init`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username, server_addr: login.addr, server_id: serverID }),
  });
  const body = await res.json();
  assert.equal(res.status, 200, JSON.stringify(body));
  return { code: body.code, verifyUrl: body.verify_url, username, serverID };
}

// The operator's calls of the approval-key routes, with the access token.
async function keyRoute(route, body) {
  const res = await fetch(`${service.base}${route}?token=${service.token}`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}
const enrolFirst = () =>
  keyRoute("/api/identity/approval-key", { proof: FIRST.base_proof_hex, index: 1, approval_key: FIRST.public_key_hex, user: FIRST.user });
const keyStatus = async (user = FIRST.user) => (await keyRoute("/api/identity/approval-key/status", { user })).body;

async function authStatus(code) {
  return (await fetch(`${service.base}/api/auth/status?code=${code}`)).json();
}

async function openVerify(auth, init) {
  const page = await browser.context.newPage();
  if (init) await page.addInitScript(init);
  const res = await page.goto(`${service.base}/verify/${auth.code}?user=${encodeURIComponent(auth.username)}`);
  assert.equal(res.status(), 200);
  return page;
}

async function approve(page, secret, passphrase) {
  await page.fill("#secret", secret);
  await page.fill("#passphrase", passphrase);
  await page.click("#approve");
}

// The public approval key of `user` from a secret and passphrase, with Node's own PBKDF2 and Ed25519.
function nodePublicKey(secret, passphrase, user) {
  const seed = crypto.pbkdf2Sync(proofPassword(secret, passphrase), `ORVKEY:${user}:v1`, 600000, 32, "sha256");
  const der = Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), seed]);
  const jwk = crypto.createPublicKey(crypto.createPrivateKey({ key: der, format: "der", type: "pkcs8" })).export({ format: "jwk" });
  return Buffer.from(jwk.x, "base64url").toString("hex");
}

// Checks an Ed25519 signature over the approval message with Node's own crypto, from the raw public key.
function signatureValid(publicKeyHex, signatureHex, { code, username, serverAddr, serverID }) {
  const spki = Buffer.concat([Buffer.from("302a300506032b6570032100", "hex"), Buffer.from(publicKeyHex, "hex")]);
  const key = crypto.createPublicKey({ key: spki, format: "der", type: "spki" });
  const message = Buffer.from(`ORVAPP-SIG:v1\n${code}\n${username}\n${serverAddr}\n${serverID}`, "utf8");
  return crypto.verify(null, message, key, Buffer.from(signatureHex, "hex"));
}

// ---- Tests --------------------------------------------------------------------------------------------------

describe("approval-key.js", () => {
  it("derives the reference generator's keys and signatures from the typed secret", async () => {
    const page = await openConsole();
    const got = await page.evaluate(async ({ keys, signatures, first }) => {
      const ak = window.orvApprovalKey;
      const publicKeys = [];
      for (const k of keys) publicKeys.push((await ak.derive(k.secret, k.passphrase, k.user)).publicKeyHex);
      const { key } = await ak.derive(first.secret, first.passphrase, first.user);
      const sigs = [];
      for (const s of signatures) sigs.push(await ak.sign(key, s.code, s.user, s.server_addr, s.server_id));
      const exported = await crypto.subtle.exportKey("pkcs8", key).then(() => "exported", (e) => e.name);
      return {
        supported: await ak.supported(), publicKeys, sigs, exported,
        key: { extractable: key.extractable, usages: key.usages, algorithm: key.algorithm.name, type: key.type },
      };
    }, { keys: vectors.approval_keys, signatures: vectors.signatures, first: FIRST });
    assert.equal(got.supported, true, "Debian's chromium signs with Ed25519");
    assert.deepEqual(got.publicKeys, vectors.approval_keys.map((k) => k.public_key_hex));
    for (const s of vectors.signatures) assert.equal(s.seed_hex, FIRST.seed_hex, `${s.name}: signed with another seed`);
    assert.deepEqual(got.sigs, vectors.signatures.map((s) => s.signature_hex));
    // The signing key never leaves Web Crypto.
    assert.deepEqual(got.key, { extractable: false, usages: ["sign"], algorithm: "Ed25519", type: "private" });
    assert.equal(got.exported, "InvalidAccessError");
    await page.close();
  });

  it("refuses what is not an approval key or not text with a clear error", async () => {
    const page = await openConsole();
    const cases = [
      { call: "derive", args: [FIRST.secret, "", ""], error: "No user identity to derive an approval key for" },
      { call: "derive", args: [null, "", FIRST.user], error: "The secret must be text" },
      { call: "derive", args: [FIRST.secret, 7, FIRST.user], error: "The passphrase must be text" },
      { call: "sign", args: ["not a key", "c", "u", "a", ""], error: "Not an approval key" },
      { call: "sign", args: ["key", 42, "u", "a", ""], error: "The code must be text" },
      { call: "sign", args: ["key", "c", "u", undefined, ""], error: "The login server address must be text" },
      { call: "sign", args: ["hmac", "c", "u", "a", ""], error: "Not an approval key" },
    ];
    const got = await page.evaluate(async ({ cases, first }) => {
      const { key } = await window.orvApprovalKey.derive(first.secret, "", first.user);
      const hmac = await crypto.subtle.generateKey({ name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
      const out = [];
      for (const c of cases) {
        const args = c.args.map((a, i) => (c.call === "sign" && i === 0 ? { key, hmac }[a] ?? a : a));
        out.push(await window.orvApprovalKey[c.call](...args).then(() => "no error", (e) => e.message));
      }
      return out;
    }, { cases, first: FIRST });
    assert.deepEqual(got, cases.map((c) => c.error));
    await page.close();
  });
});

describe("enrolment in the console", () => {
  it("enrolls the key of the identity on show, again, and refuses another secret's key for it", async () => {
    const page = await openConsole();
    await page.fill("#secret", FIRST.secret);
    await page.click("#generate");
    await page.waitForSelector("#mnemonic-view:not([hidden])", { timeout: WAIT });
    // Only the identity view offers it.
    assert.equal(await isHidden(page, "#enroll"), true);
    await page.click("#identity-toggle");
    assert.equal(await text(page, "#identity-type"), "USERID #001");
    assert.ok((await page.locator("#identity-body .line").allTextContents()).includes(`🆔 User Identity:      ${FIRST.user}`));
    assert.equal(await text(page, "#enroll-toggle"), "Enroll approval key");
    assert.equal(await isHidden(page, "#enroll-form"), true);

    const cases = [
      { name: "too short", secret: "short", passphrase: "", shown: "⚠ Secret must be 8+ characters", sent: false },
      { name: "first enrolment", secret: FIRST.secret, passphrase: "", shown: ENROLLED_TEXT, sent: true },
      { name: "the same key again", secret: FIRST.secret, passphrase: "", shown: ENROLLED_TEXT, sent: true },
      { name: "another secret's identity", secret: OTHER.secret, passphrase: OTHER.passphrase, shown: MISMATCH_TEXT, sent: true },
    ];
    for (const c of cases) {
      if (await isHidden(page, "#enroll-form")) await page.click("#enroll-toggle");
      const before = requestsTo("/api/identity/approval-key").length;
      await page.fill("#enroll-secret", c.secret);
      await page.fill("#enroll-passphrase", c.passphrase);
      await page.press("#enroll-passphrase", "Enter");
      await waitText(page, "#enroll-status", c.shown);
      const sent = requestsTo("/api/identity/approval-key").slice(before);
      assert.equal(sent.length, c.sent ? 1 : 0, c.name);
      if (c.sent) {
        // The base proof of the secret typed, and its key for the identity on show.
        const proof = (c.secret === FIRST.secret && c.passphrase === FIRST.passphrase ? FIRST : OTHER).base_proof_hex;
        assert.deepEqual(JSON.parse(sent[0].body),
          { proof, index: 1, approval_key: nodePublicKey(c.secret, c.passphrase, FIRST.user), user: FIRST.user }, c.name);
        assert.deepEqual([await page.inputValue("#enroll-secret"), await page.inputValue("#enroll-passphrase")], ["", ""], c.name);
      }
      // A success closes the form; a refusal leaves it open for another try.
      assert.equal(await isHidden(page, "#enroll-form"), c.shown === ENROLLED_TEXT, c.name);
      assert.equal(await page.isDisabled("#enroll-submit"), false, c.name);
    }

    // Devices have no approval key: the action goes with a device index and comes back with a user's.
    await page.fill("#identity-index", "1000");
    await page.press("#identity-index", "Enter");
    await waitText(page, "#identity-type", "DEVICEID #0001000");
    assert.equal(await isHidden(page, "#enroll"), true);
    await page.fill("#identity-index", "1");
    await page.press("#identity-index", "Enter");
    await waitText(page, "#identity-type", "USERID #001");
    assert.equal(await isHidden(page, "#enroll"), false);
    assert.equal(await text(page, "#enroll-status"), "");

    // Left alone with a secret typed, the console wipes the enrol form with everything else.
    await page.click("#enroll-toggle");
    await page.fill("#enroll-secret", "typed and left alone");
    await page.clock.runFor(27000);
    await page.waitForSelector("#home-view:not([hidden])", { timeout: WAIT });
    assert.equal(await page.inputValue("#enroll-secret"), "");
    assert.equal(await isHidden(page, "#enroll-form"), true);
    assert.equal(await text(page, "#enroll-check"), "—");
    await page.close();
  });

  it("shows whether the identity on show has a key, and revokes it only after a confirmation", async () => {
    // Enrolled by the test above, or here when this test runs alone.
    assert.equal((await enrolFirst()).status, 200);
    const page = await openConsole();
    await page.fill("#secret", FIRST.secret);
    await page.click("#generate");
    await page.waitForSelector("#mnemonic-view:not([hidden])", { timeout: WAIT });
    await page.click("#identity-toggle");
    const enrolled = await keyStatus();
    assert.deepEqual([enrolled.enrolled, enrolled.approval_key], [true, FIRST.public_key_hex]);
    await waitText(page, "#key-state", `${KEY_LABEL}enrolled since ${enrolled.enrolled_at}`);
    assert.equal(await isHidden(page, "#revoke-toggle"), false);
    assert.equal(await isHidden(page, "#revoke-confirm"), true);

    // The first click only asks; Cancel, the safe choice, has the focus and sends nothing.
    const revokes = () => requestsTo("/api/identity/approval-key/revoke").map((r) => JSON.parse(r.body));
    const before = revokes().length;
    await page.click("#revoke-toggle");
    assert.equal(await isHidden(page, "#revoke-confirm"), false);
    assert.equal(await text(page, "#revoke-question"), REVOKE_QUESTION);
    assert.equal(await page.evaluate(() => document.activeElement.id), "revoke-cancel");
    await page.click("#revoke-cancel");
    assert.equal(await isHidden(page, "#revoke-confirm"), true);
    assert.equal(revokes().length, before);
    assert.equal((await keyStatus()).enrolled, true);

    // Confirmed: the key is gone, and the view says so.
    await page.click("#revoke-toggle");
    await page.click("#revoke-yes");
    await waitText(page, "#enroll-status", REVOKED_TEXT);
    assert.equal(await text(page, "#key-state"), `${KEY_LABEL}none`);
    assert.equal(await isHidden(page, "#revoke-toggle"), true);
    assert.equal(await isHidden(page, "#revoke-confirm"), true);
    assert.deepEqual(revokes().slice(before), [{ user: FIRST.user }]);
    assert.equal((await keyStatus()).enrolled, false);

    // Enrolled again from the console, the view follows; revoked elsewhere while the question is open,
    // the answer is told and the view follows again.
    await page.click("#enroll-toggle");
    await page.fill("#enroll-secret", FIRST.secret);
    await page.press("#enroll-secret", "Enter");
    await waitText(page, "#enroll-status", ENROLLED_TEXT);
    await waitText(page, "#key-state", `${KEY_LABEL}enrolled since ${(await keyStatus()).enrolled_at}`);
    await page.click("#revoke-toggle");
    assert.equal((await keyRoute("/api/identity/approval-key/revoke", { user: FIRST.user })).status, 200);
    await page.click("#revoke-yes");
    await waitText(page, "#enroll-status", "✕ No approval key enrolled for this identity");
    assert.equal(await text(page, "#key-state"), `${KEY_LABEL}none`);
    assert.equal(await isHidden(page, "#revoke-toggle"), true);

    // Each identity shows its own state, asked for as it is shown.
    assert.equal((await enrolFirst()).status, 200);
    await page.fill("#identity-index", "2");
    await page.press("#identity-index", "Enter");
    await waitText(page, "#identity-type", "USERID #002");
    await waitText(page, "#key-state", `${KEY_LABEL}none`);
    await page.fill("#identity-index", "1");
    await page.press("#identity-index", "Enter");
    await waitText(page, "#key-state", `${KEY_LABEL}enrolled since ${(await keyStatus()).enrolled_at}`);
    const asked = requestsTo("/api/identity/approval-key/status").map((r) => JSON.parse(r.body).user);
    assert.ok(asked.length >= 3 && asked.at(-1) === FIRST.user && asked.at(-2) !== FIRST.user, JSON.stringify(asked));
    await page.close();
  });
});

describe("the login-approval page", () => {
  it("asks an enrolled user again after a wrong secret and sends a verified signature with the right one", async () => {
    // Enrolled by the console test above, or here when this test runs alone.
    const enrolled = await fetch(`${service.base}/api/identity/approval-key?token=${service.token}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ proof: FIRST.base_proof_hex, index: 1, approval_key: FIRST.public_key_hex, user: FIRST.user }),
    });
    assert.equal(enrolled.status, 200, await enrolled.text());

    const auth = await startAuth(FIRST.user);
    const page = await openVerify(auth);
    // Who asks is shown before the form, above it on the screen.
    assert.equal(await text(page, "#requester .code-label"), "Login requested by");
    assert.equal(await text(page, "#auth-server"), login.addr);
    const order = await page.evaluate(() => {
      const server = document.getElementById("auth-server");
      const form = document.getElementById("approve-form");
      return {
        before: Boolean(server.compareDocumentPosition(form) & Node.DOCUMENT_POSITION_FOLLOWING),
        above: server.getBoundingClientRect().bottom <= form.getBoundingClientRect().top,
      };
    });
    assert.deepEqual(order, { before: true, above: true });

    await approve(page, "not the right secret", "");
    await waitText(page, "#status", NOT_VERIFIED_TEXT);
    assert.deepEqual((await authStatus(auth.code)).status, "pending");
    assert.equal(await isHidden(page, "#approve-form"), false);
    assert.equal(await page.isDisabled("#approve"), false);
    assert.deepEqual([await page.inputValue("#secret"), await page.inputValue("#passphrase")], ["", ""]);
    assert.deepEqual(login.callbacksFor(auth.code), []);

    await approve(page, FIRST.secret, FIRST.passphrase);
    await waitText(page, "#status", VERIFIED_TEXT);
    assert.equal(await isHidden(page, "#status-note"), true);
    assert.equal(await isHidden(page, "#approve-form"), true);
    const sent = requestsTo("/api/auth/approve").map((r) => JSON.parse(r.body)).filter((b) => b.code === auth.code);
    assert.equal(sent.length, 2);
    for (const body of sent) assert.match(body.signature, /^[0-9a-f]{128}$/);
    const signed = { code: auth.code, username: FIRST.user, serverAddr: login.addr, serverID: auth.serverID };
    assert.deepEqual(sent.map((b) => signatureValid(FIRST.public_key_hex, b.signature, signed)), [false, true]);
    assert.deepEqual(login.callbacksFor(auth.code).map((c) => c.verified), [true]);
    await page.close();
  });

  it("counts an enrolled user's tries down and, after the fifth wrong secret, says the login was cancelled", async () => {
    assert.equal((await enrolFirst()).status, 200);
    const auth = await startAuth(FIRST.user);
    const page = await openVerify(auth);
    assert.equal(await isHidden(page, "#tries-row"), false);
    assert.equal(await text(page, "#tries-row"), "Tries:5 left");
    for (const [i, secret] of WRONG_SECRETS.slice(0, 4).entries()) {
      const left = 4 - i;
      await approve(page, secret, "");
      await waitText(page, "#auth-tries", String(left));
      assert.equal(await text(page, "#status"), NOT_VERIFIED_TEXT);
      assert.equal(await text(page, "#status-note"), `⚠️ ${left} ${left === 1 ? "try" : "tries"} left: after that this login is cancelled.`);
      assert.equal(await isHidden(page, "#status-note"), false);
      assert.equal(await page.isDisabled("#approve"), false, `${left} left`);
    }
    // The count is the service's: a page opened now shows the same.
    const other = await openVerify(auth);
    assert.equal(await text(other, "#auth-tries"), "1");
    await other.close();

    await approve(page, WRONG_SECRETS[4], "");
    await waitText(page, "#status", CANCELLED_TEXT);
    assert.deepEqual(await page.evaluate(() => ["approve", "secret", "passphrase"].map((id) => document.getElementById(id).disabled)),
      [true, true, true]);
    assert.deepEqual([await text(page, "#auth-tries"), await text(page, "#auth-expires")], ["0", "Cancelled"]);
    assert.equal(await isHidden(page, "#status-note"), true);
    assert.equal((await authStatus(auth.code)).status, "expired");
    // Nothing more is sent, nobody was called back, and the countdown stays stopped.
    const sent = () => requestsTo("/api/auth/approve").filter((r) => JSON.parse(r.body).code === auth.code).length;
    assert.equal(sent(), 5);
    await page.locator("#approve").click({ force: true });
    await page.clock.runFor(10000);
    assert.equal(sent(), 5);
    assert.equal(await text(page, "#auth-expires"), "Cancelled");
    assert.equal(await text(page, "#status"), CANCELLED_TEXT);
    assert.deepEqual(login.callbacksFor(auth.code), []);
    await page.close();
  });

  it("approves a user without a key as before and says what that approval proves", async () => {
    const auth = await startAuth(NO_KEY_USER, "");
    const page = await openVerify(auth);
    // Only an enrolled user's tries are counted: no row for them here.
    assert.equal(await page.locator("#tries-row").count(), 0);
    await approve(page, "no-key-user-secret", "");
    await waitText(page, "#status", "✅ Authentication successful");
    assert.equal(await text(page, "#status-note"), NO_KEY_NOTE);
    assert.equal(await isHidden(page, "#status-note"), false);
    const sent = requestsTo("/api/auth/approve").map((r) => JSON.parse(r.body)).filter((b) => b.code === auth.code);
    assert.deepEqual(sent.map((b) => "signature" in b), [false]);
    assert.deepEqual(login.callbacksFor(auth.code).map((c) => c.verified), [false]);
    await page.close();
  });

  it("tells an enrolled user at once when the browser cannot sign with Ed25519, and sends nothing", async () => {
    const auth = await startAuth(FIRST.user);
    const page = await openVerify(auth, () => {
      const importKey = SubtleCrypto.prototype.importKey;
      SubtleCrypto.prototype.importKey = function (format, data, algorithm, ...rest) {
        const name = typeof algorithm === "string" ? algorithm : algorithm && algorithm.name;
        if (name === "Ed25519") return Promise.reject(new DOMException("Unrecognized name.", "NotSupportedError"));
        return importKey.call(this, format, data, algorithm, ...rest);
      };
    });
    await waitText(page, "#status",
      "❌ This browser cannot approve an identity with an approval key (it lacks Ed25519 signing). Open this link in an up-to-date browser.");
    assert.deepEqual(await page.evaluate(() => ["approve", "secret", "passphrase"].map((id) => document.getElementById(id).disabled)),
      [true, true, true]);
    const before = requestsTo("/api/auth/approve").length;
    await page.press("#secret", "Enter");
    await page.locator("#approve").click({ force: true });
    assert.equal(requestsTo("/api/auth/approve").length, before);
    assert.equal((await authStatus(auth.code)).status, "pending");
    await page.close();
  });
});

describe("privacy", () => {
  it("sent no typed secret or passphrase and used only the approval routes, and the pages logged no error", async () => {
    const typed = [FIRST.secret, OTHER.passphrase, "not the right secret", "no-key-user-secret", "typed and left alone", ...WRONG_SECRETS];
    for (const r of browser.requests) {
      for (const t of typed) assert.ok(!r.url.includes(t) && !r.body.includes(t), `${r.method} ${r.url} carries ${JSON.stringify(t)}`);
    }
    const routes = new Set(browser.requests.filter((r) => r.url.includes("/api/")).map((r) => new URL(r.url).pathname));
    assert.deepEqual([...routes].sort(), ["/api/auth/approve", "/api/generate-with-proof", "/api/get-base-mnemonic-with-proof",
      "/api/identity/approval-key", "/api/identity/approval-key/revoke", "/api/identity/approval-key/status",
      "/api/identity/from-mnemonic"]);
    // The refusals this file provoked are the only errors.
    const unexpected = browser.problems.filter((p) => !/Failed to load resource: the server responded with a status of (400|401|404)/.test(p));
    assert.deepEqual(unexpected, []);
  });
});
