// Shared pieces of the browser tests: the real binary's web service on a loopback port, Debian's
// chromium driven by playwright-core, a record of every request the pages make, and independent
// re-computations of what the page derives locally.
import { spawn, execFile } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(HERE, "..", "..");

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (e) {
  throw new Error("playwright-core is not installed in tests/browser: run `make deps` (npm ci there) first");
}

export const CHROMIUM = "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

export function binaryPath() {
  const binary = process.env.ORV42_BINARY || path.join(SOURCE_DIR, "build", "orv42");
  if (!fs.existsSync(binary)) throw new Error(`no binary at ${binary} (set ORV42_BINARY)`);
  return binary;
}

export function screenshotDir() {
  const dir = process.env.ORV42_SCREENSHOTS || path.join(SOURCE_DIR, "build", "screenshots");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Whether a server could listen on 127.0.0.1:port now (0: the kernel's choice); the port, or null.
function tryListen(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.unref();
    server.on("error", () => resolve(null));
    server.listen(port, "127.0.0.1", () => {
      const bound = server.address().port;
      server.close(() => resolve(bound));
    });
  });
}

// The ports the kernel hands to outgoing connections.
function ephemeralPorts() {
  try {
    const [low, high] = fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "ascii").trim().split(/\s+/).map(Number);
    if (low > 0 && high >= low) return { low, high };
  } catch {
    // not Linux's /proc: the kernel's usual range
  }
  return { low: 32768, high: 60999 };
}

// A loopback port nothing listens on, for a server the test starts next. It lies outside the ephemeral
// range: between this check and the server's bind, an outgoing connection of a test running beside this
// one could otherwise be given the same port, and the bind fails.
export async function freePort() {
  const { low, high } = ephemeralPorts();
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 10000 + Math.floor(Math.random() * (65536 - 10000));
    if (port >= low && port <= high) continue;
    const bound = await tryListen(port);
    if (bound !== null) return bound;
  }
  const bound = await tryListen(0); // no free port outside the range: the kernel's choice
  if (bound === null) throw new Error("no free loopback port");
  return bound;
}

const TOKEN_RE = /🔐 Access token: ([0-9a-f]{64})\n/;

// With ORV42_DEV_PAGES=1 every service runs in development mode: it serves the pages of this source tree
// instead of the copies compiled into the binary, so page edits can be tried without a rebuild.
export const DEV_PAGES = process.env.ORV42_DEV_PAGES === "1";

// `orv42 --web internal --listen 127.0.0.1:<port>` in a scratch working directory (its audit log goes
// there); resolves once the token line was printed and /health answers. `port` starts it on a given
// port (a restart where the pages already are, with a new token); `dev` adds `--dev`, which reads the
// pages from cmd/orv42/frontend/ under the working directory: there the scratch directory gets a link
// to the source tree's page directory. `host` is the address it listens on, `args` more options
// (`--tls-cert`/`--tls-key` make the base https://), and `probe(url)` asks /health (resolving an object
// with a `status`; default fetch).
export async function startService({ port: wantedPort, dev = DEV_PAGES, host = "127.0.0.1", args: more = [],
                                     probe = (url) => fetch(url) } = {}) {
  const port = wantedPort || await freePort();
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), "orv42-browser-"));
  if (dev) {
    fs.mkdirSync(path.join(cwd, "cmd", "orv42"), { recursive: true });
    fs.symlinkSync(path.join(SOURCE_DIR, "cmd", "orv42", "frontend"), path.join(cwd, "cmd", "orv42", "frontend"));
  }
  const args = ["--web", "internal", "--listen", `${host}:${port}`].concat(dev ? ["--dev"] : [], more);
  const proc = spawn(binaryPath(), args, {
    cwd, stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  let stdout = "";
  proc.stderr.setEncoding("utf8").on("data", (d) => { stderr += d; });
  proc.stdout.setEncoding("utf8").on("data", (d) => { stdout += d; });
  const base = `${more.includes("--tls-cert") ? "https" : "http"}://${host}:${port}`;
  const deadline = Date.now() + 20000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`web service exited with ${proc.exitCode}:\n${stderr}`);
    const match = TOKEN_RE.exec(stderr);
    if (match) {
      try {
        const res = await probe(`${base}/health`);
        if (res.status === 200) {
          return {
            port, base, token: match[1], cwd, proc,
            stderr: () => stderr,
            stdout: () => stdout,
            async stop() {
              if (proc.exitCode === null) {
                const exited = new Promise((resolve) => proc.once("exit", resolve));
                proc.kill("SIGTERM");
                await exited;
              }
              fs.rmSync(cwd, { recursive: true, force: true });
            },
          };
        }
      } catch (e) {
        // Not listening yet.
      }
    }
    if (Date.now() > deadline) throw new Error("web service did not come up:\n" + stderr);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One generation route called directly, with the token in the query as the page sends it.
// Installs the page clock on a browser context, standing still an hour after now: page timers then move
// only when a test moves the clock (the jump happens before any page has a timer).
export async function pausePageClock(context) {
  const start = Date.now();
  await context.clock.install({ time: start });
  await context.clock.pauseAt(start + 3600 * 1000);
}

export async function api(service, route, body) {
  const res = await fetch(`${service.base}${route}?token=${service.token}`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

// Resolves once every audit line of the requests answered so far is written. Refusals and "API" lines
// follow their answers by a moment, in the order they were logged: the operator asks for the page once
// more (its line goes after theirs) and this polls standard error until that line is there, failing
// after `timeout` ms with the end of what was read. A check that something was not logged reads
// the output after this.
export async function auditSettled(service, timeout = 15000) {
  const line = "] API: GET / from 127.0.0.1 - Status: 200\n";
  const count = () => service.stderr().split(line).length - 1;
  const before = count();
  const res = await fetch(`${service.base}/`, { headers: { "X-Access-Token": service.token } });
  await res.text();
  if (res.status !== 200) throw new Error(`the page asked for by the operator answered ${res.status}`);
  await waitFor(() => `the audit line of the page asked for last (${line.trim()})\n` +
                      `--- the last 3000 characters of standard error ---\n${service.stderr().slice(-3000)}`,
                () => count() > before, timeout);
}

// Polls `predicate` every 50 ms until it gives a true value, which is returned; after `timeout` ms fails
// naming `what` (a text, or a function giving one at that moment).
export async function waitFor(what, predicate, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${typeof what === "function" ? what() : what}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Chromium with a fresh profile directory; every request of every page is recorded.
export async function launchBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "orv42-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: options.viewport || { width: 1280, height: 900 },
  });
  const requests = [];
  const problems = [];
  context.on("request", (req) => {
    requests.push({ url: req.url(), method: req.method(), body: req.postData() || "" });
  });
  const watch = (page) => {
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(`console error: ${m.text()} (${m.location().url})`);
    });
    page.on("websocket", (ws) => requests.push({ url: ws.url(), method: "WEBSOCKET", body: "" }));
  };
  context.pages().forEach(watch);
  context.on("page", watch);
  return {
    context, requests, problems,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The purpose proof, computed here with Node's own PBKDF2.
export function nodeProof(secret, passphrase, purpose) {
  const password = proofPassword(secret, passphrase);
  return crypto.pbkdf2Sync(password, `orv42-${purpose}-v2`, 600000, 32, "sha256").toString("hex");
}

export const ALLOWED_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?";

// The batch password, written again from its definition: the "xor" djb2 hash of the seed's UTF-16 code
// units, then a 32-bit LCG choosing characters of the allowed set.
export function referencePassword(words, passphrase, length) {
  const seed = words.join("|") + "|" + passphrase;
  let hash = 5381n;
  const m = 1n << 32n;
  for (let i = 0; i < seed.length; i++) hash = ((hash * 33n) % m) ^ BigInt(seed.charCodeAt(i));
  let state = hash === 0n ? 1n : hash;
  let out = "";
  for (let i = 0; i < length; i++) {
    state = (state * 1664525n + 1013904223n) % m;
    out += ALLOWED_CHARS[Number(state % BigInt(ALLOWED_CHARS.length))];
  }
  return out;
}

// The command-line face under a pseudo-terminal (cli_face.py); null when the binary lacks the command.
export async function cliFace(...args) {
  const { stdout } = await promisify(execFile)("/usr/bin/python3", [path.join(HERE, "cli_face.py"), binaryPath(), ...args],
    { timeout: 120000, maxBuffer: 1 << 20 });
  const result = JSON.parse(stdout);
  return result.unavailable ? null : result;
}

export function loadJSON(relative) {
  return JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, relative), "utf8"));
}

// The secret and passphrase as every face derives from them: NFKD, and the secret without leading and
// trailing White_Space (the reference generator's list in tests/data/vectors/cross_face.json).
const WHITE_SPACE = new Set(loadJSON("tests/data/vectors/cross_face.json").white_space);
export function canonicalSecret(text) {
  const chars = Array.from(text.normalize("NFKD"));
  while (chars.length > 0 && WHITE_SPACE.has(chars[0].codePointAt(0))) chars.shift();
  while (chars.length > 0 && WHITE_SPACE.has(chars[chars.length - 1].codePointAt(0))) chars.pop();
  return chars.join("");
}
export const canonicalPassphrase = (text) => text.normalize("NFKD");

// The PBKDF2 password of every proof the pages compute: the secret followed by the passphrase, as above.
export function proofPassword(secret, passphrase) {
  return Buffer.from(canonicalSecret(secret) + canonicalPassphrase(passphrase), "utf8");
}
