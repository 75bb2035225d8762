// Approval keys in the browser: the Ed25519 key that signs a login approval, derived from the master
// secret, the passphrase and the user identity it belongs to. The console shows its public key to the
// service once (enrolment); the verification page derives the same key again and signs the approval, so
// the service can tell an approval made with the right secret from one made by whoever opened the link.
// Shared as window.orvApprovalKey; loaded after secret-text.js, whose password() it uses.
(function () {
  "use strict";

  // Seed = PBKDF2-HMAC-SHA256(secret || passphrase, approvalKeySaltPrefix + user + approvalKeySaltSuffix,
  // approvalKeyIterations, 32 bytes); the signed message is approvalSignatureLabel + code + "\n" + user +
  // "\n" + login server address + "\n" + login server ID, as UTF-8. These must be byte for byte the
  // engine's labels (internal/orv42/core/labels.h); a unit test compares them.
  const approvalKeySaltPrefix = "ORVKEY:";
  const approvalKeySaltSuffix = ":v1";
  const approvalKeyIterations = 600000;
  const approvalSignatureLabel = "ORVAPP-SIG:v1\n";

  // Web Crypto takes an Ed25519 private key as PKCS#8: this fixed DER header (version 0, the Ed25519
  // algorithm identifier, a 34-byte octet string holding a 32-byte one) followed by the seed.
  const PKCS8_PREFIX = Uint8Array.from([
    0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20,
  ]);
  const SEED_BYTES = 32;
  const ED25519 = { name: "Ed25519" };

  function subtle() {
    return window.crypto && window.crypto.subtle ? window.crypto.subtle : null;
  }

  function hex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  function fromBase64url(text) {
    const b64 = String(text).replace(/-/g, "+").replace(/_/g, "/");
    const raw = atob(b64 + "===".slice((b64.length + 3) % 4));
    return Uint8Array.from(raw, (c) => c.charCodeAt(0));
  }

  function requireText(value, what) {
    if (typeof value !== "string") throw new TypeError(what + " must be text");
    return value;
  }

  function pkcs8Of(seed) {
    const der = new Uint8Array(PKCS8_PREFIX.length + SEED_BYTES);
    der.set(PKCS8_PREFIX);
    der.set(seed, PKCS8_PREFIX.length);
    return der;
  }

  // Whether this browser signs with Ed25519: found out once, by importing a key as derive() does. Browsers
  // without it refuse the algorithm at import; pages without built-in cryptography (plain http:// from
  // another machine) have none at all.
  let support = null;
  function supported() {
    if (support === null) {
      support = (async () => {
        const s = subtle();
        if (!s) return false;
        const der = pkcs8Of(new Uint8Array(SEED_BYTES));
        try {
          const key = await s.importKey("pkcs8", der, ED25519, false, ["sign"]);
          return key.type === "private";
        } catch (e) {
          return false;
        } finally {
          der.fill(0);
        }
      })();
    }
    return support;
  }

  // The approval key of `user` from the secret and passphrase as typed (secret-text.js turns them into
  // the text every face derives from). Resolves to the public key as 64 lower-case hex digits and a
  // signing key that cannot be exported; every intermediate byte is wiped.
  async function derive(typedSecret, typedPassphrase, user) {
    requireText(typedSecret, "The secret");
    requireText(typedPassphrase, "The passphrase");
    requireText(user, "The user identity");
    if (user === "") throw new Error("No user identity to derive an approval key for");
    const s = subtle();
    if (!s) throw new Error("This page has no built-in cryptography (it needs HTTPS, localhost or 127.0.0.1)");
    if (!(await supported())) throw new Error("This browser cannot sign with Ed25519");

    const password = window.orvSecretText.password(typedSecret, typedPassphrase);
    let seed = null;
    let der = null;
    let publicKey = null;
    try {
      const base = await s.importKey("raw", password, "PBKDF2", false, ["deriveBits"]);
      const salt = new TextEncoder().encode(approvalKeySaltPrefix + user + approvalKeySaltSuffix);
      seed = new Uint8Array(await s.deriveBits(
        { name: "PBKDF2", hash: "SHA-256", salt: salt, iterations: approvalKeyIterations }, base, SEED_BYTES * 8));
      der = pkcs8Of(seed);
      // Web Crypto hands out the public half only through an export: an extractable copy gives it as
      // JWK "x"; the key kept for signing is imported again without that permission.
      const exportable = await s.importKey("pkcs8", der, ED25519, true, ["sign"]);
      const jwk = await s.exportKey("jwk", exportable);
      publicKey = fromBase64url(jwk.x);
      jwk.d = "";
      if (publicKey.length !== SEED_BYTES) throw new Error("Unexpected Ed25519 public key length " + publicKey.length);
      const key = await s.importKey("pkcs8", der, ED25519, false, ["sign"]);
      return { publicKeyHex: hex(publicKey), key: key };
    } finally {
      password.fill(0);
      if (seed) seed.fill(0);
      if (der) der.fill(0);
      if (publicKey) publicKey.fill(0);
    }
  }

  // The signature (128 lower-case hex digits) of an approval of login `code` for `user`, asked for by
  // the login server at `serverAddr` with ID `serverID` (empty when it has none).
  async function sign(key, code, user, serverAddr, serverID) {
    requireText(code, "The code");
    requireText(user, "The user identity");
    requireText(serverAddr, "The login server address");
    const id = serverID === undefined || serverID === null ? "" : requireText(serverID, "The login server ID");
    const s = subtle();
    if (!s) throw new Error("This page has no built-in cryptography (it needs HTTPS, localhost or 127.0.0.1)");
    if (!key || key.type !== "private" || !key.algorithm || key.algorithm.name !== "Ed25519") {
      throw new TypeError("Not an approval key");
    }
    const message = new TextEncoder().encode(approvalSignatureLabel + code + "\n" + user + "\n" + serverAddr + "\n" + id);
    const signature = new Uint8Array(await s.sign(ED25519, key, message));
    try {
      return hex(signature);
    } finally {
      signature.fill(0);
    }
  }

  window.orvApprovalKey = Object.freeze({ supported: supported, derive: derive, sign: sign });
})();
