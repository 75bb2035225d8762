// The console page: purpose proofs computed in this browser, wallet words shown three at a time under
// an idle timer that wipes everything, identities, batch passwords, the QR view and the world clocks.
// The secret never leaves the page and nothing is stored in the browser.
(function () {
  "use strict";

  // Purpose-proof salt = proofSaltPrefix + purpose + proofSaltSuffix. These must be byte for byte the
  // engine's labels (internal/orv42/core/labels.h); a unit test compares them.
  const proofSaltPrefix = "orv42-";
  const proofSaltSuffix = "-v2";
  const proofIterations = 600000;

  // The secret and passphrase as every face derives from them, and the secret check (secret-text.js);
  // approval keys (approval-key.js).
  const secretText = window.orvSecretText;
  const approvalKey = window.orvApprovalKey;

  const WORDS_PER_BATCH = 3;
  const IDLE_SECONDS = 27;
  const STATUS_CLEAR_MS = 5000;
  const AUTO_CLEARED_STATUS_MS = 10000;
  const SUFFIX_MS = 5000;
  const REVEAL_MS = 9000;
  const COPIED_MS = 2000;
  const CLIPBOARD_CLEAR_MS = 30000;
  const WARNING_MS = 5000;
  const QR_SIZE = 144;
  const QR_MIN_MODULE_PX = 2;
  const QR_LIBRARY = "/static/node_modules/qrcodejs/qrcode.min.js";
  const CLOCKS_PER_PAGE = 6;
  const CLOCK_COPIES = 7;
  const CLOCK_PAUSE_MS = 3000;
  const MAX_INDEX = 9999999;
  const DEVICE_INDEX_FROM = 1000;
  const COMPACT_WIDTH = 520;

  const DEFAULT_ALLOWED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?";
  const WORD_COUNTS = [
    { counts: [9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99], preset: 27 },
    { counts: [12, 24], preset: 24 },
  ];
  const CITY_ZONES = {
    "Phnom Penh": "Asia/Phnom_Penh", "Ho Chi Minh": "Asia/Ho_Chi_Minh", "Kuala Lumpur": "Asia/Kuala_Lumpur",
    "Singapore": "Asia/Singapore", "Jakarta": "Asia/Jakarta", "Hong Kong": "Asia/Hong_Kong", "Taipei": "Asia/Taipei",
    "Manila": "Asia/Manila", "Shanghai": "Asia/Shanghai", "Seoul": "Asia/Seoul", "Tokyo": "Asia/Tokyo",
    "Perth": "Australia/Perth", "Sydney": "Australia/Sydney", "Kolkata": "Asia/Kolkata", "Dhaka": "Asia/Dhaka",
    "Karachi": "Asia/Karachi", "Dubai": "Asia/Dubai", "Riyadh": "Asia/Riyadh", "Nairobi": "Africa/Nairobi",
    "Istanbul": "Europe/Istanbul", "Moscow": "Europe/Moscow", "Helsinki": "Europe/Helsinki", "Athens": "Europe/Athens",
    "Berlin": "Europe/Berlin", "Paris": "Europe/Paris", "London": "Europe/London", "Reykjavik": "Atlantic/Reykjavik",
    "Accra": "Africa/Accra", "Sao Paulo": "America/Sao_Paulo", "Buenos Aires": "America/Argentina/Buenos_Aires",
    "New York": "America/New_York", "Toronto": "America/Toronto", "Chicago": "America/Chicago",
    "Denver": "America/Denver", "Los Angeles": "America/Los_Angeles", "Honolulu": "Pacific/Honolulu",
  };

  // ---- Configuration -------------------------------------------------------------------------------

  // The service fills the block in; a value still holding its placeholder counts as missing.
  function readConfig() {
    let raw = {};
    const block = document.getElementById("app-config");
    try {
      const parsed = JSON.parse(block ? block.textContent : "{}");
      if (parsed && typeof parsed === "object") raw = parsed;
    } catch (e) {
      console.warn("orv42: configuration block is not JSON; using defaults");
    }
    const text = (v) => (typeof v === "string" && !/^\{\{[A-Z_]+\}\}$/.test(v) ? v : "");
    return {
      version: text(raw.version),
      token: text(raw.token),
      // "refused" when the address carried a token the service did not accept.
      tokenState: text(raw.tokenState),
      allowedChars: text(raw.allowedChars) || DEFAULT_ALLOWED,
      timezones: text(raw.timezones),
    };
  }

  // The idle delay can only be shortened, through the page address (?idleSeconds=N): the service never
  // sets it, and a longer delay than the standard one is ignored.
  function idleDelaySeconds() {
    const v = Number(new URLSearchParams(window.location.search).get("idleSeconds"));
    return Number.isFinite(v) && v > 0 && v < IDLE_SECONDS ? v : IDLE_SECONDS;
  }

  const NO_TOKEN_TEXT =
    "🔐 This page was opened without the access token: open the access URL that the service printed when it started (…/?token=…)";
  // The address carried a token the service did not accept (the page never shows it): the service was
  // restarted since, or the address is an old one.
  const STALE_TOKEN_TEXT =
    "🔐 The access token in this page's address is no longer valid (was the service restarted?): open the new " +
    "access URL that the service printed when it started; as a service: journalctl -u orv42 -o cat | grep 'Access token'";
  const TOKEN_CHANGED_TEXT =
    "The access token changed (the service was restarted): open the new access URL printed at its start.";
  const unreachableText = () => "Cannot reach the ORV-42 service at " + window.location.origin + " - is it running?";
  const config = readConfig();
  // Why the page has no token: none came with the address, or the service refused the one that did.
  const tokenProblemText = () => (config.tokenState === "refused" ? STALE_TOKEN_TEXT : NO_TOKEN_TEXT);
  const allowed = Array.from(config.allowedChars);
  const idleSeconds = idleDelaySeconds();

  // ---- State ----------------------------------------------------------------------------------------

  const state = {
    mode: 0,
    words: [],
    walletWords: [],
    batch: 0,
    batchCount: 0,
    identity: null,
    identityIndex: 1,
    identityMode: false,
    password: "",
    revealed: false,
    // Bumped whenever the secret-bearing state is wiped, so that late replies are dropped.
    epoch: 0,
    generating: false,
    identityRequest: 0,
    // Set once the service has accepted this page's token: a later refusal means it was restarted.
    tokenAccepted: false,
    enrolling: false,
    // The approval key of the user identity on show: true, false, or null while unknown; keyRequest drops
    // late answers about another identity.
    keyEnrolled: null,
    keyRequest: 0,
    revoking: false,
  };

  const timers = {
    idleTimeout: 0, idleTick: 0, reveal: 0, warning: 0, suffix: 0, pwCopied: 0, qrCopied: 0, clipboard: 0,
  };

  const $ = (id) => document.getElementById(id);
  const els = {};

  // ---- Small helpers ----------------------------------------------------------------------------------

  function pad(n, width) {
    return String(n).padStart(width, "0");
  }

  function clearTimer(name) {
    clearTimeout(timers[name]);
    clearInterval(timers[name]);
    timers[name] = 0;
  }

  // Status lines: a message replaces the previous one; errors and successes clear themselves after
  // five seconds when still shown, unless `keep` asks them to stay until the next message (the person
  // has something to do about them); information stays until replaced or cleared.
  function setStatus(el, text, kind, keep) {
    const seq = (Number(el.dataset.seq) || 0) + 1;
    el.dataset.seq = String(seq);
    el.textContent = text;
    el.className = "status " + kind;
    if ((kind === "error" || kind === "success") && !keep) {
      setTimeout(() => {
        if (el.dataset.seq === String(seq)) clearStatus(el);
      }, STATUS_CLEAR_MS);
    }
    return seq;
  }

  function clearStatus(el) {
    el.dataset.seq = String((Number(el.dataset.seq) || 0) + 1);
    el.textContent = "";
    el.className = "status";
  }

  function apiURL(path) {
    return path + (path.includes("?") ? "&token=" : "?token=") + encodeURIComponent(config.token);
  }

  // A failure the person can do something about: its message stays on show until the next one.
  class ServiceProblem extends Error {}

  // POSTs JSON to one of the generation routes; the reply body is read as JSON when it is JSON. A service
  // that cannot be reached, and one that refuses the token it accepted before, are ServiceProblems.
  async function postAPI(path, body) {
    let res;
    try {
      res = await fetch(apiURL(path), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        cache: "no-store",
        credentials: "same-origin",
      });
    } catch (e) {
      throw new ServiceProblem(unreachableText());
    }
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    data = data && typeof data === "object" ? data : {};
    // The identity route answers 401 for an expired session too; only the token check's refusal counts.
    const tokenRefused = res.status === 401 && !/session/i.test(errorText(data.error));
    if (!tokenRefused) {
      state.tokenAccepted = true;
    } else if (state.tokenAccepted) {
      throw new ServiceProblem(TOKEN_CHANGED_TEXT);
    }
    return { ok: res.ok, status: res.status, data: data };
  }

  function errorText(value) {
    return typeof value === "string" && value !== "" ? value : "";
  }

  // ---- Proof --------------------------------------------------------------------------------------------

  // PBKDF2-HMAC-SHA256 over the UTF-8 secret followed by the passphrase (secretText.password: NFKD, the
  // secret trimmed), salt prefix + purpose + suffix, 600000 iterations, 32 bytes as lower-case hexadecimal.
  async function deriveProof(secret, passphrase, purpose) {
    const password = secretText.password(secret, passphrase);
    try {
      const key = await crypto.subtle.importKey("raw", password, "PBKDF2", false, ["deriveBits"]);
      const salt = new TextEncoder().encode(proofSaltPrefix + purpose + proofSaltSuffix);
      const bits = await crypto.subtle.deriveBits(
        { name: "PBKDF2", hash: "SHA-256", salt: salt, iterations: proofIterations }, key, 256);
      const bytes = new Uint8Array(bits);
      const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
      bytes.fill(0);
      return hex;
    } finally {
      password.fill(0);
    }
  }

  // ---- Secret check ------------------------------------------------------------------------------------

  // The updater of one pair of secret and passphrase fields (named by their keys in els) and the element
  // that shows their check; an answer overtaken by newer typing is dropped.
  function secretCheckFor(secretField, passphraseField, shownIn) {
    let latest = 0;
    return async function () {
      const seq = ++latest;
      const secret = els[secretField].value;
      let check = "";
      if (secret !== "" && window.crypto && window.crypto.subtle) {
        try {
          check = await secretText.check(secret, els[passphraseField].value);
        } catch (e) {
          check = "";
        }
      }
      if (seq === latest) els[shownIn].textContent = check || "—";
    };
  }

  // The home form's fields.
  const updateSecretCheck = secretCheckFor("secret", "passphrase", "secretCheck");

  // ---- Approval key ----------------------------------------------------------------------------------------

  // A user identity (not a device) can enroll the approval key that its logins are then approved with.
  const isUserIndex = (index) => index >= 1 && index < DEVICE_INDEX_FROM;

  // The enrolment form's fields.
  const updateEnrollCheck = secretCheckFor("enrollSecret", "enrollPassphrase", "enrollCheck");

  function wipeEnrollFields() {
    els.enrollSecret.value = "";
    els.enrollPassphrase.value = "";
    updateEnrollCheck();
  }

  function closeEnrollForm() {
    wipeEnrollFields();
    els.enrollForm.hidden = true;
    els.enrollToggle.setAttribute("aria-expanded", "false");
  }

  // Back to the closed action with nothing typed and nothing said: for another identity, or when
  // everything is wiped.
  function resetEnroll() {
    closeEnrollForm();
    closeRevokeConfirm();
    clearStatus(els.enrollStatus);
  }

  // The action is there for the user identity on show, with what the service knows of its key.
  function updateEnrollAction() {
    const shown = Boolean(state.identity) && isUserIndex(state.identityIndex);
    els.enroll.hidden = !shown;
    if (!shown) {
      resetEnroll();
      state.keyRequest += 1;
      showKeyState(null, "");
      return;
    }
    refreshKeyState();
  }

  // ---- Approval key state and revocation ---------------------------------------------------------------

  const KEY_LABEL = "🔑 Approval Key:       ";

  // enrolled: true, false, or null when unknown (`detail` then says why, or nothing while asking).
  function showKeyState(enrolled, detail) {
    state.keyEnrolled = enrolled;
    let value;
    if (enrolled === true) value = "enrolled" + (detail ? " " + detail : "");
    else if (enrolled === false) value = "none";
    else value = detail ? "unknown - " + detail : "checking...";
    els.keyState.textContent = KEY_LABEL + value;
    els.keyState.dataset.state = enrolled === true ? "enrolled" : enrolled === false ? "none" : "unknown";
    els.revokeToggle.hidden = enrolled !== true;
    if (enrolled !== true) closeRevokeConfirm();
  }

  // Asks the service whether the user identity on show has an approval key; an answer about an identity
  // no longer on show, or from before a wipe, is dropped.
  async function refreshKeyState() {
    const user = String(state.identity.user_identity || "");
    const request = ++state.keyRequest;
    const epoch = state.epoch;
    showKeyState(null, "");
    let reply = null;
    let problem = "";
    try {
      reply = await postAPI("/api/identity/approval-key/status", { user: user });
    } catch (e) {
      problem = e && e.message ? e.message : String(e);
    }
    if (request !== state.keyRequest || epoch !== state.epoch) return;
    if (reply && reply.ok && reply.data.success === true && typeof reply.data.enrolled === "boolean") {
      showKeyState(reply.data.enrolled, errorText(reply.data.enrolled_at) ? "since " + reply.data.enrolled_at : "");
    } else {
      showKeyState(null, problem || (reply && errorText(reply.data.error)) || "HTTP error " + (reply ? reply.status : ""));
    }
  }

  function closeRevokeConfirm() {
    els.revokeConfirm.hidden = true;
    els.revokeToggle.setAttribute("aria-expanded", "false");
  }

  // The first step: says what revoking does and waits for a second, explicit click.
  function toggleRevokeConfirm() {
    startIdleTimer();
    if (!els.revokeConfirm.hidden) {
      closeRevokeConfirm();
      return;
    }
    closeEnrollForm();
    clearStatus(els.enrollStatus);
    const user = String(state.identity?.user_identity || "");
    els.revokeQuestion.textContent = "Revoke the approval key of " + user + "? Its logins are then approved " +
      "without proof of the person (\"verified\": false) until a key is enrolled again.";
    els.revokeConfirm.hidden = false;
    els.revokeToggle.setAttribute("aria-expanded", "true");
    els.revokeCancel.focus();
  }

  function setRevokeBusy(busy) {
    els.revokeYes.disabled = busy;
    els.revokeCancel.disabled = busy;
    els.revokeToggle.disabled = busy;
    els.enrollToggle.disabled = busy || state.enrolling;
    els.revokeYes.textContent = busy ? "Revoking..." : "Revoke";
  }

  async function revokeApprovalKey() {
    if (state.revoking || !state.identity || !isUserIndex(state.identityIndex)) return;
    const user = String(state.identity.user_identity || "");
    startIdleTimer();
    const epoch = state.epoch;
    const request = state.keyRequest;
    state.revoking = true;
    setRevokeBusy(true);
    try {
      const reply = await postAPI("/api/identity/approval-key/revoke", { user: user });
      if (epoch !== state.epoch || request !== state.keyRequest) return;
      // Not enrolled (any more): what the person wanted is so, and the state says it.
      if (reply.status === 404) {
        showKeyState(false, "");
        throw new Error(errorText(reply.data.error) || "No approval key enrolled for this identity");
      }
      if (!reply.ok || reply.data.success !== true) {
        throw new Error(errorText(reply.data.error) || "HTTP error " + reply.status);
      }
      showKeyState(false, "");
      setStatus(els.enrollStatus, "✅ Approval key revoked for " + user, "success", true);
    } catch (e) {
      if (epoch === state.epoch && request === state.keyRequest) {
        setStatus(els.enrollStatus, "✕ " + (e && e.message ? e.message : String(e)), "error", true);
      }
    } finally {
      state.revoking = false;
      setRevokeBusy(false);
      if (epoch === state.epoch && request === state.keyRequest) closeRevokeConfirm();
    }
  }

  function toggleEnrollForm() {
    startIdleTimer();
    if (!els.enrollForm.hidden) {
      closeEnrollForm();
      return;
    }
    closeRevokeConfirm();
    clearStatus(els.enrollStatus);
    els.enrollForm.hidden = false;
    els.enrollToggle.setAttribute("aria-expanded", "true");
    els.enrollSecret.focus();
  }

  function setEnrollBusy(busy) {
    els.enrollSubmit.disabled = busy;
    els.enrollToggle.disabled = busy;
    els.enrollSubmit.textContent = busy ? "Deriving key..." : "Enroll";
  }

  // Derives the base proof (which names the identity's base mnemonic, so the service can tell that the
  // secret is the one of the identity on show) and the approval key at once, wipes what was typed, and
  // sends the proof with the public key.
  async function enrollApprovalKey(ev) {
    ev.preventDefault();
    if (state.enrolling || !state.identity || !isUserIndex(state.identityIndex)) return;
    const user = String(state.identity.user_identity || "");
    const index = state.identityIndex;
    const secret = els.enrollSecret.value;
    if (Array.from(secretText.secret(secret)).length < 8) {
      setStatus(els.enrollStatus, "⚠ Secret must be 8+ characters", "error", true);
      return;
    }
    const passphrase = els.enrollPassphrase.value;
    wipeEnrollFields();
    startIdleTimer();
    const epoch = state.epoch;
    state.enrolling = true;
    setEnrollBusy(true);
    setStatus(els.enrollStatus, "🔐 Deriving the approval key...", "info");
    try {
      if (!window.crypto || !window.crypto.subtle) {
        throw new Error("The browser computes proofs only on pages opened over HTTPS or from 127.0.0.1 or localhost");
      }
      if (!approvalKey || !(await approvalKey.supported())) {
        throw new Error("This browser cannot make approval keys (it lacks Ed25519 signing)");
      }
      const [proof, key] = await Promise.all([
        deriveProof(secret, passphrase, "base"),
        approvalKey.derive(secret, passphrase, user),
      ]);
      if (epoch !== state.epoch) return;
      const reply = await postAPI("/api/identity/approval-key",
        { proof: proof, index: index, approval_key: key.publicKeyHex, user: user });
      if (epoch !== state.epoch) return;
      if (!reply.ok || reply.data.success !== true) {
        throw new Error(errorText(reply.data.error) || "HTTP error " + reply.status);
      }
      closeEnrollForm();
      if (state.identity && state.identity.user_identity === user) {
        showKeyState(true, errorText(reply.data.enrolled_at) ? "since " + reply.data.enrolled_at : "");
      }
      setStatus(els.enrollStatus, "✅ Approval key enrolled for " + user, "success", true);
    } catch (e) {
      if (epoch === state.epoch) {
        setStatus(els.enrollStatus, "✕ " + (e && e.message ? e.message : String(e)), "error", true);
      }
    } finally {
      state.enrolling = false;
      setEnrollBusy(false);
    }
  }

  // ---- Generate ------------------------------------------------------------------------------------------

  function setGenerateBusy(busy) {
    els.generate.disabled = busy;
    els.generate.classList.toggle("busy", busy);
    els.generateLabel.textContent = busy ? "Deriving proof..." : "Generate Mnemonic";
  }

  async function generate() {
    if (state.generating) return;
    if (!config.token) {
      setStatus(els.homeStatus, tokenProblemText(), "info");
      return;
    }
    const secret = els.secret.value;
    if (Array.from(secretText.secret(secret)).length < 8) {
      setStatus(els.homeStatus, "⚠ Secret must be 8+ characters", "error");
      return;
    }
    const passphrase = els.passphrase.value;
    const wordCount = Number(els.wordCount.value);
    const mode = state.mode;
    const epoch = state.epoch;

    state.generating = true;
    setGenerateBusy(true);
    clearStatus(els.homeStatus);
    try {
      if (!window.crypto || !window.crypto.subtle) {
        // Browsers offer their cryptography only to pages from https:// or from the local machine.
        throw new Error("The browser computes proofs only on pages opened over HTTPS or from 127.0.0.1 or localhost");
      }
      const walletProof = await deriveProof(secret, passphrase, "wallet");
      if (epoch !== state.epoch) return;
      const wallet = await postAPI("/api/generate-with-proof", { proof: walletProof, mode: mode, wordCount: wordCount });
      if (!wallet.ok) throw new Error(errorText(wallet.data.error) || "HTTP error " + wallet.status);
      if (wallet.data.success !== true) throw new Error(errorText(wallet.data.error) || "Failed to generate wallet");
      const words = String(wallet.data.result || "").split(" ").filter((w) => w !== "");
      if (words.length === 0) throw new Error("Failed to generate wallet");
      if (epoch !== state.epoch) return;

      const identity = await loadFirstIdentity(secret, passphrase, epoch);
      if (epoch !== state.epoch) return;

      els.secret.value = "";
      updateSecretCheck();
      state.walletWords = words;
      state.words = words.slice();
      state.identity = identity;
      state.identityIndex = identity ? identity.identity_index : 1;
      showMnemonicView();
    } catch (e) {
      if (epoch === state.epoch) {
        setStatus(els.homeStatus, "✕ " + (e && e.message ? e.message : String(e)), "error", e instanceof ServiceProblem);
      }
    } finally {
      state.generating = false;
      setGenerateBusy(false);
    }
  }

  // The base proof stores the base mnemonic in the service's session; identity 1 comes from it. Any
  // failure leaves the console without an identity and is not shown.
  async function loadFirstIdentity(secret, passphrase, epoch) {
    try {
      const baseProof = await deriveProof(secret, passphrase, "base");
      if (epoch !== state.epoch) return null;
      const base = await postAPI("/api/get-base-mnemonic-with-proof", { proof: baseProof });
      if (!base.ok || base.data.success !== true) return null;
      return await fetchIdentity(1);
    } catch (e) {
      console.debug("orv42: no identity:", e && e.message);
      return null;
    }
  }

  async function fetchIdentity(index) {
    const reply = await postAPI("/api/identity/from-mnemonic", { index: index });
    if (!reply.ok || reply.data.success !== true) return null;
    const identity = reply.data.identity;
    if (!identity || typeof identity !== "object") return null;
    // The index the service answered for wins over the one asked for.
    const answered = Number(identity.identity_index);
    identity.identity_index = Number.isInteger(answered) && answered >= 1 ? answered : index;
    return identity;
  }

  function showMnemonicView() {
    state.batch = 0;
    state.batchCount = Math.ceil(state.words.length / WORDS_PER_BATCH);
    els.homeView.hidden = true;
    els.mnemonicView.hidden = false;
    clearStatus(els.viewStatus);
    resetPasswordOutput();
    openPanel("password");
    state.identityMode = false;
    els.identityToggle.textContent = "SWITCH TO IDENTITY";
    hideIdentityBox();
    renderBatch();
    startIdleTimer();
    (els.next.disabled ? els.back : els.next).focus();
  }

  // ---- Return home ----------------------------------------------------------------------------------------

  function returnHome() {
    state.epoch += 1;
    stopIdleTimer();
    state.words = [];
    state.walletWords = [];
    state.batch = 0;
    state.batchCount = 0;
    forgetIdentity();
    state.identityMode = false;
    els.identityToggle.textContent = "SWITCH TO IDENTITY";
    els.secret.value = "";
    els.passphrase.value = "";
    updateSecretCheck();
    els.words.replaceChildren();
    els.batchPill.textContent = "";
    els.overviewGroups.replaceChildren();
    els.overviewLabel.textContent = "";
    clearStatus(els.viewStatus);
    els.mnemonicView.hidden = true;
    els.homeView.hidden = false;
    resetPasswordOutput();
    closePanel();
    clearTimer("warning");
    clearTimer("reveal");
    clearTimer("suffix");
    els.panelSuffix.textContent = "";
    clearTimer("qrCopied");
    els.qrCopy.textContent = "COPY";
    els.qrWarning.hidden = true;
    hideIdentityBox();
    removeQRCode();
  }

  function forgetIdentity() {
    state.identity = null;
    state.identityIndex = 1;
    state.identityRequest += 1;
    els.identityIndex.value = "1";
    els.identityMode.textContent = "MODE: [ORV42] | INDEX: [#001]";
    els.identityType.textContent = "";
    els.identityBody.replaceChildren();
    resetEnroll();
    els.enroll.hidden = true;
  }

  // ---- Idle timer -------------------------------------------------------------------------------------

  function startIdleTimer() {
    stopIdleTimer();
    const started = Date.now();
    const total = idleSeconds * 1000;
    setIdleBar(1, false);
    timers.idleTick = setInterval(() => {
      const left = Math.max(0, total - (Date.now() - started));
      setIdleBar(left / total, true);
    }, 1000);
    timers.idleTimeout = setTimeout(idleExpired, total);
  }

  function stopIdleTimer() {
    clearTimer("idleTimeout");
    clearTimer("idleTick");
  }

  function setIdleBar(fraction, animate) {
    els.idleBar.style.transition = animate ? "" : "none";
    els.idleBar.style.width = (Math.max(0, Math.min(1, fraction)) * 100).toFixed(2) + "%";
  }

  function idleExpired() {
    returnHome();
    const seq = setStatus(els.homeStatus, "⏱ Auto-cleared for security", "info");
    setTimeout(() => {
      if (els.homeStatus.dataset.seq === String(seq)) clearStatus(els.homeStatus);
    }, AUTO_CLEARED_STATUS_MS);
  }

  // ---- Batch view -----------------------------------------------------------------------------------------

  function renderBatch() {
    const start = state.batch * WORDS_PER_BATCH;
    const cards = state.words.slice(start, start + WORDS_PER_BATCH).map((word, i) => {
      const card = document.createElement("div");
      card.className = "word-card";
      const num = document.createElement("span");
      num.className = "num";
      num.textContent = pad(start + i + 1, 2);
      const w = document.createElement("span");
      w.className = "word";
      w.textContent = word;
      card.append(num, w);
      return card;
    });
    els.words.replaceChildren(...cards);
    els.batchPill.textContent = "Batch " + (state.batch + 1) + " / " + state.batchCount;
    els.prev.disabled = state.batch <= 0;
    els.next.disabled = state.batch >= state.batchCount - 1;
    renderOverview();
  }

  function overviewWindow() {
    return window.innerWidth <= COMPACT_WIDTH ? 3 : 6;
  }

  // A sliding window of batch groups around the current batch.
  function renderOverview() {
    const total = state.words.length;
    if (state.batchCount === 0) return;
    const size = overviewWindow();
    const first = Math.max(0, Math.min(state.batch - Math.floor(size / 2), state.batchCount - size));
    const last = Math.min(state.batchCount, first + size);
    const groups = [];
    let current = null;
    for (let g = first; g < last; g++) {
      const group = document.createElement("div");
      group.className = "group" + (g === state.batch ? " active" : "");
      for (let n = g * WORDS_PER_BATCH; n < Math.min(total, (g + 1) * WORDS_PER_BATCH); n++) {
        const mark = document.createElement("span");
        mark.className = g < state.batch ? "done" : g === state.batch ? "active" : "pending";
        mark.textContent = pad(n + 1, 2);
        group.append(mark);
      }
      if (g === state.batch) current = group;
      groups.push(group);
    }
    els.overviewGroups.replaceChildren(...groups);
    if (current) {
      const box = els.overviewGroups;
      box.scrollLeft = current.offsetLeft - box.offsetLeft - (box.clientWidth - current.offsetWidth) / 2;
    }
    const lastBatch = state.batch === state.batchCount - 1;
    els.overviewLabel.classList.toggle("complete", lastBatch);
    els.overviewLabel.textContent = lastBatch
      ? "✅ ALL " + total + " WORDS SHOWN"
      : "WORDS " + (first * WORDS_PER_BATCH + 1) + "-" + Math.min(total, last * WORDS_PER_BATCH) + " of " + total;
  }

  function goToBatch(batch) {
    if (els.mnemonicView.hidden || batch < 0 || batch >= state.batchCount || batch === state.batch) return;
    state.batch = batch;
    renderBatch();
    startIdleTimer();
    if (!state.identityMode) resetPasswordOutput();
    switchPanelTab("password");
  }

  // ---- Panel --------------------------------------------------------------------------------------------

  function openPanel(tab) {
    els.panel.hidden = false;
    selectPanelTab(tab);
  }

  function closePanel() {
    els.panel.hidden = true;
    selectPanelTab("password");
  }

  function selectPanelTab(tab) {
    const qr = tab === "qr";
    els.ptabPassword.setAttribute("aria-selected", String(!qr));
    els.ptabQR.setAttribute("aria-selected", String(qr));
    els.panelPassword.hidden = qr;
    els.panelQR.hidden = !qr;
  }

  // A panel tab chosen by the person (or by a batch change): restarts the idle timer.
  function switchPanelTab(tab) {
    const wasQR = !els.panelQR.hidden;
    selectPanelTab(tab);
    startIdleTimer();
    flashIdentitySuffix();
    if (tab === "qr") {
      showWarning(WARNING_MS);
      drawQRCode();
    } else if (wasQR) {
      clearTimer("warning");
      els.qrWarning.hidden = true;
    }
  }

  // While identity mode shows an identity, the title names it for a few seconds after each change.
  function flashIdentitySuffix() {
    clearTimer("suffix");
    if (!state.identityMode || !state.identity) {
      els.panelSuffix.textContent = "";
      return;
    }
    const t = identityTypeAndNumber(state.identityIndex);
    els.panelSuffix.textContent = "[" + t.type + " #" + t.number + " loaded]";
    timers.suffix = setTimeout(() => {
      els.panelSuffix.textContent = "";
    }, SUFFIX_MS);
  }

  // ---- Identity -----------------------------------------------------------------------------------------

  function identityTypeAndNumber(index) {
    return index >= DEVICE_INDEX_FROM
      ? { type: "DEVICEID", number: pad(index, 7) }
      : { type: "USERID", number: pad(index, 3) };
  }

  function toggleIdentityMode() {
    if (!state.identityMode) {
      if (!state.identity) {
        setStatus(els.viewStatus, "Generate a wallet mnemonic first to create identity", "error");
        return;
      }
      state.identityMode = true;
      els.identityToggle.textContent = "SWITCH TO " + (state.mode === 1 ? "BIP" : "ORV") + " MAIN";
      renderIdentity();
      showIdentityBox();
      startIdleTimer();
      flashIdentitySuffix();
      return;
    }
    state.identityMode = false;
    els.identityToggle.textContent = "SWITCH TO IDENTITY";
    hideIdentityBox();
    resetEnroll();
    clearTimer("suffix");
    els.panelSuffix.textContent = "";
    state.words = state.walletWords.slice();
    state.batch = 0;
    state.batchCount = Math.ceil(state.words.length / WORDS_PER_BATCH);
    resetPasswordOutput();
    renderBatch();
    startIdleTimer();
  }

  function showIdentityBox() {
    els.identityBox.hidden = false;
    updateSecondButton();
  }

  function hideIdentityBox() {
    els.identityBox.hidden = true;
    updateSecondButton();
  }

  function renderIdentity() {
    const id = state.identity;
    if (!id) return;
    const index = state.identityIndex;
    const t = identityTypeAndNumber(index);
    els.identityMode.textContent = "[" + String(id.mode || "").toUpperCase() + "]";
    els.identityIndex.value = String(index);
    els.identityType.textContent = t.type + " #" + t.number;
    const v = (key) => (id[key] === undefined || id[key] === null ? "" : String(id[key]));
    const lines = index >= DEVICE_INDEX_FROM
      ? [
          "📟 Device Name:        " + v("full_name"),
          "🌐 Device FQDN:        " + v("user_identity"),
          "🔍 Fingerprint:        " + v("fingerprint"),
          "🔐 Full Fingerprint:   " + v("full_fp"),
        ]
      : [
          "📛 Full Name:          " + v("full_name"),
          "🆔 User Identity:      " + v("user_identity"),
          "🔍 Fingerprint:        " + v("fingerprint"),
          "🔐 Full Fingerprint:   " + v("full_fp"),
          "👤 First Name:         " + v("first_name"),
          "👥 Last Name:          " + v("last_name"),
        ];
    // One block per line: a long value wraps under its own column instead of under the label.
    els.identityBody.replaceChildren(...lines.map((line) => {
      const row = document.createElement("div");
      row.className = "line";
      row.textContent = line;
      return row;
    }));
    updateEnrollAction();
  }

  async function changeIdentityIndex() {
    let index = Math.trunc(Number(els.identityIndex.value));
    if (!Number.isFinite(index) || els.identityIndex.value.trim() === "") index = 1;
    index = Math.max(1, Math.min(MAX_INDEX, index));
    els.identityIndex.value = String(index);
    startIdleTimer();
    const request = ++state.identityRequest;
    const epoch = state.epoch;
    let identity = null;
    let problem = null;
    try {
      identity = await fetchIdentity(index);
    } catch (e) {
      if (e instanceof ServiceProblem) problem = e;
      else console.debug("orv42: identity request failed:", e && e.message);
    }
    if (request !== state.identityRequest || epoch !== state.epoch) return;
    if (problem) setStatus(els.viewStatus, "✕ " + problem.message, "error", true);
    if (!identity) {
      // The previous identity stays on show, and so does its index.
      if (state.identity) els.identityIndex.value = String(state.identityIndex);
      return;
    }
    if (identity.user_identity !== state.identity?.user_identity) resetEnroll();
    state.identity = identity;
    state.identityIndex = identity.identity_index;
    renderIdentity();
    flashIdentitySuffix();
  }

  // ---- Batch password -----------------------------------------------------------------------------------

  // The "xor" djb2 hash over the UTF-16 code units, then a 32-bit linear congruential generator picking
  // characters of the allowed set.
  function batchPassword(seed, length) {
    let hash = 5381;
    for (let i = 0; i < seed.length; i++) {
      hash = (Math.imul(hash, 33) ^ seed.charCodeAt(i)) >>> 0;
    }
    let value = hash === 0 ? 1 : hash;
    let out = "";
    for (let i = 0; i < length; i++) {
      value = (Math.imul(value, 1664525) + 1013904223) >>> 0;
      out += allowed[value % allowed.length];
    }
    return out;
  }

  function strengthOf(length) {
    const bits = length * Math.log2(allowed.length);
    if (bits < 40) return { label: "Weak", level: 1 };
    if (bits < 60) return { label: "Fair", level: 2 };
    if (bits < 80) return { label: "Good", level: 3 };
    if (bits < 100) return { label: "Strong", level: 4 };
    return { label: "Very strong", level: 5 };
  }

  function maskFor(password) {
    const length = Array.from(password).length;
    return "•".repeat(Math.min(length, 20)) + (length > 20 ? "…" : "");
  }

  function generatePassword() {
    hideIdentityBox();
    startIdleTimer();
    const start = state.batch * WORDS_PER_BATCH;
    const seed = state.words.slice(start, start + WORDS_PER_BATCH).join("|") + "|" + secretText.passphrase(els.passphrase.value);
    const length = Number(els.pwLength.value);
    state.password = batchPassword(seed, length);
    const strength = strengthOf(length);
    els.pwOutput.hidden = false;
    maskPassword();
    els.pwBars.dataset.level = String(strength.level);
    els.pwStrength.textContent = strength.label;
    updateSecondButton();
  }

  function maskPassword() {
    clearTimer("reveal");
    state.revealed = false;
    els.pwValue.textContent = maskFor(state.password);
    els.pwValue.classList.remove("revealed");
    els.pwValue.setAttribute("aria-label", "Password hidden, click to reveal");
    els.pwEye.setAttribute("aria-label", "Reveal password");
  }

  function toggleReveal() {
    if (!state.password) return;
    if (state.revealed) {
      maskPassword();
      return;
    }
    state.revealed = true;
    els.pwValue.textContent = state.password;
    els.pwValue.classList.add("revealed");
    els.pwValue.setAttribute("aria-label", "Password shown, click to hide");
    els.pwEye.setAttribute("aria-label", "Hide password");
    clearTimer("reveal");
    timers.reveal = setTimeout(maskPassword, REVEAL_MS);
  }

  function resetPasswordOutput() {
    clearTimer("reveal");
    clearTimer("pwCopied");
    state.password = "";
    state.revealed = false;
    els.pwOutput.hidden = true;
    els.pwValue.textContent = "";
    els.pwValue.classList.remove("revealed");
    els.pwCopy.textContent = "Copy";
    delete els.pwBars.dataset.level;
    els.pwStrength.textContent = "";
    if (!state.identityMode) hideIdentityBox();
    updateSecondButton();
  }

  // "Hide" hides the identity box when shown, shows it again in identity mode, else masks a revealed
  // password, else clears the password output.
  function secondButton() {
    if (!els.identityBox.hidden) {
      hideIdentityBox();
    } else if (state.identityMode && state.identity) {
      renderIdentity();
      showIdentityBox();
    } else if (state.revealed) {
      maskPassword();
    } else {
      resetPasswordOutput();
    }
  }

  function updateSecondButton() {
    els.pwSecond.textContent = state.identityMode && state.identity && els.identityBox.hidden ? "Show Identity" : "Hide";
  }

  async function copyPassword() {
    if (!state.password) return;
    if (await copyTextForAWhile(state.password)) {
      flashButton(els.pwCopy, "Copied!", "Copy", "pwCopied");
    } else {
      setStatus(els.viewStatus, "✕ Copy failed", "error");
    }
  }

  function flashButton(button, text, restore, timer) {
    clearTimer(timer);
    button.textContent = text;
    timers[timer] = setTimeout(() => {
      button.textContent = restore;
    }, COPIED_MS);
  }

  // ---- Clipboard ------------------------------------------------------------------------------------------

  // The clipboard interface when the browser offers it, else (or when it refuses) the copy command on an
  // off-screen text area that is emptied again at once.
  async function copyText(text) {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      try {
        await navigator.clipboard.writeText(text);
        return true;
      } catch (e) {
        console.debug("orv42: clipboard interface refused, using the copy command");
      }
    }
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.setAttribute("aria-hidden", "true");
    area.style.position = "fixed";
    area.style.left = "-10000px";
    area.style.top = "0";
    area.style.opacity = "0";
    document.body.append(area);
    const focused = document.activeElement;
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (e) {
      ok = false;
    }
    area.value = "";
    area.remove();
    if (focused && typeof focused.focus === "function") focused.focus();
    return ok;
  }

  // What was copied last, until the clipboard has been checked 30 seconds later (the clipboard holds the
  // same text all that time anyway); `copy` counts the copies so that an older check gives way.
  const clipboard = { copied: null, copy: 0, onFocus: null };

  async function copyTextForAWhile(text) {
    const ok = await copyText(text);
    if (ok) scheduleClipboardClear(text);
    return ok;
  }

  // Thirty seconds after a copy the clipboard is emptied, if it still holds exactly that text. A page in
  // the background may not read the clipboard: then the check waits until the page has the focus again.
  function scheduleClipboardClear(text) {
    clearTimer("clipboard");
    if (clipboard.onFocus) window.removeEventListener("focus", clipboard.onFocus);
    clipboard.onFocus = null;
    clipboard.copied = text;
    const copy = ++clipboard.copy;
    timers.clipboard = setTimeout(() => {
      timers.clipboard = 0;
      if (document.hasFocus()) {
        clearClipboard(copy);
        return;
      }
      clipboard.onFocus = () => {
        clipboard.onFocus = null;
        clearClipboard(copy);
      };
      window.addEventListener("focus", clipboard.onFocus, { once: true });
    }, CLIPBOARD_CLEAR_MS);
  }

  // Reading needs the browser's permission; refused, the clipboard is left as it is.
  async function clearClipboard(copy) {
    const copied = clipboard.copied;
    if (copy !== clipboard.copy || copied === null) return;
    clipboard.copied = null;
    if (!navigator.clipboard || typeof navigator.clipboard.readText !== "function") return;
    let held;
    try {
      held = await navigator.clipboard.readText();
    } catch (e) {
      return;
    }
    if (held !== copied || copy !== clipboard.copy) return;
    try {
      await navigator.clipboard.writeText("");
    } catch (e) {
      console.debug("orv42: the clipboard could not be emptied");
    }
  }

  // ---- QR code ------------------------------------------------------------------------------------------

  let qrLibrary = null;

  // The drawing library is compiled into the program and loaded from this service on first use.
  function loadQRLibrary() {
    if (window.QRCode) return Promise.resolve(window.QRCode);
    if (!qrLibrary) {
      qrLibrary = new Promise((resolve, reject) => {
        const script = document.createElement("script");
        script.src = QR_LIBRARY;
        script.onload = () => (window.QRCode ? resolve(window.QRCode) : reject(new Error("QR library missing")));
        script.onerror = () => reject(new Error("QR library unavailable"));
        document.head.append(script);
      }).catch((e) => {
        qrLibrary = null;
        throw e;
      });
    }
    return qrLibrary;
  }

  async function drawQRCode() {
    const epoch = state.epoch;
    const text = state.words.join(" ");
    let QR;
    try {
      QR = await loadQRLibrary();
    } catch (e) {
      console.debug("orv42: no QR code:", e.message);
      return;
    }
    if (epoch !== state.epoch || els.panelQR.hidden || !text) return;
    removeQRCode();
    const draw = (size) => {
      els.qrCode.style.width = size + "px";
      els.qrCode.style.height = size + "px";
      return new QR(els.qrCode, {
        text: text,
        width: size,
        height: size,
        colorDark: "#000000",
        colorLight: "#ffffff",
        correctLevel: QR.CorrectLevel.M,
      });
    };
    try {
      const code = draw(QR_SIZE);
      // Long mnemonics need more modules than 144 pixels can show at two pixels each, and a camera
      // cannot read finer ones: such codes are drawn larger instead.
      const modules = code._oQRCode && code._oQRCode.getModuleCount ? code._oQRCode.getModuleCount() : 0;
      if (modules * QR_MIN_MODULE_PX > QR_SIZE) {
        els.qrCode.replaceChildren();
        draw(modules * QR_MIN_MODULE_PX);
      }
    } catch (e) {
      console.debug("orv42: QR code not drawn:", e.message);
      removeQRCode();
      return;
    }
    // The library names the text in a tooltip: remove it, and the image's dragging with it.
    els.qrCode.removeAttribute("title");
    for (const el of els.qrCode.querySelectorAll("img, canvas")) {
      el.removeAttribute("title");
      el.setAttribute("draggable", "false");
      el.setAttribute("alt", "QR code of the mnemonic");
      el.addEventListener("dragstart", (ev) => ev.preventDefault());
    }
    els.qrCover.classList.remove("off");
  }

  function removeQRCode() {
    els.qrCode.replaceChildren();
    els.qrCode.style.width = "";
    els.qrCode.style.height = "";
    els.qrCode.removeAttribute("title");
    els.qrCover.classList.remove("off");
  }

  // The warning overlay: hidden again after `ms`, or only when dismissed when `ms` is 0.
  function showWarning(ms) {
    clearTimer("warning");
    els.qrWarning.hidden = false;
    if (ms > 0) {
      timers.warning = setTimeout(() => {
        els.qrWarning.hidden = true;
      }, ms);
    }
  }

  function acknowledgeWarning() {
    clearTimer("warning");
    els.qrWarning.hidden = true;
    els.qrCover.classList.remove("off");
    els.qrFrame.focus();
  }

  function toggleCover() {
    els.qrCover.classList.toggle("off");
  }

  async function copyWords() {
    if (state.words.length === 0) return;
    if (await copyTextForAWhile(state.words.join(" "))) {
      flashButton(els.qrCopy, "COPIED!", "COPY", "qrCopied");
    } else {
      setStatus(els.viewStatus, "✕ Copy failed", "error");
    }
  }

  // ---- Mode tabs --------------------------------------------------------------------------------------------

  function selectMode(mode) {
    if (!els.mnemonicView.hidden) returnHome();
    state.mode = mode;
    // A derivation still running for the other mode is dropped.
    state.epoch += 1;
    for (const tab of [els.tabOrv, els.tabBip]) {
      const on = Number(tab.dataset.mode) === mode;
      tab.setAttribute("aria-selected", String(on));
    }
    const offer = WORD_COUNTS[mode];
    els.wordCount.replaceChildren(...offer.counts.map((n) => {
      const option = document.createElement("option");
      option.value = String(n);
      option.textContent = n + " words";
      option.selected = n === offer.preset;
      return option;
    }));
  }

  // ---- World clocks -----------------------------------------------------------------------------------------

  const SVG = "http://www.w3.org/2000/svg";
  const clocks = {
    cities: [], cards: [], formatters: new Map(), pages: 0, page: 0, pausedUntil: 0, auto: 0, scrollTimer: 0,
    speedChosen: false,
  };

  // Asked for less motion, the clocks scroll only when the person scrolls them, and without gliding.
  const reducedMotion = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  const lessMotion = () => reducedMotion !== null && reducedMotion.matches;

  function cityList() {
    const names = config.timezones.split(",").map((c) => c.trim()).filter((c) => c !== "");
    return names.length > 0 ? names : Object.keys(CITY_ZONES);
  }

  function formatterFor(zone) {
    if (!clocks.formatters.has(zone)) {
      let f = null;
      try {
        f = new Intl.DateTimeFormat("en-GB", {
          timeZone: zone, hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23",
        });
      } catch (e) {
        f = null;
      }
      clocks.formatters.set(zone, f);
    }
    return clocks.formatters.get(zone);
  }

  function svgEl(name, attrs) {
    const el = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    return el;
  }

  function point(angleDeg, length) {
    const a = (angleDeg * Math.PI) / 180;
    return { x: (26 + length * Math.sin(a)).toFixed(2), y: (26 - length * Math.cos(a)).toFixed(2) };
  }

  function makeClockCard(city) {
    const card = document.createElement("div");
    card.className = "clock";
    card.setAttribute("role", "group");
    card.setAttribute("aria-label", city);
    const face = svgEl("svg", { viewBox: "0 0 52 52", class: "face", "aria-hidden": "true" });
    face.append(svgEl("circle", { cx: 26, cy: 26, r: 24, class: "ring" }));
    for (let i = 0; i < 12; i++) {
      const major = i % 3 === 0;
      const from = point(i * 30, major ? 17 : 20);
      const to = point(i * 30, 22.5);
      face.append(svgEl("line", { x1: from.x, y1: from.y, x2: to.x, y2: to.y, class: major ? "tick major" : "tick" }));
    }
    const hour = svgEl("line", { x1: 26, y1: 26, x2: 26, y2: 15, class: "hand hour" });
    const minute = svgEl("line", { x1: 26, y1: 26, x2: 26, y2: 10, class: "hand minute" });
    const second = svgEl("line", { x1: 26, y1: 26, x2: 26, y2: 7, class: "hand second" });
    face.append(hour, minute, second, svgEl("circle", { cx: 26, cy: 26, r: 1.8, class: "hub" }));
    const name = document.createElement("div");
    name.className = "city";
    name.textContent = city;
    name.title = city;
    const time = document.createElement("div");
    time.className = "time";
    time.textContent = "--:--:--";
    card.append(face, name, time);
    return { card, hour, minute, second, time, city };
  }

  function setHand(line, angle, length) {
    const p = point(angle, length);
    line.setAttribute("x2", p.x);
    line.setAttribute("y2", p.y);
  }

  function tickClocks() {
    const now = new Date();
    const readings = new Map();
    for (const city of clocks.cities) {
      if (readings.has(city)) continue;
      const f = formatterFor(CITY_ZONES[city] || "UTC");
      let reading = null;
      if (f) {
        const parts = {};
        for (const p of f.formatToParts(now)) parts[p.type] = p.value;
        const h = Number(parts.hour) % 24, m = Number(parts.minute), s = Number(parts.second);
        if ([h, m, s].every(Number.isFinite)) reading = { h, m, s, text: pad(h, 2) + ":" + pad(m, 2) + ":" + pad(s, 2) };
      }
      readings.set(city, reading);
    }
    for (const c of clocks.cards) {
      const r = readings.get(c.city);
      if (!r) {
        c.time.textContent = "--:--:--";
        continue;
      }
      c.time.textContent = r.text;
      setHand(c.hour, ((r.h % 12) + r.m / 60) * 30, 11);
      setHand(c.minute, (r.m + r.s / 60) * 6, 16);
      setHand(c.second, r.s * 6, 19);
    }
  }

  function buildClocks() {
    clocks.cities = cityList();
    clocks.pages = Math.ceil(clocks.cities.length / CLOCKS_PER_PAGE);
    const pages = [];
    for (let copy = 0; copy < CLOCK_COPIES; copy++) {
      for (let p = 0; p < clocks.pages; p++) {
        const page = document.createElement("div");
        page.className = "clock-page";
        if (copy !== Math.floor(CLOCK_COPIES / 2)) page.setAttribute("aria-hidden", "true");
        for (const city of clocks.cities.slice(p * CLOCKS_PER_PAGE, (p + 1) * CLOCKS_PER_PAGE)) {
          const c = makeClockCard(city);
          clocks.cards.push(c);
          page.append(c.card);
        }
        pages.push(page);
      }
    }
    els.clockStrip.replaceChildren(...pages);
    const dots = [];
    for (let p = 0; p < clocks.pages; p++) {
      const dot = document.createElement("button");
      dot.type = "button";
      dot.setAttribute("aria-label", "Clock page " + (p + 1) + " of " + clocks.pages);
      dot.addEventListener("click", () => {
        pauseClocks();
        scrollClocksTo(middlePage() + p, true);
      });
      dots.push(dot);
    }
    els.clockDots.replaceChildren(...dots);
    tickClocks();
    setInterval(tickClocks, 1000);
    scrollClocksTo(middlePage(), false);
    updateDots();
    els.clockStrip.addEventListener("scroll", onClockScroll, { passive: true });
    for (const ev of ["wheel", "touchstart", "pointerdown", "keydown"]) {
      els.clockStrip.addEventListener(ev, pauseClocks, { passive: true });
    }
    els.clockSpeed.addEventListener("change", () => {
      clocks.speedChosen = true;
      startClockAutoScroll();
    });
    if (reducedMotion && typeof reducedMotion.addEventListener === "function") {
      reducedMotion.addEventListener("change", applyMotionPreference);
    }
    applyMotionPreference();
  }

  // Until the person picks a speed, the page's default speed applies, or "Manual" when the system asks
  // for less motion.
  function applyMotionPreference() {
    if (!clocks.speedChosen) {
      const preset = Array.from(els.clockSpeed.options).find((o) => o.defaultSelected) || els.clockSpeed.options[0];
      els.clockSpeed.value = lessMotion() ? "0" : preset.value;
    }
    startClockAutoScroll();
  }

  function middlePage() {
    return Math.floor(CLOCK_COPIES / 2) * clocks.pages;
  }

  function currentClockPage() {
    const w = els.clockStrip.clientWidth;
    return w > 0 ? Math.round(els.clockStrip.scrollLeft / w) : middlePage();
  }

  function scrollClocksTo(page, smooth) {
    clocks.page = page;
    const glide = smooth && !lessMotion();
    els.clockStrip.scrollTo({ left: page * els.clockStrip.clientWidth, behavior: glide ? "smooth" : "instant" });
  }

  function updateDots() {
    if (clocks.pages === 0) return;
    const rel = (((currentClockPage() - middlePage()) % clocks.pages) + clocks.pages) % clocks.pages;
    Array.from(els.clockDots.children).forEach((dot, i) => dot.setAttribute("aria-current", String(i === rel)));
  }

  // Near either end of the strip the view jumps back to the same page of the middle copy.
  function onClockScroll() {
    clocks.page = currentClockPage();
    updateDots();
    clearTimeout(clocks.scrollTimer);
    clocks.scrollTimer = setTimeout(() => {
      const page = currentClockPage();
      const total = clocks.pages * CLOCK_COPIES;
      if (page < 2 || page >= total - 2) {
        scrollClocksTo(middlePage() + (((page % clocks.pages) + clocks.pages) % clocks.pages), false);
        updateDots();
      }
    }, 150);
  }

  function pauseClocks() {
    clocks.pausedUntil = Date.now() + CLOCK_PAUSE_MS;
  }

  function startClockAutoScroll() {
    clearInterval(clocks.auto);
    const seconds = Number(els.clockSpeed.value);
    if (!(seconds > 0)) return;
    clocks.auto = setInterval(() => {
      if (Date.now() < clocks.pausedUntil || clocks.pages === 0) return;
      scrollClocksTo(currentClockPage() + 1, true);
    }, seconds * 1000);
  }

  // ---- Wiring -----------------------------------------------------------------------------------------------

  function onKeyDown(ev) {
    if (els.mnemonicView.hidden || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    if (ev.key === "Escape") {
      ev.preventDefault();
      returnHome();
      els.secret.focus();
      return;
    }
    const t = ev.target;
    // Arrow keys keep their meaning inside fields, selectors and the clock strip.
    if (t && (t.closest("input, select, textarea") || t.closest(".clock-strip"))) return;
    if (ev.key === "ArrowRight" || ev.key === "ArrowDown") {
      ev.preventDefault();
      goToBatch(state.batch + 1);
    } else if (ev.key === "ArrowLeft" || ev.key === "ArrowUp") {
      ev.preventDefault();
      goToBatch(state.batch - 1);
    }
  }

  function init() {
    const ids = {
      versionBadge: "version-badge", clockStrip: "clock-strip", clockDots: "clock-dots", clockSpeed: "clock-speed",
      tabOrv: "tab-orv", tabBip: "tab-bip", homeView: "home-view", secret: "secret", passphrase: "passphrase",
      wordCount: "word-count", generate: "generate", homeStatus: "home-status", mnemonicView: "mnemonic-view",
      back: "back", exit: "exit", batchPill: "batch-pill", idleBar: "idle-bar", words: "words", prev: "prev",
      next: "next", overviewLabel: "overview-label", overviewGroups: "overview-groups",
      identityToggle: "identity-toggle", viewStatus: "view-status", panel: "panel", panelSuffix: "panel-suffix",
      identityBox: "identity-box", identityMode: "identity-mode", identityIndex: "identity-index",
      identityType: "identity-type", identityBody: "identity-body", ptabPassword: "ptab-password", ptabQR: "ptab-qr",
      panelPassword: "panel-password", panelQR: "panel-qr", pwLength: "pw-length", pwGenerate: "pw-generate",
      pwSecond: "pw-second", pwOutput: "pw-output", pwValue: "pw-value", pwEye: "pw-eye", pwCopy: "pw-copy",
      pwBars: "pw-bars", pwStrength: "pw-strength", qrFrame: "qr-frame", qrCode: "qr-code", qrCover: "qr-cover",
      qrWarning: "qr-warning", qrAck: "qr-ack", qrShowWarning: "qr-show-warning", qrHide: "qr-hide", qrCopy: "qr-copy",
      secretCheck: "secret-check", enroll: "enroll", enrollToggle: "enroll-toggle", enrollForm: "enroll-form",
      enrollSecret: "enroll-secret", enrollPassphrase: "enroll-passphrase", enrollCheck: "enroll-check",
      enrollSubmit: "enroll-submit", enrollStatus: "enroll-status", keyState: "key-state", revokeToggle: "revoke-toggle",
      revokeConfirm: "revoke-confirm", revokeQuestion: "revoke-question", revokeYes: "revoke-yes", revokeCancel: "revoke-cancel",
    };
    for (const [key, id] of Object.entries(ids)) els[key] = $(id);
    els.generateLabel = els.generate.querySelector(".label");

    els.versionBadge.textContent = config.version ? "v" + config.version : "";

    els.tabOrv.addEventListener("click", () => selectMode(0));
    els.tabBip.addEventListener("click", () => selectMode(1));
    els.generate.addEventListener("click", generate);
    for (const field of [els.secret, els.passphrase]) {
      field.addEventListener("input", updateSecretCheck);
      field.addEventListener("keydown", (ev) => {
        if (ev.key === "Enter") {
          ev.preventDefault();
          generate();
        }
      });
    }
    els.back.addEventListener("click", () => {
      returnHome();
      els.secret.focus();
    });
    els.exit.addEventListener("click", () => {
      returnHome();
      els.secret.focus();
    });
    els.prev.addEventListener("click", () => goToBatch(state.batch - 1));
    els.next.addEventListener("click", () => goToBatch(state.batch + 1));
    els.identityToggle.addEventListener("click", toggleIdentityMode);
    els.identityIndex.addEventListener("change", changeIdentityIndex);
    els.enrollToggle.addEventListener("click", toggleEnrollForm);
    els.enrollForm.addEventListener("submit", enrollApprovalKey);
    els.revokeToggle.addEventListener("click", toggleRevokeConfirm);
    els.revokeYes.addEventListener("click", revokeApprovalKey);
    els.revokeCancel.addEventListener("click", () => {
      closeRevokeConfirm();
      startIdleTimer();
      els.revokeToggle.focus();
    });
    for (const field of [els.enrollSecret, els.enrollPassphrase]) {
      field.addEventListener("input", () => {
        updateEnrollCheck();
        startIdleTimer();
      });
    }
    els.ptabPassword.addEventListener("click", () => switchPanelTab("password"));
    els.ptabQR.addEventListener("click", () => switchPanelTab("qr"));
    els.pwGenerate.addEventListener("click", generatePassword);
    els.pwSecond.addEventListener("click", secondButton);
    els.pwValue.addEventListener("click", toggleReveal);
    els.pwEye.addEventListener("click", toggleReveal);
    els.pwCopy.addEventListener("click", copyPassword);
    els.qrFrame.addEventListener("click", toggleCover);
    els.qrFrame.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" || ev.key === " ") {
        ev.preventDefault();
        toggleCover();
      }
    });
    els.qrAck.addEventListener("click", acknowledgeWarning);
    els.qrShowWarning.addEventListener("click", () => showWarning(WARNING_MS));
    els.qrHide.addEventListener("click", () => showWarning(0));
    els.qrCopy.addEventListener("click", copyWords);
    document.addEventListener("keydown", onKeyDown);

    let resizeFrame = 0;
    window.addEventListener("resize", () => {
      cancelAnimationFrame(resizeFrame);
      resizeFrame = requestAnimationFrame(() => {
        if (!els.mnemonicView.hidden) renderOverview();
        scrollClocksTo(clocks.page, false);
      });
    });

    selectMode(0);
    closePanel();
    buildClocks();
    // A browser may fill the fields again when the page is restored.
    updateSecretCheck();
    els.secret.focus();
    // The service hands the token only to a page opened through its access URL.
    if (!config.token) setStatus(els.homeStatus, tokenProblemText(), "info");
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
