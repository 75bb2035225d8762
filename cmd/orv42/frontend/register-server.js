// Alternative registration script, served under /static/ but loaded by no page. Its proof depends only on
// the secret, the passphrase, the identity type and the index (not on the setup code or identifier), and it
// sends no local fingerprint. The page's own script is register-identity.js.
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

  // Salt = legacyProofSaltServerWord (servers) or legacyProofSaltUserWord (everything else) +
  // legacyProofSaltInfix + formatted index + legacyProofSaltSuffix.
  const legacyProofSaltServerWord = "server";
  const legacyProofSaltUserWord = "user";
  const legacyProofSaltInfix = "-ORVLG-";
  const legacyProofSaltSuffix = "v1";
  const legacyProofIterations = 600000;
  const MIN_SECRET_CHARS = 8;

  // Same address reading as the page's script: /register-server names the identifier "server" and is
  // always a server.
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
    form: document.getElementById("registerForm"),
    secret: document.getElementById("secret"),
    passphrase: document.getElementById("passphrase"),
    index: document.getElementById("identityIndex"),
    submit: document.getElementById("submitBtn"),
    status: document.getElementById("status"),
    footer: document.querySelector(".footer"),
  };

  const state = { busy: false, expired: false, done: false, refused: false, timer: 0 };

  function setStatus(text, kind) {
    els.status.textContent = text;
    els.status.className = "status " + kind;
  }

  function hex(bytes) {
    return Array.from(bytes, function (b) { return b.toString(16).padStart(2, "0"); }).join("");
  }

  function formatIndex(index) {
    return String(index).padStart(isServer ? 7 : 3, "0");
  }

  // PBKDF2-HMAC-SHA256 over the UTF-8 secret followed by the passphrase (window.orvSecretText from
  // secret-text.js, which a page loads before this script), 256 bits: the proof itself.
  async function deriveProof(secret, passphrase, formattedIndex) {
    const encoder = new TextEncoder();
    const password = window.orvSecretText.password(secret, passphrase);
    let bytes = null;
    try {
      const key = await crypto.subtle.importKey("raw", password, "PBKDF2", false, ["deriveBits"]);
      const word = isServer ? legacyProofSaltServerWord : legacyProofSaltUserWord;
      const salt = encoder.encode(word + legacyProofSaltInfix + formattedIndex + legacyProofSaltSuffix);
      bytes = new Uint8Array(await crypto.subtle.deriveBits(
        { name: "PBKDF2", hash: "SHA-256", salt: salt, iterations: legacyProofIterations }, key, 256));
      return hex(bytes);
    } finally {
      password.fill(0);
      if (bytes) bytes.fill(0);
    }
  }

  function requestBody(proof, index) {
    const body = { code: code, proof: proof, type: isServer ? "server" : "user" };
    if (isServer) {
      body.device_id = index;
    } else {
      body.identity_index = index;
    }
    return body;
  }

  function successText(reply, index) {
    const identity = reply.identity;
    if (!identity || typeof identity !== "object") return "✅ " + type + " registered successfully!";
    if (isServer) {
      const fingerprint = typeof identity.fingerprint === "string" && identity.fingerprint !== "" ? identity.fingerprint : "generated-by-server";
      const deviceID = Number.isInteger(identity.device_id) && identity.device_id > 0 ? identity.device_id : index;
      return "✅ Server registered! Auth Fingerprint: " + fingerprint + " (Device ID: " + String(deviceID).padStart(7, "0") + ")";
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

  // The service's fingerprint of this session, when it sent one.
  function showResult(reply, formattedIndex) {
    const identity = reply.identity;
    if (!identity || typeof identity.fingerprint !== "string" || identity.fingerprint === "") return;
    const box = document.createElement("div");
    box.className = "info";
    box.id = "result";
    box.append(infoRow("Auth Fingerprint (session):", identity.fingerprint, "resultFingerprint"),
      infoRow("Formatted ID:", formattedIndex, "resultFormattedID"),
      infoRow("Note:", "This is a session-specific authentication fingerprint, not the permanent device identity.", "resultNote"));
    els.card.insertBefore(box, els.footer);
  }

  async function register(event) {
    event.preventDefault();
    if (state.busy || state.expired || state.done || state.refused) return;
    const secret = els.secret.value;
    const passphrase = els.passphrase.value;
    const index = parseInt(els.index.value, 10);
    if (Array.from(window.orvSecretText.secret(secret)).length < MIN_SECRET_CHARS) {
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
    setStatus("🔐 Deriving proof locally (600,000 iterations)...", "info");
    state.busy = true;
    els.submit.disabled = true;
    els.secret.value = "";
    els.passphrase.value = "";
    const formattedIndex = formatIndex(index);
    try {
      let proof;
      try {
        if (!window.crypto || !window.crypto.subtle) {
          throw new Error("no built-in cryptography on this page (needs HTTPS, localhost or 127.0.0.1)");
        }
        proof = await deriveProof(secret, passphrase, formattedIndex);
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
          body: JSON.stringify(requestBody(proof, index)),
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
        setStatus(successText(reply, index), "success");
        els.form.hidden = true;
        showResult(reply, formattedIndex);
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

  function formatLeft(seconds) {
    const h = Math.floor(seconds / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    const two = function (n) { return String(n).padStart(2, "0"); };
    if (h > 0) return h + "h " + two(m) + "m " + two(s) + "s";
    if (m > 0) return m + "m " + two(s) + "s";
    return s + "s";
  }

  // Same count as the page's script: the code's remaining life as the service rendered it into the
  // timer, against a wall-clock deadline.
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
