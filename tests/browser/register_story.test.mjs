// A server's whole set-up with real parts: the service, a stand-alone server program (setup_client.py)
// that asks for a setup code and long-polls, and an operator who opens the registration address in
// Debian's chromium and types the master secret. The keys the server receives are checked against
// the independent Python reference (tools/gen_vectors.py) for the proof computed here with Node's own
// PBKDF2, and the Dilithium public key is recomputed from the private key the bootstrap returns. Then
// the capabilities: the registration token works for its own setup code only, the bootstrap token is
// handed out once, and all of it survives a restart of the service in the same working directory.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";

import {
  HERE, SOURCE_DIR, binaryPath, freePort, launchBrowser, loadJSON, proofPassword, screenshotDir, startService, waitFor,
} from "./harness.mjs";

const SECRET = "Grüße aus dem Serverraum";
const PASSPHRASE = "pässwort 🔑";
const DEVICE_ID = 1000;
const CLIENT_ADDRESS = "10.20.30.40:8443";
const HEX64 = /^[0-9a-f]{64}$/;
const RFC3339_SECONDS = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/;
const DAY = 86400;

let service;
let browser;
// What the story leaves for the restart: the server ID, its bootstrap token and the bootstrap reply.
let story;

before(async () => {
  service = await startService();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (story?.restarted) await story.restarted.stop();
  if (service) await service.stop();
});

// ---- Dilithium5 (round 3): the public key a packed private key stands for ------------------------------------
// The private key is rho (32) | K (32) | tr (32) | s1 (7 x 96) | s2 (8 x 96) | t0 (8 x 416), coefficients of
// s1 and s2 as 3-bit values 2 - c. The public key is rho | t1 packed in 10-bit values, where t1 is the high
// part (Power2Round, d = 13) of t = A s1 + s2 and A is sampled from rho in the NTT domain. Only for a key
// pair made by key generation is tr also SHAKE256(public key); the service takes its private key as
// derived bytes, so its tr is arbitrary and the public key has to be computed.

const Q = 8380417;
const N = 256;
const DIL_K = 8;
const DIL_L = 7;

function powMod(base, exponent) {
  let result = 1n;
  let b = BigInt(base) % BigInt(Q);
  for (let e = BigInt(exponent); e > 0n; e >>= 1n) {
    if (e & 1n) result = (result * b) % BigInt(Q);
    b = (b * b) % BigInt(Q);
  }
  return Number(result);
}

const bitReverse8 = (i) => [...Array(8).keys()].reduce((r, b) => r | (((i >> b) & 1) << (7 - b)), 0);
// Entry k of the NTT of w is w evaluated at zeta^(2 brv8(k) + 1), zeta = 1753 (a primitive 512th root of
// unity). POWERS[k][m] = (that point)^m; every product of two values below Q is exact in a double.
const POWERS = [...Array(N).keys()].map((k) => {
  const point = powMod(1753, 2 * bitReverse8(k) + 1);
  const row = new Array(N);
  for (let m = 0, x = 1; m < N; m++, x = (x * point) % Q) row[m] = x;
  return row;
});
const INVERSE_N = powMod(N, Q - 2);

function ntt(poly) {
  return POWERS.map((row) => {
    let sum = 0;
    for (let m = 0; m < N; m++) sum = (sum + poly[m] * row[m]) % Q;
    return sum;
  });
}

function inverseNtt(values) {
  const out = new Array(N).fill(0);
  for (let k = 0; k < N; k++) {
    const row = POWERS[k];
    // point^-m = point^(512 - m) = -point^(256 - m)
    for (let m = 0; m < N; m++) {
      const inverse = m === 0 ? 1 : (row[N - m] * (Q - 1)) % Q;
      out[m] = (out[m] + values[k] * inverse) % Q;
    }
  }
  return out.map((x) => (x * INVERSE_N) % Q);
}

function unpackBits(bytes, bits, count) {
  const out = [];
  let acc = 0n;
  let have = 0;
  let pos = 0;
  for (let i = 0; i < count; i++) {
    while (have < bits) {
      acc |= BigInt(bytes[pos++]) << BigInt(have);
      have += 8;
    }
    out.push(Number(acc & ((1n << BigInt(bits)) - 1n)));
    acc >>= BigInt(bits);
    have -= bits;
  }
  return out;
}

function packBits(values, bits) {
  const out = [];
  let acc = 0;
  let have = 0;
  for (const v of values) {
    acc |= v << have;
    have += bits;
    while (have >= 8) {
      out.push(acc & 255);
      acc >>>= 8;
      have -= 8;
    }
  }
  return Buffer.from(out);
}

// Entry (i, j) of A: SHAKE128(rho | j | i), 3-byte little-endian candidates masked to 23 bits, kept below Q.
function matrixEntry(rho, i, j) {
  const stream = crypto.createHash("shake128", { outputLength: 168 * 8 }).update(Buffer.concat([rho, Buffer.from([j, i])])).digest();
  const out = [];
  for (let p = 0; out.length < N; p += 3) {
    const t = (stream[p] | (stream[p + 1] << 8) | (stream[p + 2] << 16)) & 0x7fffff;
    if (t < Q) out.push(t);
  }
  return out;
}

function dilithiumPublicFromPrivate(sk) {
  assert.equal(sk.length, 4864);
  const rho = sk.subarray(0, 32);
  const small = (offset, count) => [...Array(count).keys()].map((p) =>
    unpackBits(sk.subarray(offset + 96 * p, offset + 96 * (p + 1)), 3, N).map((r) => (2 - r + Q) % Q));
  const s1 = small(96, DIL_L).map(ntt);
  const s2 = small(96 + 96 * DIL_L, DIL_K);
  const t1 = [];
  for (let i = 0; i < DIL_K; i++) {
    const acc = new Array(N).fill(0);
    for (let j = 0; j < DIL_L; j++) {
      const a = matrixEntry(rho, i, j);
      for (let k = 0; k < N; k++) acc[k] = (acc[k] + a[k] * s1[j][k]) % Q;
    }
    const t = inverseNtt(acc).map((x, m) => (x + s2[i][m]) % Q);
    t1.push(...t.map((x) => (x + (1 << 12) - 1) >> 13));
  }
  return Buffer.concat([rho, packBits(t1, 10)]);
}

// ---- Helpers --------------------------------------------------------------------------------------------------

const b64 = (text) => Buffer.from(text, "base64");
const sha3 = (bytes) => crypto.createHash("sha3-256").update(bytes).digest("hex");
const nowSeconds = () => Date.now() / 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The registration page's proof, written again: PBKDF2-HMAC-SHA256 with 600000 iterations and 64 bytes
// over the secret followed by the passphrase; the salt binds type, identifier, setup code and device ID.
function registrationProof(secret, passphrase, code, deviceId, identifier = "pending") {
  const password = proofPassword(secret, passphrase);
  const salt = `ORVREG-SERVER:${identifier}:${code}:${String(deviceId).padStart(7, "0")}:v1`;
  return crypto.pbkdf2Sync(password, Buffer.from(salt, "utf8"), 600000, 64, "sha256").subarray(0, 32).toString("hex");
}

// tools/gen_vectors.py's server derivation for a proof and device ID.
async function referenceServerKeys(proofHex, deviceId) {
  const script = [
    "import json, sys",
    "sys.path.insert(0, sys.argv[1])",
    "import gen_vectors",
    "print(json.dumps(gen_vectors.server_keys(bytes.fromhex(sys.argv[2]), int(sys.argv[3]))))",
  ].join("\n");
  const { stdout } = await promisify(execFile)("/usr/bin/python3",
    ["-c", script, path.join(SOURCE_DIR, "tools"), proofHex, String(deviceId)], { timeout: 60000 });
  return JSON.parse(stdout);
}

async function call(svc, method, route, { body, token, headers = {} } = {}) {
  const url = new URL(route, svc.base);
  if (token) url.searchParams.set("token", token);
  const res = await fetch(url, {
    method,
    headers: body === undefined ? headers : { "Content-Type": "application/json", ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = text;
  }
  return { status: res.status, body: json };
}

// How the logs name a code or token.
const bearerTag = (value) => `sha256:${crypto.createHash("sha256").update(value).digest("hex").slice(0, 12)}`;

const tokenRead = (svc, serverId, options = {}) =>
  call(svc, "GET", `/api/server/token?server_id=${serverId}`, options);
const bootstrap = (svc, serverId, token) =>
  call(svc, "POST", "/api/server/bootstrap", { body: { server_id: serverId, bootstrap_token: token } });
const heartbeat = (svc, serverId) => call(svc, "POST", "/api/server/heartbeat", { body: { server_id: serverId } });

async function listedRegistration(svc, serverId) {
  const res = await call(svc, "GET", "/api/server/list", { token: svc.token });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  assert.ok(Array.isArray(res.body), `list answered ${JSON.stringify(res.body)}`);
  return res.body.find((r) => r.server_id === serverId);
}


// setup_client.py as its own process; its JSON lines are read as they come.
function startClient(base) {
  const proc = spawn("/usr/bin/python3", [path.join(HERE, "setup_client.py"), base, "--address", CLIENT_ADDRESS],
    { stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  let pending = "";
  let stderr = "";
  proc.stdout.setEncoding("utf8").on("data", (d) => {
    pending += d;
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      lines.push(JSON.parse(pending.slice(0, nl)));
      pending = pending.slice(nl + 1);
    }
  });
  proc.stderr.setEncoding("utf8").on("data", (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.once("exit", (code) => resolve(code)));
  return {
    proc, lines, exited,
    // The next line of the given step, skipping the poll's pending answers.
    async next(step, timeout = 90000) {
      const line = await waitFor(`the client's ${step} line (stderr: ${stderr})`, () => {
        const found = lines.find((l) => !l.taken && !(l.step === "poll" && l.reply?.status === "pending"));
        return found;
      }, timeout);
      line.taken = true;
      assert.equal(line.step, step, `expected ${step}, got ${JSON.stringify(line)}; client stderr: ${stderr}`);
      return line;
    },
    stderr: () => stderr,
  };
}

// The service started again in an existing working directory (the harness always makes a new one).
async function startServiceIn(cwd) {
  const port = await freePort();
  const proc = spawn(binaryPath(), ["--web", "internal", "--listen", `127.0.0.1:${port}`], {
    cwd, stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  proc.stderr.setEncoding("utf8").on("data", (d) => { stderr += d; });
  proc.stdout.resume();
  const base = `http://127.0.0.1:${port}`;
  const token = await waitFor("the restarted service", async () => {
    if (proc.exitCode !== null) throw new Error(`web service exited with ${proc.exitCode}:\n${stderr}`);
    const match = /🔐 Access token: ([0-9a-f]{64})\n/.exec(stderr);
    if (!match) return null;
    try {
      return (await fetch(`${base}/health`)).status === 200 ? match[1] : null;
    } catch {
      return null;
    }
  }, 20000);
  return {
    base, token, cwd, proc,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode === null) {
        const exited = new Promise((resolve) => proc.once("exit", resolve));
        proc.kill("SIGTERM");
        await exited;
      }
    },
  };
}

async function stopProcess(proc) {
  if (proc.exitCode !== null) return;
  const exited = new Promise((resolve) => proc.once("exit", resolve));
  proc.kill("SIGTERM");
  await exited;
}

const serverBody = (code, proof = crypto.randomBytes(32).toString("hex")) =>
  ({ code, type: "server", proof, device_id: 1234567, server_id: "pending" });

async function setupCode(svc) {
  const res = await call(svc, "POST", "/api/server/setup", { body: { server_id: "", address: "" } });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return { code: res.body.code, registrationToken: new URL(res.body.register_url).searchParams.get("token") };
}

// ---- Tests ----------------------------------------------------------------------------------------------------

describe("the Dilithium check itself", () => {
  it("computes the fixture public keys, also for a private key whose tr is not the public key's hash", () => {
    const pairs = loadJSON("tests/data/dilithium5-keys.json").keypairs;
    assert.equal(pairs.length, 3);
    const trIsHash = [];
    for (const { sk_hex: skHex, pk_hex: pkHex } of pairs) {
      const sk = Buffer.from(skHex, "hex");
      assert.equal(dilithiumPublicFromPrivate(sk).toString("hex"), pkHex);
      const shake = crypto.createHash("shake256", { outputLength: 32 }).update(Buffer.from(pkHex, "hex")).digest();
      trIsHash.push(shake.equals(sk.subarray(64, 96)));
    }
    // Generated pairs carry tr = SHAKE256(pk); the arbitrary private key does not, as the service's won't.
    assert.deepEqual(trIsHash, [true, true, false]);
  });
});

describe("a server set up through the registration page", () => {
  it("receives the keys derived from the operator's secret: setup, page, poll, token, bootstrap, heartbeat", async () => {
    const client = startClient(service.base);
    try {
      // Setup: a pending code and the address for the operator, with a token for this code only.
      const setup = await client.next("setup");
      assert.equal(setup.status, 200);
      const { code, register_url: registerUrl } = setup.reply;
      assert.equal(setup.reply.success, true);
      assert.match(code, HEX64);
      assert.equal(setup.reply.expires_in, DAY);
      const url = new URL(registerUrl);
      // The address starts with the service's configured base: with --listen on another port and no
      // address learned from a request yet, that is the default port. The operator reaches this
      // service on its own port.
      assert.ok([service.base, "http://127.0.0.1:9990"].includes(url.origin), url.origin);
      const pageUrl = `${service.base}${url.pathname}${url.search}`;
      assert.equal(url.pathname, "/register-identity");
      const registrationToken = url.searchParams.get("token");
      assert.deepEqual(
        [url.searchParams.get("code"), url.searchParams.get("type"), url.searchParams.get("id")], [code, "server", "pending"]);
      assert.ok(registrationToken && registrationToken.length >= 32, `registration token ${registrationToken}`);
      assert.ok(registerUrl.endsWith(`&token=${registrationToken}`));
      assert.ok(!registerUrl.includes(service.token), "the registration address carries the access token");
      assert.notEqual(registrationToken, service.token);
      // The audit line shows the address without its token.
      const audit = service.stderr().split("\n").filter((l) => l.includes("] SERVER_SETUP_INIT: "));
      assert.equal(audit.length, 1, service.stderr());
      // Codes and tokens never reach a log: a short tag of the code stands in for it.
      assert.ok(audit[0].includes(`Server setup initiated code=${bearerTag(code)} - client=127.0.0.1`), audit[0]);
      assert.ok(!service.stderr().includes(code), "the setup code reached the log");
      assert.ok(!service.stderr().includes(registrationToken), "the registration token reached the log");

      // The operator registers while the server's poll waits.
      await waitFor("the client's poll", () => service.stderr().includes(`Poll handler waiting for result on code: ${bearerTag(code)}`));
      const page = await browser.context.newPage();
      const opened = await page.goto(pageUrl);
      assert.equal(opened.status(), 200);
      assert.equal(await page.inputValue("#identityIndex"), String(DEVICE_ID));
      await page.fill("#secret", SECRET);
      await page.fill("#passphrase", PASSPHRASE);
      const registeredAt = nowSeconds();
      await page.click("#submitBtn");
      await page.waitForFunction(() => /\b(success|error)\b/.test(document.getElementById("status")?.className || ""),
        null, { timeout: 60000 });

      const proof = registrationProof(SECRET, PASSPHRASE, code, DEVICE_ID);
      const ref = await referenceServerKeys(proof, DEVICE_ID);
      assert.equal(await page.locator("#status").textContent(),
        `✅ Server registered! Device Fingerprint: ${ref.fingerprint} (Device ID: 0001000)`);
      // The address named the server "pending"; once registered the page shows the ID the service derived,
      // and names each fingerprint.
      assert.deepEqual(await page.locator("#identifier").evaluate((v) => [v.previousElementSibling.textContent, v.textContent]),
        ["Server ID:", ref.server_id]);
      assert.deepEqual(await page.locator("#result .info-label").allTextContents(),
        ["Device Fingerprint:", "Registration Fingerprint (this browser):", "Formatted ID:"]);
      assert.equal(await page.locator("#resultServiceFingerprint").textContent(), ref.fingerprint);
      await page.screenshot({ path: path.join(screenshotDir(), "register-story-done.png"), fullPage: true });

      // Exactly one registration request: the proof computed here, the code, and the registration token.
      const sent = browser.requests.filter((r) => new URL(r.url).pathname === "/api/identity/register");
      assert.equal(sent.length, 1);
      assert.equal(new URL(sent[0].url).searchParams.get("token"), registrationToken);
      const body = JSON.parse(sent[0].body);
      assert.deepEqual([body.code, body.proof, body.type, body.device_id, body.server_id], [code, proof, "server", DEVICE_ID, "pending"]);
      assert.ok(!browser.requests.some((r) => r.url.includes(service.token) || r.body.includes(service.token)),
        "a page request carried the access token");
      assert.ok(!browser.requests.some((r) => r.body.includes(SECRET) || r.url.includes(encodeURIComponent(SECRET))));
      await page.close();

      // The poll returns the public part only.
      const result = (await client.next("result")).reply;
      assert.equal(result.success, true);
      assert.deepEqual([result.server_id, result.fingerprint, result.device_name], [ref.server_id, ref.fingerprint, ref.device_name]);
      assert.equal(b64(result.ed25519_public).toString("hex"), ref.ed25519_public_hex);
      assert.deepEqual([result.dilithium_private, result.ed25519_private, result.pepper, result.master_mnemonic], [null, null, null, ""]);
      assert.ok(!("error" in result));
      const dilithiumPublic = b64(result.dilithium_public);
      assert.equal(dilithiumPublic.length, 2592);

      // The token: the first read hands it out.
      const token = await client.next("token");
      assert.equal(token.status, 200);
      assert.equal(token.reply.server_id, ref.server_id);
      assert.match(token.reply.bootstrap_token, HEX64);
      assert.match(token.reply.expires_at, RFC3339_SECONDS);
      assert.ok(Math.abs(Date.parse(token.reply.expires_at) / 1000 - (registeredAt + 365 * DAY)) < 120, token.reply.expires_at);

      // The bootstrap: private keys, pepper and master mnemonic as the reference derives them.
      const boot = await client.next("bootstrap");
      assert.equal(boot.status, 200, JSON.stringify(boot.reply));
      const b = boot.reply;
      assert.equal(b.success, true);
      assert.deepEqual([b.fingerprint, b.device_name], [ref.fingerprint, ref.device_name]);
      const dilithiumPrivate = b64(b.dilithium_private);
      assert.equal(dilithiumPrivate.length, 4864);
      assert.equal(sha3(dilithiumPrivate), ref.dilithium_private_sha3_256);
      assert.equal(dilithiumPrivate.subarray(0, 96).toString("hex"), ref.dilithium_private_prefix_hex);
      assert.ok(b64(b.dilithium_public).equals(dilithiumPublic));
      assert.ok(dilithiumPublic.subarray(0, 32).equals(dilithiumPrivate.subarray(0, 32)), "rho differs");
      assert.ok(dilithiumPublicFromPrivate(dilithiumPrivate).equals(dilithiumPublic),
        "the Dilithium public key is not the one of the private key");
      assert.equal(b64(b.ed25519_public).toString("hex"), ref.ed25519_public_hex);
      assert.equal(b64(b.ed25519_private).toString("hex"), ref.ed25519_private_hex);
      assert.equal(b64(b.pepper).toString("hex"), ref.pepper_hex);
      assert.equal(b.master_mnemonic, ref.master_mnemonic);
      assert.deepEqual([b.users, b.word_counts, b.user_knock_words], [{}, {}, {}]);
      assert.ok(b.created_at >= Math.floor(registeredAt) - 2 && b.created_at <= nowSeconds() + 1, `created_at ${b.created_at}`);
      assert.ok(Math.abs(b.expires_at - (nowSeconds() + DAY)) < 30, `expires_at ${b.expires_at}`);

      const beat = await client.next("heartbeat");
      assert.equal(beat.status, 200);
      assert.equal(beat.reply.status, "ok");
      assert.match(beat.reply.expires_at, RFC3339_SECONDS);
      assert.ok(Math.abs(Date.parse(beat.reply.expires_at) / 1000 - (nowSeconds() + DAY)) < 30, beat.reply.expires_at);
      assert.equal(await client.exited, 0, client.stderr());

      story = { serverId: ref.server_id, bootstrapToken: token.reply.bootstrap_token, boot: b, code, registrationToken };
    } finally {
      if (client.proc.exitCode === null) client.proc.kill("SIGTERM");
    }
  });

  it("moves the registration's expiry with each heartbeat", async () => {
    assert.ok(story, "the story did not finish");
    const before = await listedRegistration(service, story.serverId);
    assert.ok(before, "the registration is not listed");
    await sleep(1500);
    const beat = await heartbeat(service, story.serverId);
    assert.equal(beat.status, 200);
    assert.ok(Date.parse(beat.body.expires_at) > Date.parse(before.expires_at),
      `${beat.body.expires_at} is not after ${before.expires_at}`);
    const after = await listedRegistration(service, story.serverId);
    assert.ok(Date.parse(after.last_seen) > Date.parse(before.last_seen));
    assert.ok(Math.abs(Date.parse(after.expires_at) - Date.parse(after.last_seen) - DAY * 1000) < 1000);
    assert.equal(Math.floor(Date.parse(after.expires_at) / 1000), Date.parse(beat.body.expires_at) / 1000);
  });

  it("hands the bootstrap token out once and keeps the registration token to its own code", async () => {
    assert.ok(story, "the story did not finish");
    const { serverId, bootstrapToken } = story;
    // The client read the token: later reads without the access token are refused, with it they work.
    assert.deepEqual(await tokenRead(service, serverId), { status: 410, body: { error: "Bootstrap token already issued" } });
    for (const how of [{ token: service.token }, { headers: { "X-Access-Token": service.token } }]) {
      const res = await tokenRead(service, serverId, how);
      assert.equal(res.status, 200, JSON.stringify(how));
      assert.equal(res.body.bootstrap_token, bootstrapToken);
    }
    assert.equal((await tokenRead(service, serverId)).status, 410, "a read with the access token released the claim");
    // Nobody without the access token replaces a claimed token.
    const replaced = await call(service, "POST", "/api/server/store-token",
      { body: { server_id: serverId, bootstrap_token: "f".repeat(64) } });
    assert.deepEqual(replaced, { status: 403, body: { error: "Token already issued" } });
    assert.equal((await bootstrap(service, serverId, bootstrapToken)).status, 200);

    // The registration token of the used code is spent; another code's token never fits this one.
    const a = await setupCode(service);
    const b = await setupCode(service);
    const proofCheck = { status: 400, body: { error: "Invalid proof format - must be 32 bytes hex encoded" } };
    const cases = [
      { label: "the code that was used", token: story.registrationToken, route: "/api/identity/register", body: serverBody(story.code), want: 401 },
      { label: "another pending code", token: a.registrationToken, route: "/api/identity/register", body: serverBody(b.code), want: 401 },
      { label: "the other way round", token: b.registrationToken, route: "/api/identity/register", body: serverBody(a.code), want: 401 },
      { label: "no code", token: a.registrationToken, route: "/api/identity/register", body: serverBody(""), want: 401 },
      { label: "a code never issued", token: a.registrationToken, route: "/api/identity/register", body: serverBody("0".repeat(64)), want: 401 },
      { label: "the server list", token: a.registrationToken, route: "/api/server/list", body: {}, want: 401 },
      { label: "a generation route", token: a.registrationToken, route: "/api/generate-with-proof",
        body: { proof: "ab".repeat(32), mode: 0, wordCount: 9 }, want: 401 },
      // Its own pending code passes the guard and reaches the registration's own checks.
      { label: "its own code", token: a.registrationToken, route: "/api/identity/register",
        body: { ...serverBody(a.code), proof: "zz" }, want: proofCheck },
    ];
    for (const c of cases) {
      const res = await call(service, "POST", c.route, { body: c.body, token: c.token });
      if (c.want === 401) assert.deepEqual(res, { status: 401, body: { error: "Unauthorized" } }, c.label);
      else assert.deepEqual(res, c.want, c.label);
    }
    // None of the refused attempts registered anything.
    const listed = await call(service, "GET", "/api/server/list", { token: service.token });
    assert.deepEqual(listed.body.map((r) => r.server_id), [serverId]);
  });

  it("keeps the registration and the claimed token across a restart in the same working directory", async () => {
    assert.ok(story, "the story did not finish");
    const { serverId, bootstrapToken, boot } = story;
    const tokenFile = path.join(service.cwd, "data", "orv42", "tokens.json");
    assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
    const stored = JSON.parse(fs.readFileSync(tokenFile, "utf8"));
    assert.equal(stored.servers[serverId].bootstrap_token, bootstrapToken);
    assert.equal(stored.bootstrap_tokens[serverId].Token, bootstrapToken);

    await stopProcess(service.proc);
    const restarted = await startServiceIn(service.cwd);
    story.restarted = restarted;
    assert.match(restarted.stderr(), /✅ Loaded 1 servers and 1 tokens from disk\n/);

    // Every loaded token counts as claimed.
    assert.deepEqual(await tokenRead(restarted, serverId), { status: 410, body: { error: "Bootstrap token already issued" } });
    const again = await bootstrap(restarted, serverId, bootstrapToken);
    assert.equal(again.status, 200, JSON.stringify(again.body));
    for (const key of ["fingerprint", "device_name", "dilithium_public", "dilithium_private", "ed25519_public",
      "ed25519_private", "pepper", "master_mnemonic", "created_at"]) {
      assert.deepEqual(again.body[key], boot[key], key);
    }
    const beat = await heartbeat(restarted, serverId);
    assert.equal(beat.status, 200);
    assert.equal(beat.body.status, "ok");
    const listed = await listedRegistration(restarted, serverId);
    assert.ok(listed, "the restarted service does not list the registration");
    assert.deepEqual([listed.fingerprint, listed.bootstrap_token, listed.dilithium_private],
      [boot.fingerprint, bootstrapToken, boot.dilithium_private]);
    assert.deepEqual(await call(restarted, "POST", "/api/server/store-token",
      { body: { server_id: serverId, bootstrap_token: "e".repeat(64) } }), { status: 403, body: { error: "Token already issued" } });

    // The operator may still replace it; the old token stops working and the new one is the server's.
    const replacement = crypto.randomBytes(32).toString("hex");
    const replaced = await call(restarted, "POST", "/api/server/store-token",
      { body: { server_id: serverId, bootstrap_token: replacement }, headers: { "X-Access-Token": restarted.token } });
    assert.deepEqual(replaced, { status: 200, body: { success: true } });
    assert.deepEqual(await bootstrap(restarted, serverId, bootstrapToken), { status: 401, body: { error: "Invalid token" } });
    assert.equal((await bootstrap(restarted, serverId, replacement)).status, 200);
  });
});
