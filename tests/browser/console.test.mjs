// The console page in Debian's chromium against the real binary on loopback: generation in both modes
// against the engine's golden vectors and the command line, the batch view, the idle timer, refusals,
// the batch password, the QR view, the clocks, the layout at two widths, and the promise that no
// request leaves this machine and nothing of the secret leaves the page.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import jsQR from "jsqr";

import {
  SOURCE_DIR, api, auditSettled, cliFace, launchBrowser, loadJSON, nodeProof, referencePassword, screenshotDir, startService,
  pausePageClock,
} from "./harness.mjs";

const SECRET = "correct horse battery staple";
const proofVectors = loadJSON("tests/data/vectors/proof.json");
const goldenProof = (secret, passphrase, purpose) =>
  proofVectors.purpose_proof.find((v) => v.secret === secret && v.passphrase === passphrase && v.purpose === purpose).proof_hex;
const goldenBaseMnemonic = (proof) =>
  proofVectors.base_mnemonic_from_proof.find((v) => v.proof_hex === proof).mnemonic;

let service;
let browser;
// Everything typed into the page that must never leave it.
const typedSecrets = new Set([SECRET, "TREZOR", "pass-phrase-42"]);

// Every page of this browser runs on the page clock, installed before the first page loads and standing
// still: the console's timers (the idle wipe, status clears, the revealed password, the "Copied" labels,
// the QR warning, the clipboard clear, the identity suffix, the world clocks) fire only when a test moves
// the clock on, so however long the real steps take on a busy machine, none of them fires in between.
// Paused an hour after its start so that the jump happens before any page has a timer.
before(async () => {
  service = await startService();
  browser = await launchBrowser();
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: service.base });
  await pausePageClock(browser.context);
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

// ---- Page helpers -------------------------------------------------------------------------------------------

// The console's address as the service prints it (the token in the query), with further parameters.
function consoleURL(query = "") {
  return `${service.base}/?token=${service.token}` + (query ? "&" + query.replace(/^\?/, "") : "");
}

// `init` runs in the page before its own scripts.
async function openConsole(query = "", viewport, init) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  if (init) await page.addInitScript(init);
  await page.goto(consoleURL(query));
  await page.waitForFunction(() => document.querySelectorAll(".clock").length > 0);
  return page;
}

const text = (page, selector) => page.locator(selector).textContent();
const isHidden = (page, selector) => page.locator(selector).evaluate((el) => el.hidden || el.closest("[hidden]") !== null);

async function generate(page, { secret = SECRET, passphrase = "", mode = 0, count, useEnter = false } = {}) {
  await page.click(mode === 1 ? "#tab-bip" : "#tab-orv");
  await page.fill("#secret", secret);
  await page.fill("#passphrase", passphrase);
  if (count) await page.selectOption("#word-count", String(count));
  if (useEnter) {
    await page.focus("#passphrase");
    await page.keyboard.press("Enter");
  } else {
    await page.click("#generate");
  }
  await page.waitForSelector("#mnemonic-view:not([hidden])", { timeout: 30000 });
}

const batchWords = (page) => page.locator("#words .word").allTextContents();
const batchNumbers = (page) => page.locator("#words .num").allTextContents();

// Walks every batch with the keyboard from the first one and returns all words shown.
async function readAllWords(page) {
  const [, batches] = (await text(page, "#batch-pill")).match(/^Batch 1 \/ (\d+)$/).map(Number);
  const words = [];
  for (let b = 1; b <= batches; b++) {
    assert.equal(await text(page, "#batch-pill"), `Batch ${b} / ${batches}`);
    words.push(...(await batchWords(page)));
    if (b < batches) await page.keyboard.press(b % 2 ? "ArrowRight" : "ArrowDown");
  }
  return { words, batches };
}

async function identityBox(page) {
  return {
    hidden: await isHidden(page, "#identity-box"),
    mode: await text(page, "#identity-mode"),
    type: await text(page, "#identity-type"),
    index: await page.inputValue("#identity-index"),
    lines: await page.locator("#identity-body .line").allTextContents(),
  };
}

async function setIndex(page, value) {
  await page.fill("#identity-index", value);
  await page.press("#identity-index", "Enter");
  await page.locator("#identity-index").evaluate((el) => el.blur());
}

// Opens the console with its served page rewritten by `edit` (the configuration block, say).
async function openEdited(edit) {
  const page = await browser.context.newPage();
  await page.route((url) => url.pathname === "/", async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, body: edit(await res.text()) });
  });
  await page.goto(consoleURL());
  await page.waitForFunction(() => document.querySelectorAll(".clock").length > 0);
  return page;
}

function userLines(id) {
  return [
    "📛 Full Name:          " + id.full_name,
    "🆔 User Identity:      " + id.user_identity,
    "🔍 Fingerprint:        " + id.fingerprint,
    "🔐 Full Fingerprint:   " + id.full_fp,
    "👤 First Name:         " + id.first_name,
    "👥 Last Name:          " + id.last_name,
  ];
}

function deviceLines(id) {
  return [
    "📟 Device Name:        " + id.full_name,
    "🌐 Device FQDN:        " + id.user_identity,
    "🔍 Fingerprint:        " + id.fingerprint,
    "🔐 Full Fingerprint:   " + id.full_fp,
  ];
}

// What the engine derives from a proof, asked of the service directly: the wallet words, and the
// identities of the base mnemonic that the proof stores in the session.
async function engineWallet(proof, mode, wordCount) {
  const reply = await api(service, "/api/generate-with-proof", { proof, mode, wordCount });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  return reply.body.result.split(" ");
}

async function engineIdentities(baseProof, indexes) {
  assert.equal((await api(service, "/api/get-base-mnemonic-with-proof", { proof: baseProof })).status, 200);
  const out = {};
  for (const index of indexes) {
    const reply = await api(service, "/api/identity/from-mnemonic", { index });
    assert.equal(reply.status, 200, JSON.stringify(reply.body));
    out[index] = reply.body.identity;
  }
  return out;
}

// The proof a page request carried to a route (the last such request).
function sentProof(route) {
  const sent = browser.requests.filter((r) => new URL(r.url).pathname === route);
  assert.ok(sent.length > 0, `no request to ${route}`);
  return JSON.parse(sent[sent.length - 1].body).proof;
}

async function decodeCanvas(page) {
  const img = await page.locator("#qr-code canvas").evaluate((c) => {
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height);
    return { w: c.width, h: c.height, data: Array.from(d.data) };
  });
  return decodeWithQuietZone(img);
}

// jsQR needs the white margin that the frame gives the code on screen.
function decodeWithQuietZone(img, pad = 16) {
  const w = img.w + 2 * pad, h = img.h + 2 * pad;
  const buf = new Uint8ClampedArray(w * h * 4).fill(255);
  for (let y = 0; y < img.h; y++) {
    for (let x = 0; x < img.w; x++) {
      for (let k = 0; k < 4; k++) buf[((y + pad) * w + x + pad) * 4 + k] = img.data[(y * img.w + x) * 4 + k];
    }
  }
  const code = jsQR(buf, w, h, { inversionAttempts: "attemptBoth" });
  return code ? code.data : null;
}

// Decodes what the screen shows of the QR frame (cover included), as a camera would see it.
async function decodeScreen(page) {
  const png = await page.locator("#qr-frame").screenshot();
  const img = await page.evaluate(async (b64) => {
    const image = new Image();
    image.src = "data:image/png;base64," + b64;
    await image.decode();
    const c = document.createElement("canvas");
    c.width = image.width;
    c.height = image.height;
    const g = c.getContext("2d");
    g.drawImage(image, 0, 0);
    return { w: c.width, h: c.height, data: Array.from(g.getImageData(0, 0, c.width, c.height).data) };
  }, png.toString("base64"));
  return decodeWithQuietZone(img);
}

const waitText = (page, selector, expected, timeout = 10000) =>
  page.waitForFunction(([s, e]) => document.querySelector(s).textContent === e, [selector, expected], { timeout });

// The console's delays, as the page keeps them.
const STATUS_CLEAR_MS = 5000;
const AUTO_CLEARED_NOTE_MS = 10000;
const SUFFIX_MS = 5000;
const REVEAL_MS = 9000;
const COPIED_MS = 2000;
const WARNING_MS = 5000;
const SHIPPED_IDLE_MS = 27000;

// Moves the page clock on to one millisecond before `ms` have passed, checks that `before` still holds,
// then moves it the last millisecond and checks that `after` holds: a timer fires exactly when it is due.
async function runUpTo(page, ms, before, after) {
  await page.clock.runFor(ms - 1);
  await before();
  await page.clock.runFor(1);
  await after();
}

// ---- Tests ----------------------------------------------------------------------------------------------------

describe("home view", () => {
  it("reads its configuration, offers both modes and labels every control", async () => {
    const page = await openConsole();
    assert.equal(await page.title(), "ORV-42 · Mnemonic System");
    assert.equal(await text(page, "#version-badge"), "v2.0.0");
    assert.equal(await page.getAttribute("#tab-orv", "aria-selected"), "true");
    const options = async () => page.locator("#word-count option").evaluateAll((os) => os.map((o) => [o.value, o.selected]));
    assert.deepEqual(await options(), [9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99].map((n) => [String(n), n === 27]));
    await page.click("#tab-bip");
    assert.equal(await page.getAttribute("#tab-bip", "aria-selected"), "true");
    assert.equal(await page.getAttribute("#tab-orv", "aria-selected"), "false");
    assert.deepEqual(await options(), [["12", false], ["24", true]]);
    await page.click("#tab-orv");
    assert.deepEqual((await options()).find(([, s]) => s), ["27", true]);

    // Every field and selector has a label; the collapsible note is there.
    const unlabelled = await page.evaluate(() => Array.from(document.querySelectorAll("input, select"))
      .filter((el) => el.labels.length === 0 && !el.getAttribute("aria-label")).map((el) => el.id));
    assert.deepEqual(unlabelled, []);
    assert.equal(await text(page, ".note summary"), "🔐 Important Information");
    for (const id of ["#secret", "#passphrase"]) {
      assert.equal(await page.getAttribute(id, "type"), "password");
      assert.equal(await page.getAttribute(id, "autocomplete"), "off");
    }

    // The compiled-in fonts load from this service, every weight the style sheet declares.
    const fonts = await page.evaluate(async () => {
      const loaded = [];
      for (const f of ["400", "600", "700"].map((w) => `${w} 14px 'IBM Plex Mono'`)
        .concat(["600", "700", "800"].map((w) => `${w} 14px Syne`))) {
        const faces = await document.fonts.load(f);
        loaded.push(faces.length === 1 && faces[0].status === "loaded");
      }
      return { loaded, body: getComputedStyle(document.body).fontFamily };
    });
    assert.deepEqual(fonts.loaded, [true, true, true, true, true, true]);
    assert.match(fonts.body, /^"IBM Plex Mono"/);
    await page.close();
  });

  it("shows 36 world clocks in pages of six, repeated seven times, with dots that scroll", async () => {
    const page = await openConsole();
    assert.equal(await page.locator(".clock").count(), 36 * 7);
    assert.equal(await page.locator(".clock-page").count(), 6 * 7);
    assert.equal(await page.locator("#clock-dots button").count(), 6);
    assert.deepEqual(await page.locator("#clock-speed option").allTextContents(), ["5s", "10s", "15s", "30s", "60s", "Manual"]);
    assert.equal(await page.inputValue("#clock-speed"), "10");
    // The view starts on the first page of the middle copy.
    const shown = () => page.evaluate(() => {
      const strip = document.getElementById("clock-strip");
      const page = Math.round(strip.scrollLeft / strip.clientWidth);
      const cities = Array.from(strip.children[page].querySelectorAll(".city")).map((c) => c.textContent);
      const dot = Array.from(document.querySelectorAll("#clock-dots button")).findIndex((d) => d.getAttribute("aria-current") === "true");
      return { page, cities, dot };
    });
    assert.deepEqual(await shown(), {
      page: 18, cities: ["Phnom Penh", "Ho Chi Minh", "Kuala Lumpur", "Singapore", "Jakarta", "Hong Kong"], dot: 0,
    });
    await page.selectOption("#clock-speed", "0");
    await page.click("#clock-dots button >> nth=2");
    await page.waitForFunction(() => {
      const s = document.getElementById("clock-strip");
      return Math.abs(s.scrollLeft - 20 * s.clientWidth) < 1;
    });
    assert.deepEqual(await shown(), { page: 20, cities: ["Sydney", "Kolkata", "Dhaka", "Karachi", "Dubai", "Riyadh"], dot: 2 });

    // Each clock tells its city's time on the page clock, and moves on with it second by second; a city
    // missing from the table would show UTC.
    const tokyoTime = (ms) => new Intl.DateTimeFormat("en-GB", {
      timeZone: "Asia/Tokyo", hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23",
    }).format(new Date(ms));
    const tokyo = () => page.locator('.clock[aria-label="Tokyo"] .time').first().textContent();
    const now = await page.evaluate(() => Date.now());
    assert.match(await tokyo(), /^\d\d:\d\d:\d\d$/);
    assert.equal(await tokyo(), tokyoTime(now));
    await page.clock.runFor(1000);
    assert.equal(await tokyo(), tokyoTime(now + 1000));
    await page.close();
  });
});

describe("configuration fallbacks", () => {
  it("takes its cities from the configuration, shows UTC for an unknown one, and falls back when values are missing", async () => {
    let page = await openEdited((html) => html.replace(/"timezones": "[^"]*"/, '"timezones": " Tokyo , ,Atlantis "'));
    assert.equal(await page.locator(".clock").count(), 2 * 7);
    assert.equal(await page.locator("#clock-dots button").count(), 1);
    const atlantis = await page.locator('.clock[aria-label="Atlantis"] .time').first().textContent();
    const now = new Date(await page.evaluate(() => Date.now()));
    assert.equal(atlantis, now.toISOString().slice(11, 19), `Atlantis shows ${atlantis}, UTC on the page clock is ${now.toISOString()}`);
    await page.close();

    // No values at all: the built-in cities, no version, no token (so the page sends nothing and
    // says where the access URL is).
    page = await openEdited((html) => html.replace(/<script type="application\/json" id="app-config">[^<]*<\/script>/, ""));
    assert.equal(await page.locator(".clock").count(), 36 * 7);
    assert.equal(await text(page, "#version-badge"), "");
    const noToken = "🔐 This page was opened without the access token: open the access URL that the service printed when it started (…/?token=…)";
    await waitText(page, "#home-status", noToken);
    const before = browser.requests.length;
    await page.fill("#secret", SECRET);
    await page.click("#generate");
    await waitText(page, "#home-status", noToken);
    assert.equal(browser.requests.slice(before).filter((r) => r.url.includes("/api/")).length, 0);
    await page.close();

    // Opened without the token, the service hands out a page without it.
    page = await browser.context.newPage();
    await page.goto(`${service.base}/`);
    await waitText(page, "#home-status", noToken);
    assert.ok(!(await page.content()).includes(service.token));
    await page.close();

    // Placeholders the service did not replace count as missing.
    page = await openEdited(() => fs.readFileSync(path.join(SOURCE_DIR, "cmd/orv42/frontend/orv.html"), "utf8"));
    assert.equal(await page.locator(".clock").count(), 36 * 7);
    assert.equal(await text(page, "#version-badge"), "");
    await page.close();
  });
});

describe("generation against the engine", () => {
  it("own mode, 27 words: the page's proofs are the golden ones, its words and identities the engine's and the command line's", async () => {
    const walletProof = goldenProof(SECRET, "", "wallet");
    const baseProof = goldenProof(SECRET, "", "base");
    // Node's PBKDF2 agrees with the golden vectors: the reference used further down is sound.
    assert.equal(nodeProof(SECRET, "", "wallet"), walletProof);
    assert.equal(nodeProof(SECRET, "", "base"), baseProof);
    assert.equal(goldenBaseMnemonic(baseProof).split(" ").length, 9);

    const expectedWords = await engineWallet(walletProof, 0, 27);
    const expectedIds = await engineIdentities(baseProof, [1, 1000, 9999999]);
    // The command line answers each of these: a face that cannot is a failure, not a skipped comparison.
    const cliWallet = await cliFace("wallet", "orv42", "27", SECRET, "");
    const cliUser = await cliFace("identity", "1", SECRET, "");
    const cliDevice = await cliFace("device", "1000", SECRET, "");
    assert.ok(cliWallet && cliUser && cliDevice, "the command line did not show its wallet, identity or device");

    const page = await openConsole();
    // Keyboard alone: type into the focused secret field and press Enter.
    assert.equal(await page.evaluate(() => document.activeElement.id), "secret");
    await page.keyboard.type("  " + SECRET + "  ");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#mnemonic-view:not([hidden])", { timeout: 30000 });
    // The blanks around the secret are not part of the proof.
    assert.equal(sentProof("/api/generate-with-proof"), walletProof);
    assert.equal(sentProof("/api/get-base-mnemonic-with-proof"), baseProof);

    assert.equal(await page.inputValue("#secret"), "");
    assert.equal(await isHidden(page, "#home-view"), true);
    assert.equal(await text(page, "#batch-pill"), "Batch 1 / 9");
    assert.deepEqual(await batchNumbers(page), ["01", "02", "03"]);
    assert.equal(await page.isDisabled("#prev"), true);
    assert.equal(await page.isDisabled("#next"), false);
    assert.equal(await text(page, "#overview-label"), "WORDS 1-18 of 27");
    assert.equal(await page.locator("#overview-groups .group").count(), 6);
    assert.equal(await text(page, "#identity-toggle"), "SWITCH TO IDENTITY");
    assert.equal(await page.getAttribute("#ptab-password", "aria-selected"), "true");

    const { words, batches } = await readAllWords(page);
    assert.equal(batches, 9);
    assert.deepEqual(words, expectedWords);
    assert.deepEqual(words, cliWallet.words, "the command line's wallet shows other words");

    // Last batch: the all-words label, next disabled; the keys go back as well.
    assert.equal(await text(page, "#overview-label"), "✅ ALL 27 WORDS SHOWN");
    assert.equal(await page.isDisabled("#next"), true);
    assert.deepEqual(await batchNumbers(page), ["25", "26", "27"]);
    await page.keyboard.press("ArrowRight");
    assert.equal(await text(page, "#batch-pill"), "Batch 9 / 9");
    for (const key of ["ArrowLeft", "ArrowUp", "ArrowLeft", "ArrowUp"]) await page.keyboard.press(key);
    assert.equal(await text(page, "#batch-pill"), "Batch 5 / 9");
    // The overview window centres on batch 5: groups 2 to 7, four done before it.
    assert.equal(await text(page, "#overview-label"), "WORDS 4-21 of 27");
    const marks = await page.locator("#overview-groups span").evaluateAll((ss) => ss.map((s) => s.className));
    assert.deepEqual(marks, [...Array(9).fill("done"), ...Array(3).fill("active"), ...Array(6).fill("pending")]);
    await page.click("#next");
    assert.equal(await text(page, "#batch-pill"), "Batch 6 / 9");
    assert.deepEqual(await batchWords(page), expectedWords.slice(15, 18));

    // Identity 1 from the same base mnemonic, then the device identity 1000.
    await page.click("#identity-toggle");
    assert.equal(await text(page, "#identity-toggle"), "SWITCH TO ORV MAIN");
    let box = await identityBox(page);
    assert.equal(box.hidden, false);
    assert.equal(box.mode, "[ORV42]");
    assert.equal(box.type, "USERID #001");
    assert.equal(box.index, "1");
    assert.deepEqual(box.lines, userLines(expectedIds[1]));
    assert.equal(await text(page, "#panel-suffix"), "[USERID #001 loaded]");
    assert.equal(expectedIds[1].full_name, cliUser.full_name);
    assert.equal(expectedIds[1].user_identity, cliUser.user_identity);
    assert.equal(expectedIds[1].fingerprint, cliUser.fingerprint);
    assert.equal(expectedIds[1].full_fp, cliUser.full_fp);

    await setIndex(page, "1000");
    await waitText(page, "#identity-type", "DEVICEID #0001000");
    box = await identityBox(page);
    assert.deepEqual(box.lines, deviceLines(expectedIds[1000]));
    assert.equal(await text(page, "#panel-suffix"), "[DEVICEID #0001000 loaded]");
    // The title names the identity for five seconds.
    await runUpTo(page, SUFFIX_MS,
      async () => assert.equal(await text(page, "#panel-suffix"), "[DEVICEID #0001000 loaded]"),
      async () => assert.equal(await text(page, "#panel-suffix"), ""));
    assert.equal(expectedIds[1000].full_name, cliDevice.device_name);
    assert.equal(expectedIds[1000].user_identity, cliDevice.device_fqdn);
    assert.equal(expectedIds[1000].fingerprint, cliDevice.fingerprint);
    assert.equal(expectedIds[1000].full_fp, cliDevice.full_fp);

    // Out-of-range and non-numeric indexes are clamped, or become 1.
    await setIndex(page, "123456789");
    await waitText(page, "#identity-type", "DEVICEID #9999999");
    assert.equal(await page.inputValue("#identity-index"), "9999999");
    assert.deepEqual((await identityBox(page)).lines, deviceLines(expectedIds[9999999]));
    await setIndex(page, "0");
    await waitText(page, "#identity-type", "USERID #001");
    assert.equal(await page.inputValue("#identity-index"), "1");
    assert.deepEqual((await identityBox(page)).lines, userLines(expectedIds[1]));
    await setIndex(page, "1000");
    await waitText(page, "#identity-type", "DEVICEID #0001000");
    await setIndex(page, "");
    await waitText(page, "#identity-type", "USERID #001");

    // Back to the wallet: the box goes, batch 1 returns.
    await page.click("#identity-toggle");
    assert.equal(await text(page, "#identity-toggle"), "SWITCH TO IDENTITY");
    assert.equal(await isHidden(page, "#identity-box"), true);
    assert.equal(await text(page, "#batch-pill"), "Batch 1 / 9");
    assert.deepEqual(await batchWords(page), expectedWords.slice(0, 3));

    // The same inputs give the same words again (button this time).
    await page.click("#exit");
    await generate(page, { count: 27 });
    assert.deepEqual((await readAllWords(page)).words, expectedWords);
    await page.close();
  });

  it("BIP-39, 12 words with a passphrase: four batches, the engine's words and identity", async () => {
    const walletProof = nodeProof(SECRET, "TREZOR", "wallet");
    const baseProof = goldenProof(SECRET, "TREZOR", "base");
    assert.equal(nodeProof(SECRET, "TREZOR", "base"), baseProof);
    const expectedWords = await engineWallet(walletProof, 1, 12);
    const expectedIds = await engineIdentities(baseProof, [1]);
    const cliWallet = await cliFace("wallet", "bip39", "12", SECRET, "TREZOR");

    const page = await openConsole();
    await generate(page, { mode: 1, count: 12, passphrase: "TREZOR" });
    assert.equal(sentProof("/api/generate-with-proof"), walletProof);
    assert.equal(sentProof("/api/get-base-mnemonic-with-proof"), baseProof);
    const sent = JSON.parse(browser.requests.filter((r) => r.url.includes("/api/generate-with-proof")).at(-1).body);
    assert.deepEqual(sent, { proof: walletProof, mode: 1, wordCount: 12 });
    // The passphrase stays for the batch passwords; the secret is gone.
    assert.equal(await page.inputValue("#passphrase"), "TREZOR");
    assert.equal(await page.inputValue("#secret"), "");

    const { words, batches } = await readAllWords(page);
    assert.equal(batches, 4);
    assert.deepEqual(words, expectedWords);
    assert.ok(cliWallet, "the command line did not show its BIP-39 wallet");
    assert.deepEqual(words, cliWallet.words);
    assert.equal(await text(page, "#overview-label"), "✅ ALL 12 WORDS SHOWN");

    await page.click("#identity-toggle");
    assert.equal(await text(page, "#identity-toggle"), "SWITCH TO BIP MAIN");
    assert.deepEqual((await identityBox(page)).lines, userLines(expectedIds[1]));
    await page.close();
  });
});

describe("refusals and failures", () => {
  it("refuses a 7-character secret with blanks around it, without calling the service", async () => {
    const page = await openConsole();
    const before = browser.requests.length;
    await page.fill("#secret", "   abcdefg   ");
    await page.click("#generate");
    assert.equal(await text(page, "#home-status"), "⚠ Secret must be 8+ characters");
    assert.equal(await isHidden(page, "#mnemonic-view"), true);
    assert.equal(browser.requests.slice(before).filter((r) => r.url.includes("/api/")).length, 0);
    // An error clears itself five seconds later.
    await runUpTo(page, STATUS_CLEAR_MS,
      async () => assert.equal(await text(page, "#home-status"), "⚠ Secret must be 8+ characters"),
      async () => assert.equal(await text(page, "#home-status"), ""));
    await page.close();
  });

  it("shows the service's refusal of a wrong token", async () => {
    const page = await openEdited((html) => html.replace(service.token, "0".repeat(64)));
    await page.fill("#secret", SECRET);
    await page.click("#generate");
    await waitText(page, "#home-status", "✕ Unauthorized");
    assert.equal(await isHidden(page, "#mnemonic-view"), true);
    assert.equal(await text(page, "#generate .label"), "Generate Mnemonic");
    assert.equal(await page.isDisabled("#generate"), false);
    // The secret stays for another try.
    assert.equal(await page.inputValue("#secret"), SECRET);
    await page.close();
  });

  it("words the other failures of the wallet call", async () => {
    const page = await openConsole();
    let reply = { status: 502, contentType: "text/plain", body: "Bad gateway" };
    await page.route("**/api/generate-with-proof**", (route) => route.fulfill(reply));
    await page.fill("#secret", SECRET);
    await page.click("#generate");
    await waitText(page, "#home-status", "✕ HTTP error 502");
    reply = { status: 200, contentType: "application/json", body: '{"success":false}' };
    await page.click("#generate");
    await waitText(page, "#home-status", "✕ Failed to generate wallet");
    reply = { status: 500, contentType: "application/json", body: '{"error":"invalid BIP39 word count: 20 (must be 12 or 24)"}' };
    await page.click("#generate");
    await waitText(page, "#home-status", "✕ invalid BIP39 word count: 20 (must be 12 or 24)");
    await page.close();
  });

  it("explains a browser that withholds its cryptography (plain HTTP from another host)", async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(() => {
      Object.defineProperty(Crypto.prototype, "subtle", { get: () => undefined, configurable: true });
    });
    await page.goto(consoleURL());
    const before = browser.requests.length;
    await page.fill("#secret", SECRET);
    await page.click("#generate");
    await waitText(page, "#home-status", "✕ The browser computes proofs only on pages opened over HTTPS or from 127.0.0.1 or localhost");
    assert.equal(browser.requests.slice(before).filter((r) => r.url.includes("/api/")).length, 0);
    assert.equal(await page.isDisabled("#generate"), false);
    await page.close();
  });

  it("goes on without an identity when the identity call fails, and says so at the toggle", async () => {
    const page = await openConsole();
    await page.route("**/api/identity/from-mnemonic**", (route) =>
      route.fulfill({ status: 401, contentType: "application/json", body: '{"error":"Session expired - please regenerate identity"}' }));
    await generate(page, { count: 9 });
    assert.equal(await text(page, "#batch-pill"), "Batch 1 / 3");
    assert.equal(await text(page, "#home-status"), "");
    await page.click("#identity-toggle");
    assert.equal(await text(page, "#view-status"), "Generate a wallet mnemonic first to create identity");
    assert.equal(await text(page, "#identity-toggle"), "SWITCH TO IDENTITY");
    assert.equal(await isHidden(page, "#identity-box"), true);
    await page.close();
  });
});

describe("leaving the mnemonic view", () => {
  it("Escape, EXIT, Back and a mode tab each return home and wipe both fields", async () => {
    const page = await openConsole();
    const leaves = [
      ["Escape", () => page.keyboard.press("Escape")],
      ["EXIT", () => page.click("#exit")],
      ["Back", () => page.click("#back")],
      ["mode tab", () => page.click("#tab-bip")],
    ];
    for (const [name, leave] of leaves) {
      await generate(page, { count: 9, passphrase: "pass-phrase-42" });
      await page.click("#identity-toggle");
      await page.click("#pw-generate");
      await leave();
      assert.equal(await isHidden(page, "#home-view"), false, name);
      assert.equal(await isHidden(page, "#mnemonic-view"), true, name);
      assert.equal(await page.inputValue("#secret"), "", name);
      assert.equal(await page.inputValue("#passphrase"), "", name);
      assert.equal(await page.locator("#words .word").count(), 0, name);
      assert.equal(await page.locator("#identity-body .line").count(), 0, name);
      assert.equal(await text(page, "#identity-mode"), "MODE: [ORV42] | INDEX: [#001]", name);
      assert.equal(await page.locator("#qr-code *").count(), 0, name);
    }
    // The mode tab chose BIP-39 as well.
    assert.equal(await page.getAttribute("#tab-bip", "aria-selected"), "true");
    assert.equal(await page.inputValue("#word-count"), "24");
    await page.close();
  });

  it("the idle timer wipes everything after the injected delay, unless a navigation restarts it", async () => {
    const page = await openConsole("?idleSeconds=8");
    await generate(page, { count: 27, passphrase: "pass-phrase-42" });
    // The bar shrinks second by second.
    const width = () => page.locator("#idle-bar").evaluate((el) => parseFloat(el.style.width));
    assert.equal(await width(), 100);
    for (let second = 1; second <= 5; second++) {
      await page.clock.runFor(1000);
      assert.equal(await width(), ((8 - second) / 8) * 100, `idle bar after ${second} s`);
    }
    await page.keyboard.press("ArrowRight");
    await page.clock.runFor(5000);
    // Ten seconds after Generate, five after the navigation: still there.
    assert.equal(await isHidden(page, "#mnemonic-view"), false, "the navigation did not restart the idle timer");
    assert.equal(await text(page, "#batch-pill"), "Batch 2 / 9");
    // Wiped eight seconds after the navigation, not a moment before.
    await runUpTo(page, 3000,
      async () => assert.equal(await isHidden(page, "#mnemonic-view"), false, "wiped before its time"),
      async () => assert.equal(await isHidden(page, "#home-view"), false, "not wiped on time"));
    assert.equal(await text(page, "#home-status"), "⏱ Auto-cleared for security");
    assert.equal(await page.getAttribute("#home-status", "class"), "status info");
    assert.equal(await page.inputValue("#secret"), "");
    assert.equal(await page.inputValue("#passphrase"), "");
    assert.equal(await page.locator("#words .word").count(), 0);
    // The note goes ten seconds later.
    await runUpTo(page, AUTO_CLEARED_NOTE_MS,
      async () => assert.equal(await text(page, "#home-status"), "⏱ Auto-cleared for security"),
      async () => assert.equal(await text(page, "#home-status"), ""));
    await page.close();
  });

  it("the shipped page keeps 27 seconds, and a longer injected delay is ignored", async () => {
    const page = await openConsole("?idleSeconds=600");
    await generate(page, { count: 9 });
    await page.clock.runFor(22000);
    assert.equal(await isHidden(page, "#mnemonic-view"), false);
    await runUpTo(page, SHIPPED_IDLE_MS - 22000,
      async () => assert.equal(await isHidden(page, "#mnemonic-view"), false, "wiped before 27 s"),
      async () => assert.equal(await isHidden(page, "#home-view"), false, "not wiped at 27 s"));
    assert.equal(await text(page, "#home-status"), "⏱ Auto-cleared for security");
    await page.close();
  });
});

describe("batch password", () => {
  it("is the seeded password of the batch and passphrase, masked, rated, revealed and copied", async () => {
    const page = await openConsole();
    await generate(page, { count: 27 });
    const first = await batchWords(page);
    const reveal = async () => {
      await page.click("#pw-value");
      return text(page, "#pw-value");
    };

    // Length 20 (preselected): twenty dots, "Very strong".
    assert.equal(await page.inputValue("#pw-length"), "20");
    assert.equal(await text(page, "#panel-password .hint"), "Same 3 words → same identity & password");
    await page.click("#pw-generate");
    assert.equal(await text(page, "#pw-value"), "•".repeat(20));
    assert.equal(await text(page, "#pw-strength"), "Very strong");
    const p20 = await reveal();
    assert.equal(p20, referencePassword(first, "", 20));
    // Stable for the same words and passphrase.
    await page.click("#pw-generate");
    assert.equal(await reveal(), p20);
    // The next click masks it again.
    await page.click("#pw-value");
    assert.equal(await text(page, "#pw-value"), "•".repeat(20));

    for (const [length, label, level] of [[8, "Fair", "2"], [12, "Good", "3"], [16, "Strong", "4"], [64, "Very strong", "5"]]) {
      await page.selectOption("#pw-length", String(length));
      await page.click("#pw-generate");
      assert.equal(await text(page, "#pw-strength"), label, `length ${length}`);
      assert.equal(await page.getAttribute("#pw-bars", "data-level"), level, `length ${length}`);
    }
    assert.equal(await text(page, "#pw-value"), "•".repeat(20) + "…");
    const p64 = await reveal();
    assert.equal(p64, referencePassword(first, "", 64));
    assert.ok(p64.startsWith(p20), "the generator stream is the same for every length");

    // Copy puts it on the clipboard; the button says so for two seconds.
    await page.click("#pw-copy");
    await waitText(page, "#pw-copy", "Copied!");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), p64);
    await runUpTo(page, COPIED_MS,
      async () => assert.equal(await text(page, "#pw-copy"), "Copied!"),
      async () => assert.equal(await text(page, "#pw-copy"), "Copy"));

    // A revealed password is masked again nine seconds after it was revealed (the copy came at once).
    await runUpTo(page, REVEAL_MS - COPIED_MS,
      async () => assert.equal(await text(page, "#pw-value"), p64),
      async () => assert.equal(await text(page, "#pw-value"), "•".repeat(20) + "…"));

    // "Hide": masks a revealed password, else clears the output.
    await page.click("#pw-eye");
    assert.equal(await text(page, "#pw-value"), p64);
    await page.click("#pw-second");
    assert.equal(await text(page, "#pw-value"), "•".repeat(20) + "…");
    await page.click("#pw-second");
    assert.equal(await isHidden(page, "#pw-output"), true);

    // Another batch has its own password; moving on clears the output.
    await page.selectOption("#pw-length", "20");
    await page.click("#pw-generate");
    await page.click("#next");
    assert.equal(await isHidden(page, "#pw-output"), true);
    await page.click("#pw-generate");
    assert.equal(await reveal(), referencePassword(await batchWords(page), "", 20));

    // A passphrase changes everything: other words, and another password for them.
    await page.click("#exit");
    await generate(page, { count: 27, passphrase: "TREZOR" });
    const other = await batchWords(page);
    assert.notDeepEqual(other, first);
    await page.click("#pw-generate");
    const withPassphrase = await reveal();
    assert.equal(withPassphrase, referencePassword(other, "TREZOR", 20));
    assert.notEqual(referencePassword(other, "TREZOR", 20), referencePassword(other, "", 20));

    // In identity mode the password hides the box, and the second button brings it back.
    await page.click("#identity-toggle");
    assert.equal(await isHidden(page, "#identity-box"), false);
    await page.click("#pw-generate");
    assert.equal(await isHidden(page, "#identity-box"), true);
    assert.equal(await text(page, "#pw-second"), "Show Identity");
    await page.click("#pw-second");
    assert.equal(await isHidden(page, "#identity-box"), false);
    assert.equal(await text(page, "#pw-second"), "Hide");
    await page.close();
  });

  it("copies through the copy command when the browser has no clipboard interface", async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(() => {
      Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined, configurable: true });
    });
    await page.goto(consoleURL());
    assert.equal(await page.evaluate(() => navigator.clipboard), undefined);
    await generate(page, { count: 9 });
    await page.click("#pw-generate");
    await page.click("#pw-eye");
    const password = await text(page, "#pw-value");
    await page.click("#pw-copy");
    await waitText(page, "#pw-copy", "Copied!");
    // Read the clipboard from another page of the same browser.
    const reader = await browser.context.newPage();
    await reader.goto(consoleURL());
    assert.equal(await reader.evaluate(() => navigator.clipboard.readText()), password);
    // The helper text area is gone again.
    assert.equal(await page.locator("textarea").count(), 0);
    await reader.close();
    await page.close();
  });
});

describe("QR code", () => {
  it("draws the words on show behind a warning and a cover, and copies them", async () => {
    const page = await openConsole();
    await generate(page, { count: 27 });
    const { words } = await readAllWords(page);
    const before = browser.requests.length;
    await page.click("#ptab-qr");
    assert.equal(await page.getAttribute("#ptab-qr", "aria-selected"), "true");
    assert.equal(await isHidden(page, "#qr-warning"), false);
    assert.equal(await text(page, "#qr-warning-title"), "KEEP THIS PRIVATE");
    assert.equal(await text(page, "#qr-warning-text"),
      "THIS QR CONTAINS YOUR COMPLETE MNEMONIC. ANYONE WHO SCANS IT GAINS FULL ACCESS TO YOUR SECRETS. NEVER DISPLAY IT WHERE OTHERS — OR CAMERAS — MAY SEE IT.");
    assert.equal(await text(page, "#qr-ack"), "I UNDERSTAND");
    await page.waitForSelector("#qr-code canvas", { state: "attached" });
    assert.equal(await decodeCanvas(page), words.join(" "));
    assert.deepEqual(await page.locator("#qr-code canvas").evaluate((c) => [c.width, c.height]), [144, 144]);

    // Loaded from this service on first use; nothing names the words in a tooltip; no dragging.
    const loaded = browser.requests.slice(before).map((r) => new URL(r.url).pathname);
    assert.deepEqual(loaded.filter((p) => p.endsWith(".js")), ["/static/node_modules/qrcodejs/qrcode.min.js"]);
    const titled = await page.evaluate(() => Array.from(document.querySelectorAll("[title]")).map((e) => e.title));
    const naming = titled.filter((t) => words.some((w) => t.split(/\s+/).includes(w)));
    assert.deepEqual(naming, [], "tooltips name the words");
    await page.waitForSelector("#qr-code img[src^='data:image/png']", { state: "attached" });
    assert.deepEqual(await page.locator("#qr-code img, #qr-code canvas").evaluateAll((es) => es.map((e) => e.getAttribute("draggable"))), ["false", "false"]);

    // The warning leaves by itself after five seconds; the code stays covered.
    await runUpTo(page, WARNING_MS,
      async () => assert.equal(await isHidden(page, "#qr-warning"), false),
      async () => assert.equal(await isHidden(page, "#qr-warning"), true));
    assert.equal(await page.locator("#qr-cover").evaluate((el) => getComputedStyle(el).backgroundColor), "rgba(255, 255, 255, 0.9)");
    assert.equal(await decodeScreen(page), null, "the covered code can be read from the screen");
    await page.click("#qr-frame");
    assert.equal(await decodeScreen(page), words.join(" "));
    // "I UNDERSTAND" puts the cover back.
    await page.click("#qr-hide");
    await page.clock.runFor(WARNING_MS + 1000);
    assert.equal(await isHidden(page, "#qr-warning"), false, "HIDE keeps the warning until dismissed");
    await page.click("#qr-ack");
    assert.equal(await isHidden(page, "#qr-warning"), true);
    assert.equal(await decodeScreen(page), null);
    await page.click("#qr-show-warning");
    await runUpTo(page, WARNING_MS,
      async () => assert.equal(await isHidden(page, "#qr-warning"), false),
      async () => assert.equal(await isHidden(page, "#qr-warning"), true));

    await page.click("#qr-copy");
    await waitText(page, "#qr-copy", "COPIED!");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), words.join(" "));
    await runUpTo(page, COPIED_MS,
      async () => assert.equal(await text(page, "#qr-copy"), "COPIED!"),
      async () => assert.equal(await text(page, "#qr-copy"), "COPY"));

    // A second visit draws again without loading the library again.
    const count = browser.requests.length;
    await page.click("#ptab-password");
    await page.click("#ptab-qr");
    await page.waitForSelector("#qr-code canvas", { state: "attached" });
    assert.equal(await decodeCanvas(page), words.join(" "));
    assert.equal(browser.requests.slice(count).filter((r) => r.url.endsWith(".js")).length, 0);
    await page.close();
  });

  it("draws a long mnemonic large enough to read", async () => {
    const page = await openConsole();
    await generate(page, { count: 99 });
    const { words, batches } = await readAllWords(page);
    assert.equal(batches, 33);
    await page.click("#ptab-qr");
    await page.waitForSelector("#qr-code canvas", { state: "attached" });
    assert.equal(await decodeCanvas(page), words.join(" "));
    await page.close();
  });

  it("draws nothing and says nothing when the library cannot be loaded", async () => {
    // Scripts that failed to load, noted before the page's own error handler runs.
    const page = await openConsole("", undefined, () => {
      window.__failedScripts = [];
      document.addEventListener("error", (ev) => {
        if (ev.target instanceof HTMLScriptElement) window.__failedScripts.push(new URL(ev.target.src).pathname);
      }, true);
    });
    await page.route("**/qrcode.min.js", (route) => route.fulfill({ status: 503, body: "" }));
    await generate(page, { count: 9 });
    await page.click("#ptab-qr");
    // Looked at once the page has had the failed load to deal with.
    await page.waitForFunction(() => window.__failedScripts.length > 0, null, { timeout: 10000 });
    assert.deepEqual(await page.evaluate(() => window.__failedScripts), ["/static/node_modules/qrcodejs/qrcode.min.js"]);
    assert.equal(await page.locator("#qr-code *").count(), 0);
    assert.equal(await text(page, "#view-status"), "");
    assert.equal(await isHidden(page, "#qr-warning"), false);
    await page.close();
  });

  it("serves the library that npm installed, byte for byte", async () => {
    const res = await fetch(`${service.base}/static/node_modules/qrcodejs/qrcode.min.js`);
    assert.equal(res.headers.get("content-type"), "application/javascript");
    const installed = fs.readFileSync(path.join(SOURCE_DIR, "cmd/orv42/frontend/node_modules/qrcodejs/qrcode.min.js"));
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(installed));
  });
});

describe("layout", () => {
  it("fits 1280 and 400 pixels, with six or three overview groups; screenshots", async () => {
    const dir = screenshotDir();
    for (const width of [1280, 400]) {
      const page = await openConsole("", { width, height: 900 }, () => {
        window.__resizes = 0;
        window.addEventListener("resize", () => { window.__resizes++; });
      });
      await page.selectOption("#clock-speed", "0");
      await page.evaluate(() => document.fonts.ready);
      const shot = async (name) => {
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${name} at ${width} px is ${overflow} px too wide`);
        await page.screenshot({ path: path.join(dir, `${name}-${width}.png`), fullPage: true });
      };
      await shot("home");
      await generate(page, { count: 27, passphrase: "pass-phrase-42" });
      await page.keyboard.press("ArrowRight");
      await page.click("#pw-generate");
      assert.equal(await page.locator("#overview-groups .group").count(), width > 520 ? 6 : 3);
      assert.equal(await text(page, "#overview-label"), width > 520 ? "WORDS 1-18 of 27" : "WORDS 1-9 of 27");
      await shot("batch");
      await page.click("#identity-toggle");
      await shot("identity");
      await page.click("#ptab-qr");
      await page.waitForSelector("#qr-code img[src^='data:image/png']", { state: "attached" });
      await page.click("#qr-ack");
      await shot("qr");
      // A change of window size re-renders the overview, in the next animation frame of the page clock.
      const resizes = await page.evaluate(() => window.__resizes);
      await page.setViewportSize({ width: width > 520 ? 400 : 1280, height: 900 });
      await page.waitForFunction((n) => window.__resizes > n, resizes, { timeout: 10000 });
      await page.clock.runFor(20);
      await page.waitForFunction((n) => document.querySelectorAll("#overview-groups .group").length === n, width > 520 ? 3 : 6);
      await page.close();
    }
  });
});

describe("privacy of the session", () => {
  it("made no request beyond loopback, sent no secret, stored nothing and logged no error", async () => {
    assert.ok(browser.requests.length > 0);
    const outside = browser.requests.filter((r) => {
      const url = new URL(r.url);
      return !(url.origin === service.base || url.protocol === "data:" || url.protocol === "blob:");
    });
    assert.deepEqual(outside, []);
    for (const r of browser.requests) {
      for (const s of typedSecrets) {
        assert.ok(!r.url.includes(encodeURIComponent(s)) && !r.body.includes(s), `${r.method} ${r.url} carries a typed secret`);
      }
    }
    // The generation routes were called with the page's token only, and only those three, besides the
    // question whether a user identity on show has an approval key.
    const apiRoutes = new Set(browser.requests.filter((r) => r.url.includes("/api/")).map((r) => new URL(r.url).pathname));
    assert.deepEqual([...apiRoutes].sort(), ["/api/generate-with-proof", "/api/get-base-mnemonic-with-proof",
      "/api/identity/approval-key/status", "/api/identity/from-mnemonic"]);

    const page = await openConsole();
    await generate(page, { count: 9, passphrase: "pass-phrase-42" });
    assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]), [0, 0, ""]);
    assert.deepEqual((await browser.context.cookies()).length, 0);
    await page.close();

    // Errors in the console are only the refusals the tests provoked on purpose.
    const unexpected = browser.problems.filter((p) => !/Failed to load resource: the server responded with a status of (401|500|502|503)/.test(p));
    assert.deepEqual(unexpected, []);
    // Nothing the page sent put a secret into the service's output either.
    await auditSettled(service);
    for (const s of typedSecrets) {
      assert.ok(!service.stderr().includes(s) && !service.stdout().includes(s));
    }
  });
});
