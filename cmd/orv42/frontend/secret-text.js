// The master secret and passphrase as every derivation receives them, on every page and on the command
// line alike: the secret in NFKD form without leading and trailing white space, the passphrase in NFKD
// form and never trimmed. "café" typed with a composed or a decomposed é, or pasted with a blank behind
// it, is one secret. Also the secret check, computed from that same text. Shared by the console, the
// login-approval page and the registration pages as window.orvSecretText.
(function () {
  "use strict";

  // The Unicode White_Space code points. The service writes its own list in here when it serves this
  // file, so the pages trim exactly what the command line and the API trim. (String.prototype.trim is
  // not the same list: it removes U+FEFF and keeps U+0085.)
  const whiteSpace = new Set([{{WHITE_SPACE}}]);

  // The secret check: secretCheckLabel, a zero byte, the secret, a zero byte and the passphrase (UTF-8)
  // hashed with SHA-256; the first 15 bits pick three symbols of secretCheckAlphabet. People compare it
  // with what they saw before, so it never changes; a unit test compares these with the engine's labels.
  const secretCheckLabel = "orv42-secret-check-v1";
  const secretCheckAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

  function secret(typed) {
    const chars = Array.from(String(typed).normalize("NFKD"));
    let start = 0;
    let end = chars.length;
    while (start < end && whiteSpace.has(chars[start].codePointAt(0))) start++;
    while (end > start && whiteSpace.has(chars[end - 1].codePointAt(0))) end--;
    return chars.slice(start, end).join("");
  }

  function passphrase(typed) {
    return String(typed).normalize("NFKD");
  }

  // The PBKDF2 password of every proof: the UTF-8 secret followed by the passphrase, both as above.
  // The caller wipes the returned bytes.
  function password(typedSecret, typedPassphrase) {
    const encoder = new TextEncoder();
    const s = encoder.encode(secret(typedSecret));
    const p = encoder.encode(passphrase(typedPassphrase));
    const bytes = new Uint8Array(s.length + p.length);
    bytes.set(s);
    bytes.set(p, s.length);
    s.fill(0);
    p.fill(0);
    return bytes;
  }

  // Three symbols that let a person see a typo: the same secret and passphrase always give the same
  // check. Fifteen bits of a salted hash say next to nothing about the secret; the check is only shown,
  // never stored or sent. Empty for a secret that is empty once trimmed.
  async function check(typedSecret, typedPassphrase) {
    const encoder = new TextEncoder();
    const s = encoder.encode(secret(typedSecret));
    if (s.length === 0) return "";
    const label = encoder.encode(secretCheckLabel);
    const p = encoder.encode(passphrase(typedPassphrase));
    const bytes = new Uint8Array(label.length + 1 + s.length + 1 + p.length);
    bytes.set(label);
    bytes.set(s, label.length + 1);
    bytes.set(p, label.length + 1 + s.length + 1);
    s.fill(0);
    p.fill(0);
    let d = null;
    try {
      d = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
      const v = (d[0] << 7) | (d[1] >> 1);
      return secretCheckAlphabet[(v >> 10) & 31] + secretCheckAlphabet[(v >> 5) & 31] + secretCheckAlphabet[v & 31];
    } finally {
      bytes.fill(0);
      if (d) d.fill(0);
    }
  }

  window.orvSecretText = Object.freeze({ secret: secret, passphrase: passphrase, password: password, check: check });
})();
