// Identity registration: the master secret, passphrase and index become, in this browser, a proof bound to
// this setup code, identity type and identifier. Only the proof, the code and a fingerprint of the rest of
// the derivation are sent, with the token from the page's own address.
(function () {
  "use strict";

  // Diagnostics never show long texts (a proof, a code, a secret pasted by mistake) in the console.
  const consoleLog = console.log.bind(console);
  console.log = function () {
    consoleLog.apply(null, Array.prototype.map.call(arguments, function (arg) {
      if (typeof arg !== "string") return arg;
      const chars = Array.from(arg);
      return chars.length > 32 ? chars.slice(0, 16).join("") + "...[REDACTED]" : arg;
    }));
  };

  // Registration-proof salt = registrationProofSaltPrefix + upper-cased type + ":" + identifier + ":" +
  // code + ":" + formatted index + ":" + registrationProofSaltVersion. Registrations made before stay
  // reproducible only with these exact bytes; a unit test reads them from this file.
  const registrationProofSaltPrefix = "ORVREG-";
  const registrationProofSaltVersion = "v1";
  const registrationProofIterations = 600000;
  const MIN_SECRET_CHARS = 8;

  // The secret and passphrase as every face derives from them, and the secret check (secret-text.js).
  const secretText = window.orvSecretText;

  // The 30 words of the local fingerprint; three digest bytes (mod 30) pick one each.
  const localFingerprintWords = [
    "allow", "arrive", "air", "budget", "bonus", "bleak", "crystal", "dragon", "eagle", "forest",
    "golden", "hidden", "iron", "jade", "keeper", "light", "magic", "night", "ocean", "phoenix",
    "quantum", "river", "stone", "thunder", "united", "valor", "water", "xenon", "yellow", "zenith",
  ];

  // The setup address names the code, type, identifier and token. The server page's address
  // (/register-server) names the identifier "server" instead of "id" and has no type: it is always a
  // server.
  const query = new URLSearchParams(window.location.search);
  const onServerPage = window.location.pathname === "/register-server";
  const code = query.get("code") || "";
  const type = onServerPage ? "server" : query.get("type") || "";
  const identifier = (onServerPage ? query.get("server") : query.get("id")) || "";
  const token = query.get("token") || "";
  const isServer = type === "server";

  function replacePage(message) {
    const text = document.createElement("p");
    text.className = "status error";
    text.setAttribute("role", "alert");
    text.textContent = message;
    document.body.replaceChildren(text);
  }

  if (code === "" || type === "" || identifier === "") {
    replacePage("Missing required parameters");
    return;
  }
  const els = {
    card: document.getElementById("card"),
    info: document.querySelector(".info"),
    timer: document.getElementById("timer"),
    identifier: document.getElementById("identifier"),
    identifierLabel: document.getElementById("identifier").previousElementSibling,
    form: document.getElementById("registerForm"),
    secret: document.getElementById("secret"),
    passphrase: document.getElementById("passphrase"),
    index: document.getElementById("identityIndex"),
    submit: document.getElementById("submitBtn"),
    status: document.getElementById("status"),
    footer: document.querySelector(".footer"),
    check: document.getElementById("secret-check"),
  };

  const state = { busy: false, expired: false, done: false, refused: false, timer: 0, check: 0 };

  function setStatus(text, kind) {
    els.status.textContent = text;
    els.status.className = "status " + kind;
  }

  function hex(bytes) {
    return Array.from(bytes, function (b) { return b.toString(16).padStart(2, "0"); }).join("");
  }

  // Servers: 7 digits (0001000); users: 3 digits (007).
  function formatIndex(index) {
    return String(index).padStart(isServer ? 7 : 3, "0");
  }

  // PBKDF2-HMAC-SHA256 over the UTF-8 secret followed by the passphrase (secretText.password: NFKD, the
  // secret trimmed), 512 bits: the first 32 bytes are the proof, the SHA-256 of the last 32 bytes picks
  // the local fingerprint words.
  async function deriveRegistration(secret, passphrase, formattedIndex) {
    const encoder = new TextEncoder();
    const password = secretText.password(secret, passphrase);
    let bytes = null;
    try {
      const key = await crypto.subtle.importKey("raw", password, "PBKDF2", false, ["deriveBits"]);
      const salt = encoder.encode(registrationProofSaltPrefix + type.toUpperCase() + ":" + identifier + ":" + code + ":" + formattedIndex + ":" + registrationProofSaltVersion);
      bytes = new Uint8Array(await crypto.subtle.deriveBits(
        { name: "PBKDF2", hash: "SHA-256", salt: salt, iterations: registrationProofIterations }, key, 512));
      const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes.slice(32)));
      const words = [digest[0], digest[1], digest[2]].map(function (b) { return localFingerprintWords[b % 30]; });
      return { proof: hex(bytes.subarray(0, 32)), fingerprint: words.join("-") };
    } finally {
      password.fill(0);
      if (bytes) bytes.fill(0);
    }
  }

  // Shows the check of the fields' current values; an answer overtaken by newer typing is dropped.
  async function updateSecretCheck() {
    const seq = ++state.check;
    const secret = els.secret.value;
    let check = "";
    if (secret !== "" && window.crypto && window.crypto.subtle) {
      try {
        check = await secretText.check(secret, els.passphrase.value);
      } catch (e) {
        check = "";
      }
    }
    if (seq === state.check) els.check.textContent = check || "—";
  }

  // Key order as the service documents it; servers name themselves by server_id, users by username.
  function requestBody(derived, index) {
    const body = { code: code, proof: derived.proof, fingerprint: derived.fingerprint };
    if (isServer) {
      body.server_id = identifier;
      body.type = "server";
      body.device_id = index;
    } else {
      body.username = identifier;
      body.type = "user";
      body.identity_index = index;
    }
    return body;
  }

  function successText(reply, localFingerprint, index) {
    const identity = reply.identity;
    if (!identity || typeof identity !== "object") return "✅ " + type + " registered successfully!";
    if (isServer) {
      const fingerprint = typeof identity.fingerprint === "string" && identity.fingerprint !== "" ? identity.fingerprint : localFingerprint;
      const deviceID = Number.isInteger(identity.device_id) && identity.device_id > 0 ? identity.device_id : index;
      return "✅ Server registered! Device Fingerprint: " + fingerprint + " (Device ID: " + String(deviceID).padStart(7, "0") + ")";
    }
    const userIndex = Number.isInteger(identity.index) && identity.index > 0 ? identity.index : index;
    return "✅ User " + identity.first_name + "." + identity.last_name + " registered! (Index: " + String(userIndex).padStart(3, "0") + ")";
  }

  function infoRow(label, value, valueId) {
    const row = document.createElement("div");
    row.className = "info-item";
    const l = document.createElement("span");
    l.className = "info-label";
    l.textContent = label;
    const v = document.createElement("span");
    v.className = "info-value";
    v.id = valueId;
    v.textContent = value;
    row.append(l, v);
    return row;
  }

  // Two fingerprints, each named for what it is: the identity's own, as the service derived it (a
  // server's is its device fingerprint), and the one this browser computed from the registration's
  // derivation (sent with the request; it differs for every code). A server's ID, unknown until the
  // service derived it from the proof, replaces the identifier the address named ("pending").
  function showResult(reply, localFingerprint, formattedIndex) {
    const identity = reply.identity && typeof reply.identity === "object" ? reply.identity : {};
    const box = document.createElement("div");
    box.className = "info";
    box.id = "result";
    if (typeof identity.fingerprint === "string" && identity.fingerprint !== "") {
      box.append(infoRow(isServer ? "Device Fingerprint:" : "Identity Fingerprint:", identity.fingerprint, "resultServiceFingerprint"));
    }
    box.append(infoRow("Registration Fingerprint (this browser):", localFingerprint, "resultFingerprint"),
      infoRow("Formatted ID:", formattedIndex, "resultFormattedID"));
    els.card.insertBefore(box, els.footer);
    if (isServer && typeof identity.server_id === "string" && identity.server_id !== "") {
      els.identifierLabel.textContent = "Server ID:";
      els.identifier.textContent = identity.server_id;
    }
  }

  // One handler for the button and for Enter in any field; the form itself is never submitted.
  async function register(event) {
    event.preventDefault();
    if (state.busy || state.expired || state.done || state.refused) return;
    const secret = els.secret.value;
    const passphrase = els.passphrase.value;
    const index = parseInt(els.index.value, 10);
    if (Array.from(secretText.secret(secret)).length < MIN_SECRET_CHARS) {
      setStatus("Master secret must be at least 8 characters", "error");
      return;
    }
    if (isServer && !(index >= 1000 && index <= 9999999)) {
      setStatus("Device ID must be between 1000 and 9999999 (7 digits: 0001000-9999999)", "error");
      return;
    }
    if (!isServer && !(index >= 1 && index <= 999)) {
      setStatus("User identity index must be between 1 and 999 (3 digits: 001-999)", "error");
      return;
    }
    setStatus("🔐 Deriving proof locally...", "info");
    state.busy = true;
    els.submit.disabled = true;
    els.secret.value = "";
    els.passphrase.value = "";
    updateSecretCheck();
    const formattedIndex = formatIndex(index);
    try {
      let derived;
      try {
        if (!window.crypto || !window.crypto.subtle) {
          // Browsers offer their cryptography only to pages from https:// or from the local machine.
          throw new Error("no built-in cryptography on this page (needs HTTPS, localhost or 127.0.0.1)");
        }
        derived = await deriveRegistration(secret, passphrase, formattedIndex);
      } catch (e) {
        console.log("Proof derivation failed:", e && e.message ? e.message : String(e));
        setStatus("❌ Proof derivation failed: " + (e && e.message ? e.message : String(e)), "error");
        return;
      }
      let res;
      let reply;
      try {
        res = await fetch("/api/identity/register?token=" + encodeURIComponent(token), {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(requestBody(derived, index)),
        });
        reply = await res.json();
      } catch (e) {
        console.log("Registration request failed:", e && e.message ? e.message : String(e));
        setStatus("❌ Network error: " + (e && e.message ? e.message : String(e)), "error");
        return;
      }
      if (res.ok && reply && reply.success === true) {
        state.done = true;
        clearTimeout(state.timer);
        setStatus(successText(reply, derived.fingerprint, index), "success");
        els.form.hidden = true;
        showResult(reply, derived.fingerprint, formattedIndex);
      } else {
        const error = reply && typeof reply.error === "string" && reply.error !== "" ? reply.error : "Registration failed";
        setStatus("❌ " + error, "error");
      }
    } finally {
      state.busy = false;
      els.submit.disabled = state.expired || state.done;
    }
  }

  function expire() {
    state.expired = true;
    els.timer.textContent = "Expired";
    els.timer.classList.add("expired");
    els.submit.disabled = true;
    setStatus("Registration code expired. Please restart the process.", "error");
  }

  // 86399 → "23h 59m 59s", 299 → "4m 59s", 42 → "42s".
  function formatLeft(seconds) {
    const h = Math.floor(seconds / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    const two = function (n) { return String(n).padStart(2, "0"); };
    if (h > 0) return h + "h " + two(m) + "m " + two(s) + "s";
    if (m > 0) return m + "m " + two(s) + "s";
    return s + "s";
  }

  // Counts down the code's own remaining life, which the service wrote into the timer ("<seconds>s",
  // rounded up) when it rendered the page: 24 hours for a setup code, five minutes for a login code.
  // The deadline is a wall-clock time, so neither a throttled timer nor a computer asleep meanwhile
  // can stretch the count; each tick reads the clock again.
  function startCountdown() {
    const life = parseInt(els.timer.textContent, 10);
    if (!(life >= 0)) return;
    const deadline = Date.now() + life * 1000;
    function tick() {
      if (state.done) return;
      const remaining = deadline - Date.now();
      if (remaining <= 0) {
        expire();
        return;
      }
      const left = Math.ceil(remaining / 1000);
      els.timer.textContent = formatLeft(left);
      state.timer = setTimeout(tick, remaining - (left - 1) * 1000);
    }
    tick();
  }

  // The link's token cannot register: the service said why when it rendered the page (with the button
  // off), or the address has none. Nothing can be typed or sent then.
  function refuse(message) {
    state.refused = true;
    els.timer.textContent = "—";
    if (message) setStatus(message, "error");
    for (const control of [els.secret, els.passphrase, els.index, els.submit]) control.disabled = true;
  }

  function showTokenLoaded() {
    const box = document.createElement("div");
    box.className = "info";
    box.id = "tokenStatus";
    box.textContent = "🔐 Secure token loaded";
    els.info.after(box);
  }

  els.form.addEventListener("submit", register);
  els.secret.addEventListener("input", updateSecretCheck);
  els.passphrase.addEventListener("input", updateSecretCheck);
  updateSecretCheck();
  if (token === "") {
    refuse("Missing registration token - please restart setup");
    return;
  }
  if (els.submit.disabled) {
    refuse("");
    return;
  }
  startCountdown();
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", showTokenLoaded);
  } else {
    showTokenLoaded();
  }
  els.secret.focus();
})();
