// What a person meets around the derivations, on the console, the login-approval page and the registration
// page, in Debian's chromium against the real binary: the secret check against an independent SHA-256, the
// contrast of the text (computed styles against a WCAG relative-luminance helper), the skip link and the
// focus ring on every control, the clocks under the form on narrow screens and still under reduced motion,
// one level-one heading per page and nothing for axe-core to report, the console's actionable errors for a
// stopped and a restarted service and for an address with an old token, and the clipboard emptied 30
// seconds after a copy (on the page clock).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import {
  SOURCE_DIR, auditSettled, canonicalPassphrase, canonicalSecret, launchBrowser, startService, pausePageClock,
} from "./harness.mjs";

const SECRET = "correct horse battery staple";
const USER = "alice.smith:red-blue-green.duvo";
const EXPLANATION = "The same secret and passphrase always show the same check; a typo almost always shows another.";
const NO_CHECK = "—";

let service;
let browser;
// Every secret and passphrase typed, and every check shown; none may leave the page.
const typedSecrets = new Set();
const shownChecks = new Set();
// Every line any page wrote to its console.
const consoleLines = [];

// Every page runs on the page clock, installed before the first page loads and standing still: the
// pages' timers (the console's idle wipe, status clears, QR warning, clipboard clear and clock strip, the
// countdowns of the other two pages) fire only when a test moves the clock on, never during a slow step.
// Paused an hour after its start so that the jump happens before any page has a timer.
before(async () => {
  service = await startService();
  browser = await launchBrowser();
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: service.base });
  browser.context.on("console", (m) => consoleLines.push(m.text()));
  await pausePageClock(browser.context);
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

// ---- The secret check, written again with Node's SHA-256 -----------------------------------------------------

const CHECK_LABEL = "orv42-secret-check-v1";
const CHECK_ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// SHA-256 of the label, a zero byte, the secret, a zero byte and the passphrase (UTF-8, in the form every face
// derives from: canonicalSecret, canonicalPassphrase); the first 15 bits of the digest, five at a time, pick
// three symbols. Empty for an empty secret.
function nodeSecretCheck(typed, typedPassphrase) {
  const secret = canonicalSecret(typed);
  const passphrase = canonicalPassphrase(typedPassphrase);
  if (secret === "") return "";
  const d = crypto.createHash("sha256")
    .update(Buffer.concat([Buffer.from(CHECK_LABEL, "utf8"), Buffer.from([0]), Buffer.from(secret, "utf8"), Buffer.from([0]),
      Buffer.from(passphrase, "utf8")]))
    .digest();
  const v = (d[0] << 7) | (d[1] >> 1);
  return CHECK_ALPHABET[(v >> 10) & 31] + CHECK_ALPHABET[(v >> 5) & 31] + CHECK_ALPHABET[v & 31];
}

// The engine's golden vectors when they have been generated, else inputs of the same kinds.
function checkCases() {
  const file = path.join(SOURCE_DIR, "tests/data/vectors/secret_check.json");
  if (fs.existsSync(file)) {
    const doc = JSON.parse(fs.readFileSync(file, "utf8"));
    const rows = doc.cases || doc.secret_check;
    assert.ok(Array.isArray(rows) && rows.length > 0, "secret_check.json holds no cases");
    return { golden: true, rows };
  }
  console.log("# tests/data/vectors/secret_check.json is not there yet: the pages are compared with Node's SHA-256 only");
  const rows = [
    [SECRET, ""], [SECRET, "TREZOR"], ["  blanks around  ", " "], ["Grüße aus Köln", ""], ["Gru\u0308ße aus Ko\u0308ln", ""],
    ["秘密の合言葉です", "🔐 extra words"], ["x", ""], ["a".repeat(200), "b"],
  ].map(([secret, passphrase]) => ({ secret, passphrase }));
  return { golden: false, rows };
}

// A check as a separate token: proofs are lower-case hexadecimal and could hold three digits by chance.
const carriesCheck = (text, check) => new RegExp(`(^|[^0-9A-Za-z])${check}([^0-9A-Za-z]|$)`).test(text);

// ---- Pages ---------------------------------------------------------------------------------------------------

async function post(route, body) {
  const res = await fetch(`${service.base}${route}`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  const reply = await res.json();
  assert.equal(res.status, 200, JSON.stringify(reply));
  return reply;
}

// A login start's code opens both the login-approval page and the user registration page.
const loginCode = async () => (await post("/api/auth/init", { username: USER, server_addr: "127.0.0.1:9", server_id: "srv1" })).code;

const consoleURL = (base = service.base, token = service.token) => `${base}/?token=${token}`;

const ADDRESSES = {
  console: async () => consoleURL(),
  verify: async () => `${service.base}/verify/${await loginCode()}?user=${encodeURIComponent(USER)}`,
  register: async () => {
    const query = new URLSearchParams({ code: await loginCode(), type: "user", id: USER, token: service.token });
    return `${service.base}/register-identity?${query}`;
  },
};
const PAGE_NAMES = Object.keys(ADDRESSES);

// Opens one of the three pages (on the paused page clock); `motion` emulates the preference.
async function openPage(name, { viewport, motion, init } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  if (motion) await page.emulateMedia({ reducedMotion: motion });
  if (init) await page.addInitScript(init.fn, init.arg);
  const res = await page.goto(await ADDRESSES[name]());
  assert.equal(res.status(), 200, name);
  if (name === "console") await page.waitForFunction(() => document.querySelectorAll(".clock").length > 0);
  return page;
}

const text = (page, selector) => page.locator(selector).textContent();
const waitText = (page, selector, expected, timeout = 30000) =>
  page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected], { timeout });

// The check is computed after each input: the value shown once it settled on `expected`, or whatever
// stands there when it does not.
async function shownCheck(page, expected) {
  try {
    await page.waitForFunction((e) => document.getElementById("secret-check").textContent === e, expected, { timeout: 5000 });
  } catch {
    // Compared below, with the value that is there.
  }
  return text(page, "#secret-check");
}

async function typeSecret(page, secret, passphrase) {
  typedSecrets.add(secret);
  typedSecrets.add(passphrase);
  await page.fill("#secret", secret);
  await page.fill("#passphrase", passphrase);
}

async function generate(page, { secret = SECRET, passphrase = "" } = {}) {
  await typeSecret(page, secret, passphrase);
  await page.selectOption("#word-count", "9");
  await page.click("#generate");
  await page.waitForSelector("#mnemonic-view:not([hidden])", { timeout: 30000 });
}

// ---- Looking at the page as WCAG does ---------------------------------------------------------------------------

// Runs in the page. WCAG 2.1 contrast of text as shown: its colour, faded by its own and its ancestors'
// opacity, over the backgrounds of it and its ancestors composed from the page upwards. `named` measures
// the first element of each selector (with a pseudo-element such as ::placeholder); `sweep` measures every
// shown element with text of its own and every enabled field, and returns those below the minimum
// (4.5:1, or 3:1 for large text); `focus` measures the focused element's outline against what is around it.
function look({ named = [], sweep = false, focus = false }) {
  const parse = (value) => {
    const m = /^rgba?\(([^)]*)\)$/.exec(String(value).trim());
    if (!m) throw new Error(`unreadable colour ${value}`);
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter((p) => p !== "").map(Number);
    return { r, g, b, a };
  };
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a), g: top.g * top.a + below.g * (1 - top.a), b: top.b * top.a + below.b * (1 - top.a), a: 1,
  });
  const channel = (v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const luminance = (c) => 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
  };
  const backdrop = (el) => {
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    let color = { r: 255, g: 255, b: 255, a: 1 };
    for (const e of chain) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg.a > 0) color = over(bg, color);
    }
    return color;
  };
  const opacity = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const rgb = (c) => `rgb(${Math.round(c.r)}, ${Math.round(c.g)}, ${Math.round(c.b)})`;
  const describe = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") +
    (typeof el.className === "string" && el.className ? "." + el.className.trim().split(/\s+/).join(".") : "") +
    ` "${(el.value || el.textContent || el.placeholder || "").trim().slice(0, 24)}"`;
  const measure = (el, pseudo) => {
    const style = getComputedStyle(el, pseudo || null);
    const bg = backdrop(el);
    const color = parse(style.color);
    const alpha = color.a * opacity(el) * (pseudo ? Number(style.opacity || 1) : 1);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    return {
      what: describe(el) + (pseudo || ""), ratio: ratio(over({ ...color, a: alpha }, bg), bg), need: large ? 3 : 4.5,
      color: style.color, background: rgb(bg),
    };
  };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible" &&
    !el.closest(".visually-hidden, [hidden], option, optgroup");

  const out = {};
  out.named = named.map(({ selector, pseudo }) => {
    const el = document.querySelector(selector);
    return el ? { selector, ...measure(el, pseudo) } : { selector, missing: true };
  });
  if (sweep) {
    const checked = [];
    for (const el of document.querySelectorAll("body *")) {
      if (!shown(el) || el.closest(":disabled")) continue;
      const field = el.matches("input, select, textarea");
      const ownText = Array.from(el.childNodes).some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
      if (field || ownText) checked.push(measure(el));
      if (el.matches("input[placeholder]") && el.value === "") checked.push(measure(el, "::placeholder"));
    }
    out.checked = checked.length;
    out.failures = checked.filter((c) => c.ratio < c.need);
  }
  if (focus) {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    const width = style.outlineStyle === "none" ? 0 : parseFloat(style.outlineWidth);
    out.focus = {
      what: describe(el), id: el.id, tag: el.tagName.toLowerCase(), width,
      ratio: width > 0 ? ratio(parse(style.outlineColor), backdrop(el.parentElement)) : 0,
      inside: (() => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < window.innerHeight;
      })(),
    };
  }
  return out;
}

// The status line's look in each of its kinds, the text set as the page would.
async function statusContrast(page, selector, kinds) {
  const out = [];
  for (const kind of kinds) {
    await page.locator(selector).evaluate((el, k) => {
      el.textContent = "A status line of kind " + k;
      el.className = "status " + k;
    }, kind);
    out.push(...(await page.evaluate(look, { named: [{ selector }] })).named.map((m) => ({ ...m, kind })));
  }
  return out;
}

// Starting from the top of the document, Tab through every stop until the focus leaves the page or comes
// back round; each stop is measured as `look` does.
async function tabStops(page) {
  await page.mouse.click(1, 1);
  await page.evaluate(() => { window.__walked = []; });
  const stops = [];
  for (let i = 0; i < 200; i++) {
    await page.keyboard.press("Tab");
    const again = await page.evaluate(() => {
      const el = document.activeElement;
      const seen = el === document.body || window.__walked.includes(el);
      window.__walked.push(el);
      return seen;
    });
    if (again) break;
    stops.push((await page.evaluate(look, { focus: true })).focus);
  }
  return stops;
}

const boxOf = (page, selector) => page.locator(selector).evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
});

// ---- Tests ---------------------------------------------------------------------------------------------------

describe("secret check", () => {
  it("shows Node's check for the same input on all three pages, and none for an empty secret", async () => {
    const { golden, rows } = checkCases();
    // The reference agrees with the engine's vectors, so it can judge the pages.
    if (golden) for (const c of rows) assert.equal(nodeSecretCheck(c.secret, c.passphrase), c.check, JSON.stringify(c));

    const shownOn = {};
    for (const name of PAGE_NAMES) {
      const page = await openPage(name);
      // One labelled group with its explanation, empty before anything is typed.
      const group = page.getByRole("group", { name: "Secret check" });
      assert.equal(await group.count(), 1, name);
      assert.equal(await group.getAttribute("title"), EXPLANATION, name);
      const description = await group.getAttribute("aria-describedby");
      assert.equal(await page.locator(`#${description}`).textContent(), EXPLANATION, name);
      assert.equal(await text(page, "#secret-check"), NO_CHECK, name);

      shownOn[name] = [];
      for (const c of rows) {
        await typeSecret(page, c.secret, c.passphrase);
        const expected = nodeSecretCheck(c.secret, c.passphrase);
        const shown = await shownCheck(page, expected);
        assert.equal(shown, expected, `${name}: ${JSON.stringify(c)}`);
        shownChecks.add(shown);
        shownOn[name].push(shown);
      }
      // The same input later, after others: the same check.
      await typeSecret(page, rows[0].secret, rows[0].passphrase);
      assert.equal(await shownCheck(page, shownOn[name][0]), shownOn[name][0], name);

      // Key by key, as a person types: the check follows every key, secret first, then the passphrase.
      await typeSecret(page, "", "");
      assert.equal(await shownCheck(page, NO_CHECK), NO_CHECK, name);
      await page.locator("#secret").pressSequentially(SECRET);
      assert.equal(await shownCheck(page, nodeSecretCheck(SECRET, "")), nodeSecretCheck(SECRET, ""), name);
      await page.locator("#passphrase").pressSequentially("TREZOR");
      assert.equal(await shownCheck(page, nodeSecretCheck(SECRET, "TREZOR")), nodeSecretCheck(SECRET, "TREZOR"), name);
      for (let i = 0; i < "TREZOR".length; i++) await page.locator("#passphrase").press("Backspace");
      assert.equal(await shownCheck(page, nodeSecretCheck(SECRET, "")), nodeSecretCheck(SECRET, ""), name);

      // No secret, no check, whatever the passphrase.
      await typeSecret(page, "", "TREZOR");
      assert.equal(await shownCheck(page, NO_CHECK), NO_CHECK, name);
      await page.close();
    }
    assert.deepEqual(shownOn.verify, shownOn.console);
    assert.deepEqual(shownOn.register, shownOn.console);
  });

  it("shows another check for one changed character, and the same for blanks around the secret", async () => {
    const base = [SECRET, ""];
    const changes = [
      ["a letter replaced by a look-alike", "correct horse battery stapIe", ""],
      ["a letter doubled", "correct horse batttery staple", ""],
      ["a letter dropped", "correct horse batery staple", ""],
      ["two letters swapped", "correct hrose battery staple", ""],
      ["a capital letter", "Correct horse battery staple", ""],
      ["the last letter moved into the passphrase", SECRET.slice(0, -1), "e"],
      ["a passphrase of one blank", SECRET, " "],
      ["a composed letter instead of a decomposed one", "correct horse battery stapl\u00e9", ""],
    ];
    // Blanks around the secret are not part of it: the same secret, the same check.
    const sameSecret = [
      ["a blank at the end", SECRET + " ", ""],
      ["a blank at the start", " " + SECRET, ""],
      ["a no-break space and an ideographic space around it", "\u00a0" + SECRET + "\u3000", ""],
    ];
    const baseCheck = nodeSecretCheck(...base);
    for (const [why, secret, passphrase] of changes) {
      assert.notEqual(nodeSecretCheck(secret, passphrase), baseCheck, `pick another input for "${why}"`);
    }
    for (const name of PAGE_NAMES) {
      const page = await openPage(name);
      for (const [why, secret, passphrase] of changes) {
        await typeSecret(page, ...base);
        assert.equal(await shownCheck(page, baseCheck), baseCheck, `${name}, before "${why}"`);
        await typeSecret(page, secret, passphrase);
        const expected = nodeSecretCheck(secret, passphrase);
        assert.equal(await shownCheck(page, expected), expected, `${name}: ${why}`);
        shownChecks.add(expected);
      }
      for (const [why, secret, passphrase] of sameSecret) {
        await typeSecret(page, "another secret", "");
        await typeSecret(page, secret, passphrase);
        assert.equal(await shownCheck(page, baseCheck), baseCheck, `${name}: ${why}`);
      }
      await page.close();
    }
  });

  it("shows the check of the latest input when an earlier one is answered late", async () => {
    // The next SHA-256 the page asks for is answered only when released.
    function holdNextDigest() {
      const digest = SubtleCrypto.prototype.digest;
      window.__hold = { next: false, release: () => {} };
      SubtleCrypto.prototype.digest = function (...args) {
        const answer = digest.apply(this, args);
        if (!window.__hold.next) return answer;
        window.__hold.next = false;
        return new Promise((resolve) => { window.__hold.release = () => resolve(answer); });
      };
    }
    for (const name of PAGE_NAMES) {
      const page = await openPage(name, { init: { fn: holdNextDigest } });
      await page.evaluate(() => { window.__hold.next = true; });
      await typeSecret(page, "an earlier secret", "");
      await typeSecret(page, SECRET, "");
      const latest = nodeSecretCheck(SECRET, "");
      assert.equal(await shownCheck(page, latest), latest, name);
      await page.evaluate(() => window.__hold.release());
      assert.equal(await text(page, "#secret-check"), latest, `${name} shows the overtaken input's check`);
      await page.close();
    }
  });

  it("sends nothing while typing, and goes with the secret when the page wipes it", async () => {
    const submits = {
      console: { button: "#generate", done: (page) => page.waitForSelector("#mnemonic-view:not([hidden])", { timeout: 30000 }) },
      verify: { button: "#approve", done: (page) => page.waitForFunction(() => /^(✅|❌)/.test(document.getElementById("status").textContent), null, { timeout: 60000 }) },
      register: { button: "#submitBtn", done: (page) => page.waitForFunction(() => /^(✅|❌)/.test(document.getElementById("status").textContent), null, { timeout: 60000 }) },
    };
    for (const name of PAGE_NAMES) {
      const page = await openPage(name);
      await page.evaluate(() => document.fonts.ready);
      const before = browser.requests.length;
      for (const [secret, passphrase] of [["typing-only secret", ""], ["typing-only secret", "and a passphrase"], [SECRET, "TREZOR"]]) {
        await page.fill("#secret", "");
        await page.fill("#passphrase", "");
        await page.locator("#secret").pressSequentially(secret);
        await page.locator("#passphrase").pressSequentially(passphrase);
        typedSecrets.add(secret).add(passphrase);
        const expected = nodeSecretCheck(secret, passphrase);
        assert.equal(await shownCheck(page, expected), expected, name);
        shownChecks.add(expected);
      }
      assert.deepEqual(browser.requests.slice(before).map((r) => `${r.method} ${r.url}`), [], `${name} made requests while typing`);

      // Sent on: the page empties the secret field, and the check with it.
      await page.click(submits[name].button);
      await submits[name].done(page);
      assert.equal(await page.inputValue("#secret"), "", name);
      assert.equal(await shownCheck(page, NO_CHECK), NO_CHECK, name);
      assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]), [0, 0, ""], name);
      if (name === "console") {
        // Leaving the view wipes the passphrase too.
        await page.click("#exit");
        assert.equal(await shownCheck(page, NO_CHECK), NO_CHECK);
      }
      await page.close();
    }
  });
});

describe("contrast", () => {
  // Small text that carries meaning, named: it must be there and pass, whatever the sweep finds.
  const NAMED = {
    console: [
      { selector: "#secret", pseudo: "::placeholder" }, { selector: "#passphrase", pseudo: "::placeholder" },
      { selector: "label[for=passphrase] .muted" }, { selector: "#secret-check" }, { selector: "#secret-check-label" },
      { selector: ".foot" }, { selector: ".tagline" }, { selector: ".clock .time" }, { selector: ".clocks-speed" },
      { selector: ".mode-tabs [aria-selected=false]" },
    ],
    consoleView: [
      { selector: "#words .num" }, { selector: "#overview-groups .pending" }, { selector: "#overview-groups .done" },
      { selector: "#overview-groups span.active" }, { selector: "#overview-label" }, { selector: ".keys" },
      { selector: "#pw-strength" }, { selector: ".panel-title" }, { selector: ".identity-head label" },
    ],
    verify: [
      { selector: "#secret", pseudo: "::placeholder" }, { selector: "#passphrase", pseudo: "::placeholder" },
      { selector: "label[for=passphrase]" }, { selector: "#secret-check" }, { selector: "#secret-check-label" },
      { selector: ".code-label" }, { selector: ".info dt" }, { selector: ".warning p" }, { selector: ".foot" },
    ],
    register: [
      { selector: "#secret", pseudo: "::placeholder" }, { selector: "#passphrase", pseudo: "::placeholder" },
      { selector: "label[for=passphrase]" }, { selector: "#secret-check" }, { selector: "#secret-check-label" },
      { selector: ".code-box .code-label" }, { selector: ".info-label" }, { selector: ".form-group small" },
      { selector: "#tokenStatus" }, { selector: ".warning p" }, { selector: ".footer" },
    ],
  };
  const STATUS = {
    console: [["#home-status", ["error", "success", "info"]]],
    consoleView: [["#view-status", ["error", "success", "info"]]],
    verify: [["#status", ["info", "success", "error"]]],
    register: [["#status", ["info", "success", "error"]]],
  };

  async function assertContrast(page, state) {
    const result = await page.evaluate(look, { named: NAMED[state], sweep: true });
    for (const m of result.named) {
      assert.ok(!m.missing, `${state}: nothing matches ${m.selector}`);
      assert.ok(m.ratio >= 4.5, `${state}: ${m.what} is ${m.color} on ${m.background}, ${m.ratio}:1`);
    }
    for (const [selector, kinds] of STATUS[state]) {
      for (const m of await statusContrast(page, selector, kinds)) {
        assert.ok(m.ratio >= 4.5, `${state}: ${selector} as ${m.kind} is ${m.color} on ${m.background}, ${m.ratio}:1`);
      }
    }
    assert.ok(result.checked > NAMED[state].length, `${state}: the sweep measured only ${result.checked} elements`);
    assert.deepEqual(result.failures.map((f) => `${f.what}: ${f.color} on ${f.background}, ${f.ratio}:1 < ${f.need}:1`), [], state);
  }

  it("gives all text at least 4.5:1 on every page, the named small texts and each kind of status line included", async () => {
    for (const name of PAGE_NAMES) {
      const page = await openPage(name);
      await page.evaluate(() => document.fonts.ready);
      await assertContrast(page, name);
      if (name === "console") {
        // The batch view with its overview past the first batch, the password, the identity box and the
        // QR warning on show.
        await generate(page, { passphrase: "pass-phrase-42" });
        await page.keyboard.press("ArrowRight");
        await page.click("#pw-generate");
        await page.click("#identity-toggle");
        await page.click("#pw-generate");
        await page.click("#pw-second");
        await assertContrast(page, "consoleView");
        await page.click("#ptab-qr");
        assert.equal(await page.locator("#qr-warning").isVisible(), true);
        await assertContrast(page, "consoleView");
      }
      await page.close();
    }
  });
});

describe("keyboard", () => {
  const FIRST_IN_FORM = { console: "tab-orv", verify: "secret", register: "secret" };
  const TARGET = { console: "main", verify: "approve-form", register: "registerForm" };

  it("starts at a skip link that shows when focused and leads into the form", async () => {
    for (const name of PAGE_NAMES) {
      const page = await openPage(name);
      const link = page.locator(".skip-link");
      assert.equal(await link.textContent(), "Skip to the form", name);
      // Out of sight until focused.
      assert.ok((await boxOf(page, ".skip-link")).bottom <= 0, `${name}: the skip link shows without focus`);
      await page.mouse.click(1, 1);
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.className), "skip-link", name);
      const box = await boxOf(page, ".skip-link");
      assert.ok(box.top >= 0 && box.bottom > box.top && box.left >= 0, `${name}: the focused skip link is not on screen: ${JSON.stringify(box)}`);
      await page.keyboard.press("Enter");
      assert.equal(await page.evaluate(() => document.activeElement.id), TARGET[name], name);
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.id), FIRST_IN_FORM[name], name);
      await page.close();
    }
  });

  it("draws a focus ring of at least 3:1 around every control reached with Tab", async () => {
    // Each walk, and a control it must pass on the way.
    const walks = [];
    for (const name of PAGE_NAMES) {
      const page = await openPage(name);
      walks.push([name, "secret", await tabStops(page)]);
      if (name === "console") {
        await generate(page);
        await page.click("#identity-toggle");
        await page.click("#pw-generate");
        walks.push(["console batch view", "pw-copy", await tabStops(page)]);
        await page.click("#ptab-qr");
        walks.push(["console QR view", "qr-copy", await tabStops(page)]);
      }
      await page.close();
    }
    for (const [name, control, stops] of walks) {
      const ids = stops.map((s) => s.id);
      assert.match(stops[0]?.what || "", /^a\.skip-link /, `${name}: the first stop is ${stops[0]?.what}`);
      assert.ok(ids.includes(control), `${name}: the walk missed #${control}: ${ids.join(" ")}`);
      for (const s of stops) {
        assert.ok(s.width >= 2, `${name}: ${s.what} has no focus ring`);
        assert.ok(s.ratio >= 3, `${name}: ${s.what}'s focus ring is ${s.ratio}:1 against its surroundings`);
        assert.ok(s.inside, `${name}: ${s.what} is focused off screen`);
      }
    }
  });
});

describe("world clocks", () => {
  it("sit under the form on screens up to 700 pixels wide, above it on wider ones", async () => {
    const page = await openPage("console");
    for (const [width, below] of [[1280, false], [701, false], [700, true], [400, true]]) {
      await page.setViewportSize({ width, height: 900 });
      const clocks = await boxOf(page, ".clocks");
      const form = await boxOf(page, "main");
      const foot = await boxOf(page, ".foot");
      if (below) {
        assert.ok(clocks.top >= form.bottom, `${width} px: clocks at ${clocks.top}, form ends at ${form.bottom}`);
        assert.ok(foot.top >= clocks.bottom, `${width} px: the footer is above the clocks`);
      } else {
        assert.ok(clocks.bottom <= form.top, `${width} px: clocks end at ${clocks.bottom}, form starts at ${form.top}`);
      }
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${width} px is ${overflow} px too wide`);
    }
    await page.close();
  });

  it("do not scroll by themselves when less motion is asked for, unless the person picks a speed", async () => {
    const strip = (page) => page.evaluate(() => {
      const s = document.getElementById("clock-strip");
      return { left: s.scrollLeft, page: Math.round(s.scrollLeft / s.clientWidth), transform: getComputedStyle(s).transform };
    });
    const moved = (page, from) => page.waitForFunction((left) => document.getElementById("clock-strip").scrollLeft !== left, from.left,
      { timeout: 5000, polling: 50 });

    // As shipped the strip moves on every ten seconds of the page clock.
    let page = await openPage("console", { motion: "no-preference" });
    assert.equal(await page.inputValue("#clock-speed"), "10");
    let start = await strip(page);
    await page.clock.fastForward("00:11");
    await moved(page, start);
    await page.close();

    page = await openPage("console", { motion: "reduce" });
    assert.equal(await page.inputValue("#clock-speed"), "0");
    start = await strip(page);
    await page.clock.fastForward("01:05");
    // A smooth scroll would run on the compositor's own time: give it that before looking again.
    await page.waitForTimeout(1000);
    assert.deepEqual(await strip(page), start);
    // A dot jumps straight to its page.
    await page.click("#clock-dots button >> nth=2");
    assert.equal((await strip(page)).page, start.page + 2);
    // Picked by the person, a speed applies.
    start = await strip(page);
    await page.selectOption("#clock-speed", "5");
    await page.clock.fastForward("00:09");
    await moved(page, start);
    await page.close();
  });
});

describe("actionable errors on the console", () => {
  const unreachable = (base) => `✕ Cannot reach the ORV-42 service at ${base} - is it running?`;
  const TOKEN_CHANGED = "✕ The access token changed (the service was restarted): open the new access URL printed at its start.";

  async function setIndex(page, value) {
    await page.fill("#identity-index", value);
    await page.press("#identity-index", "Enter");
    await page.locator("#identity-index").evaluate((el) => el.blur());
  }

  it("says a stopped service cannot be reached and a restarted one changed its token, until the next action", async () => {
    let own = await startService();
    const page = await browser.context.newPage();
    await page.goto(consoleURL(own.base, own.token));
    try {
      await generate(page);
      await page.click("#identity-toggle");
      await waitText(page, "#identity-type", "USERID #001");

      // Stopped: another identity cannot be fetched, and the line stays past the errors' five seconds.
      await own.stop();
      await setIndex(page, "2");
      await waitText(page, "#view-status", unreachable(own.base));
      await page.clock.fastForward("00:10");
      assert.equal(await text(page, "#view-status"), unreachable(own.base));
      assert.equal(await text(page, "#identity-type"), "USERID #001", "the identity on show stays");

      // Started again on the same port, with a new token: the page's token is refused.
      own = await startService({ port: own.port });
      await setIndex(page, "3");
      await waitText(page, "#view-status", TOKEN_CHANGED);
      await page.clock.fastForward("00:10");
      assert.equal(await text(page, "#view-status"), TOKEN_CHANGED);

      // Home: the wallet call says the same, and keeps saying it.
      await page.click("#exit");
      await typeSecret(page, SECRET, "");
      await page.click("#generate");
      await waitText(page, "#home-status", TOKEN_CHANGED);
      await page.clock.fastForward("01:00");
      assert.equal(await text(page, "#home-status"), TOKEN_CHANGED);
      assert.equal(await page.inputValue("#secret"), SECRET, "the secret stays for another try");

      await own.stop();
      await page.click("#generate");
      await waitText(page, "#home-status", unreachable(own.base));
      await page.clock.fastForward("01:00");
      assert.equal(await text(page, "#home-status"), unreachable(own.base));

      // The next action replaces it; an ordinary error still clears itself on the same clock.
      await page.fill("#secret", "short");
      await page.click("#generate");
      assert.equal(await text(page, "#home-status"), "⚠ Secret must be 8+ characters");
      await page.clock.fastForward("00:06");
      assert.equal(await text(page, "#home-status"), "");
    } finally {
      await page.close();
      await own.stop();
    }
  });
});

describe("structure", () => {
  // axe-core (tests/browser/node_modules), run in the page as the page is served; its findings, with the
  // elements each names.
  const AXE = fs.readFileSync(path.join(SOURCE_DIR, "tests/browser/node_modules/axe-core/axe.min.js"), "utf8");
  async function axeFindings(page) {
    await page.evaluate(AXE);
    return page.evaluate(async () => (await window.axe.run(document)).violations
      .map((v) => ({ rule: v.id, nodes: v.nodes.map((n) => n.target.join(" ")) })));
  }

  it("gives each page one level-one heading and leaves axe-core nothing to report", async () => {
    // A browser of its own, on the real clock: axe-core waits on timers of its own.
    const own = await launchBrowser();
    try {
      const setup = await post("/api/server/setup", {});
      const pages = [
        { name: "console", url: await ADDRESSES.console(), heading: "ORV-42" },
        { name: "verify", url: await ADDRESSES.verify(), heading: "DUVO Authentication" },
        { name: "user registration", url: await ADDRESSES.register(), heading: "DUVO ORV-42" },
        { name: "server registration", url: setup.register_url, heading: "DUVO ORV-42" },
      ];
      for (const p of pages) {
        const page = await own.context.newPage();
        const res = await page.goto(p.url);
        assert.equal(res.status(), 200, p.name);
        await page.waitForLoadState("load");
        assert.deepEqual(await page.locator("h1").allTextContents(), [p.heading], p.name);
        assert.deepEqual(await axeFindings(page), [], p.name);
        // The console's identity view, with its approval-key section, as well.
        if (p.name === "console") {
          await page.waitForFunction(() => document.querySelectorAll(".clock").length > 0);
          await page.fill("#secret", SECRET);
          await page.selectOption("#word-count", "9");
          await page.click("#generate");
          await page.waitForSelector("#mnemonic-view:not([hidden])", { timeout: 30000 });
          await page.click("#identity-toggle");
          await page.waitForFunction(() => /^🔑 Approval Key: +none$/.test(document.getElementById("key-state").textContent),
            null, { timeout: 30000 });
          await page.click("#enroll-toggle");
          assert.deepEqual(await axeFindings(page), [], "console identity view");
        }
        await page.close();
      }
      assert.deepEqual(own.problems, []);
    } finally {
      await own.close();
    }
  });
});

describe("a console opened without a valid token", () => {
  const NO_TOKEN = "🔐 This page was opened without the access token: open the access URL that the service printed when it started (…/?token=…)";
  const STALE_TOKEN = "🔐 The access token in this page's address is no longer valid (was the service restarted?): open the new " +
    "access URL that the service printed when it started; as a service: journalctl -u orv42 -o cat | grep 'Access token'";

  it("says a token from before a restart is no longer valid and where the new one is printed, never showing either", async () => {
    let own = await startService();
    const oldToken = own.token;
    await own.stop();
    own = await startService({ port: own.port });
    try {
      assert.notEqual(own.token, oldToken);
      const cases = [
        { name: "the token of the previous start", url: consoleURL(own.base, oldToken), shown: STALE_TOKEN },
        { name: "an empty token", url: `${own.base}/?token=`, shown: NO_TOKEN },
        { name: "no token", url: `${own.base}/`, shown: NO_TOKEN },
      ];
      for (const c of cases) {
        const page = await browser.context.newPage();
        await page.goto(c.url);
        await waitText(page, "#home-status", c.shown).catch(async () =>
          assert.fail(`${c.name}: the page says ${JSON.stringify(await text(page, "#home-status"))}`));
        const html = await page.content();
        assert.ok(!html.includes(oldToken) && !html.includes(own.token), `${c.name}: the page carries a token`);
        // Nothing is sent with no token to send; the line stays as it was.
        const before = browser.requests.length;
        await typeSecret(page, SECRET, "");
        await page.click("#generate");
        assert.equal(await text(page, "#home-status"), c.shown, c.name);
        assert.equal(browser.requests.slice(before).filter((r) => r.url.includes("/api/")).length, 0, c.name);
        await page.close();
      }
    } finally {
      await own.stop();
    }
  });
});

describe("clipboard", () => {
  // The page's clipboard, counted: reads and writes the page makes, and reads and writes of the test's
  // own that pass by the count. A refused read and a page in the background can be asked for.
  function countClipboard({ refuseRead, background }) {
    const read = Clipboard.prototype.readText;
    const write = Clipboard.prototype.writeText;
    const clip = {
      reads: 0, settled: 0, writes: 0, focused: !background,
      read: () => read.call(navigator.clipboard),
      write: (t) => write.call(navigator.clipboard, t),
    };
    window.__clip = clip;
    Clipboard.prototype.readText = function () {
      clip.reads++;
      const held = refuseRead ? Promise.reject(new DOMException("Read permission denied.", "NotAllowedError")) : read.call(this);
      return held.finally(() => { clip.settled++; });
    };
    Clipboard.prototype.writeText = function (t) {
      clip.writes++;
      return write.call(this, t);
    };
    if (background) Document.prototype.hasFocus = () => clip.focused;
  }

  const CASES = [
    { name: "the password, still there: emptied", button: "#pw-copy", emptied: true },
    { name: "the words of the QR view, still there: emptied", button: "#qr-copy", emptied: true },
    { name: "replaced by the person's own copy: kept", button: "#pw-copy", replaceWith: "a note of my own", emptied: false },
    { name: "reading refused: left alone", button: "#pw-copy", refuseRead: true, emptied: false },
    { name: "page in the background: emptied once it has the focus again", button: "#pw-copy", background: true, emptied: true },
  ];

  it("empties the clipboard 30 seconds after Copy if it still holds what was copied", async () => {
    for (const c of CASES) {
      const page = await openPage("console", { init: { fn: countClipboard, arg: c } });
      await generate(page);
      if (c.button === "#qr-copy") {
        await page.click("#ptab-qr");
        await page.click("#qr-copy");
        await waitText(page, "#qr-copy", "COPIED!");
      } else {
        await page.click("#pw-generate");
        await page.click("#pw-copy");
        await waitText(page, "#pw-copy", "Copied!");
      }
      const copied = await page.evaluate(() => window.__clip.read());
      assert.ok(copied.length >= 9, c.name);
      if (c.replaceWith) await page.evaluate((t) => window.__clip.write(t), c.replaceWith);
      const held = c.replaceWith || copied;
      const writes = await page.evaluate(() => window.__clip.writes);

      // Not before the 30 seconds are up, and then at once.
      await page.clock.fastForward(30000 - 1);
      assert.deepEqual(await page.evaluate(() => [window.__clip.reads, window.__clip.writes]), [0, writes], c.name);
      await page.clock.fastForward(1);
      if (c.background) {
        // Nothing is tried while the page is in the background.
        assert.equal(await page.evaluate(() => window.__clip.reads), 0, c.name);
        assert.equal(await page.evaluate(() => window.__clip.read()), copied, c.name);
        await page.evaluate(() => {
          window.__clip.focused = true;
          window.dispatchEvent(new FocusEvent("focus"));
        });
      }
      await page.waitForFunction(() => window.__clip.settled > 0, null, { timeout: 5000 });
      const after = await page.evaluate(async () => ({ writes: window.__clip.writes, held: await window.__clip.read() }));
      assert.deepEqual(after, { writes: writes + (c.emptied ? 1 : 0), held: c.emptied ? "" : held }, c.name);
      await page.close();
    }
  });
});

describe("privacy of the session", () => {
  it("sent no typed secret and no check anywhere, and logged none", async () => {
    assert.ok(browser.requests.length > 0 && shownChecks.size > 10);
    // Secrets of a few characters would be found anywhere; the longer ones stand for them.
    const secrets = [...typedSecrets].filter((s) => s.trim().length >= 4);
    for (const r of browser.requests) {
      for (const s of secrets) {
        assert.ok(!r.url.includes(encodeURIComponent(s)) && !r.body.includes(s), `${r.method} ${r.url} carries a typed secret`);
      }
      for (const check of shownChecks) {
        assert.ok(!carriesCheck(decodeURIComponent(r.url), check) && !carriesCheck(r.body, check), `${r.method} ${r.url} carries the check ${check}`);
      }
    }
    for (const line of consoleLines) {
      for (const check of shownChecks) assert.ok(!carriesCheck(line, check), `console line carries the check ${check}: ${line}`);
      for (const s of secrets) assert.ok(!line.includes(s), `console line carries a typed secret: ${line}`);
    }
    await auditSettled(service);
    for (const out of [service.stdout(), service.stderr()]) {
      for (const s of secrets) assert.ok(!out.includes(s), "the service wrote a typed secret");
    }
    // Only the failures the tests provoked: a refused token and a stopped service.
    const unexpected = browser.problems.filter((p) => !/Failed to load resource: the server responded with a status of 401/.test(p)
      && !/Failed to load resource: net::ERR_CONNECTION_REFUSED/.test(p));
    assert.deepEqual(unexpected, []);
  });
});
