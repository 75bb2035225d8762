#!/usr/bin/env python3
"""An example login server for the orv42 web service (Python standard library and python3-nacl).

It starts logins at the service (POST /api/auth/init), signing each request with its own Ed25519 key
when it has one (a registered server: the key of its registration), and learns each outcome from the
service's callback (POST /auth-callback/<code>) or, when no callback came, by polling
/api/auth/result. Every callback is checked before it is believed:

- its signature (header webhook-signature "v1a,<Base64>") over "<webhook-id>.<webhook-timestamp>.<body>"
  with the service's published callback key (GET /api/callback-key);
- its timestamp, within five minutes of this machine's clock;
- its webhook-id, never accepted twice (the ids seen within the tolerance are remembered);
- a verified approval's evidence: the approval key's signature over the message it names, and that
  message naming this very login; the first verified login of a user pins that user's key, and every
  later approval of the user must be verified by the same key.

Run:  login_server.py --service http://127.0.0.1:9990 --listen 127.0.0.1:8080 login alice.smith:red-blue-green.duvo
It prints the verification link for the user and waits for the outcome.
"""

import argparse
import base64
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from nacl.exceptions import BadSignatureError
from nacl.signing import SigningKey, VerifyKey

TOLERANCE = 300  # seconds


def public_key_from_text(text):
    """The 32 key bytes of a "whpk_..." text."""
    if not text.startswith("whpk_"):
        raise ValueError("not a public key (whpk_...)")
    raw = base64.b64decode(text[len("whpk_"):], validate=True)
    if len(raw) != 32:
        raise ValueError("a public key has 32 bytes")
    return raw


def signing_key_from_text(text):
    """The key of a "whsk_..." text (the Base64 of the 32-byte seed)."""
    if not text.startswith("whsk_"):
        raise ValueError("not a secret key (whsk_...)")
    return SigningKey(base64.b64decode(text[len("whsk_"):], validate=True))


def sign_headers(key, body, msg_id=None, timestamp=None):
    """The three headers of a signed request: the signature covers id, timestamp and the exact body bytes."""
    msg_id = msg_id or "msg_" + secrets.token_hex(16)
    timestamp = str(int(time.time()) if timestamp is None else timestamp)
    signature = key.sign(f"{msg_id}.{timestamp}.".encode() + body).signature
    return {"webhook-id": msg_id, "webhook-timestamp": timestamp,
            "webhook-signature": "v1a," + base64.b64encode(signature).decode()}


class Refused(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status, self.reason = status, reason


def verify_signed(public_key, headers, body, now=None):
    """Checks the three headers against the body; raises Refused (401) when they do not hold."""
    msg_id, timestamp = headers.get("webhook-id", ""), headers.get("webhook-timestamp", "")
    signatures = headers.get("webhook-signature", "")
    if not (msg_id and timestamp and signatures):
        raise Refused(401, "unsigned")
    if not timestamp.isdigit() or abs(int(timestamp) - int(time.time() if now is None else now)) > TOLERANCE:
        raise Refused(401, "stale or bad timestamp")
    signed = f"{msg_id}.{timestamp}.".encode() + body
    for entry in signatures.split():
        scheme, _, value = entry.partition(",")
        if scheme != "v1a":
            continue
        try:
            VerifyKey(public_key).verify(signed, base64.b64decode(value, validate=True))
            return msg_id
        except (BadSignatureError, ValueError):
            continue
    raise Refused(401, "bad signature")


class LoginServer:
    """The login server: an HTTP(S) listener for callbacks and the client side of logins.

    service: the service's base URL; listen: (host, port); key: this server's signing key (a registered
    server's, with server_id its ID) or None; tls: (certificate file, key file) to take callbacks over
    HTTPS; service_ca: the CA file to trust for an https:// service; pins_file: where pinned approval
    keys are kept (None: memory only)."""

    def __init__(self, service, listen=("127.0.0.1", 0), key=None, server_id="", tls=None, service_ca=None,
                 pins_file=None, callback_key=None):
        self.service = service.rstrip("/")
        self.key, self.server_id = key, server_id
        self.context = ssl.create_default_context(cafile=service_ca) if service.startswith("https") else None
        self.callback_key = public_key_from_text(callback_key or self.fetch_callback_key())
        self.pins_file = pins_file
        self.pins = json.load(open(pins_file)) if pins_file and os.path.exists(pins_file) else {}
        self.lock = threading.Lock()
        self.seen = {}  # webhook-id -> when it was accepted
        self.outcomes = {}  # code -> the callback's body (accepted ones only)
        self.refusals = []  # (status, reason) of callbacks refused
        self.arrived = threading.Condition(self.lock)
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 - the library's name
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                status, reason = outer.take_callback(self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                data = json.dumps({"ok": status == 200, "reason": reason}).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(listen, Handler)
        self.httpd.daemon_threads = True
        self.scheme = "http"
        if tls:
            server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            server_context.load_cert_chain(*tls)
            self.httpd.socket = server_context.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    # --- talking to the service ---------------------------------------------------------------

    def call(self, method, path, body=None, headers=None):
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        request = urllib.request.Request(self.service + path, data=data, method=method,
                                         headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(request, timeout=30, context=self.context) as r:
                return r.status, json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    def fetch_callback_key(self):
        status, reply = self.call("GET", "/api/callback-key")
        if status != 200:
            raise RuntimeError(f"the service's callback key: status {status} {reply}")
        return reply["public_key"]

    def server_addr(self, host=None):
        host = host or self.httpd.server_address[0]
        addr = f"{host}:{self.port}"
        return f"https://{addr}" if self.scheme == "https" else addr

    def start_login(self, username, host=None):
        """Starts a login; returns the service's answer (code, verify_url) or raises RuntimeError."""
        body = {"username": username, "server_addr": self.server_addr(host)}
        if self.server_id:
            body["server_id"] = self.server_id
        data = json.dumps(body).encode()
        headers = sign_headers(self.key, data) if self.key else {}
        status, reply = self.call("POST", "/api/auth/init", data, headers)
        if status != 200:
            raise RuntimeError(f"init refused: {status} {reply}")
        return reply

    def wait_outcome(self, code, timeout=60, poll_every=2.0):
        """The outcome of a login: from its callback, else from polling /api/auth/result (None: expired
        or still pending at the timeout)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if code in self.outcomes:
                    return self.outcomes[code]
                self.arrived.wait(min(poll_every, max(0.0, deadline - time.monotonic())))
                if code in self.outcomes:
                    return self.outcomes[code]
            status, reply = self.call("GET", f"/api/auth/result?code={code}")
            if status == 200 and reply.get("status") == "approved":
                return self.check_evidence(code, reply)
            if status == 200 and reply.get("status") == "expired":
                return None
        return None

    # --- callbacks ---------------------------------------------------------------------------

    def take_callback(self, path, headers, body):
        """Checks one callback; (HTTP status, reason). Only a callback answered 200 is believed."""
        try:
            if not path.startswith("/auth-callback/"):
                raise Refused(404, "not a callback path")
            msg_id = verify_signed(self.callback_key, headers, body)
            outcome = json.loads(body)
            code = path[len("/auth-callback/"):]
            if outcome.get("code") != code:
                raise Refused(400, "the body names another login")
            with self.lock:
                now = time.time()
                self.seen = {k: t for k, t in self.seen.items() if now - t <= 2 * TOLERANCE}
                if msg_id in self.seen:
                    raise Refused(409, "replayed webhook-id")
                if outcome.get("success"):
                    outcome = self.check_evidence(code, outcome)
                self.seen[msg_id] = now
                self.outcomes[code] = outcome
                self.arrived.notify_all()
            return 200, "accepted"
        except Refused as refused:
            with self.lock:
                self.refusals.append((refused.status, refused.reason))
            return refused.status, refused.reason
        except ValueError:
            with self.lock:
                self.refusals.append((400, "bad body"))
            return 400, "bad body"

    def check_evidence(self, code, outcome):
        """A verified approval must carry the approval key's signature over this very login; the first
        one pins the user's key, later ones must match it. Raises Refused (403) otherwise."""
        user = outcome.get("username", "")
        pinned = self.pins.get(user)
        if not outcome.get("verified"):
            if pinned:
                raise Refused(403, "this user's approvals must be signed by the pinned key")
            return outcome
        key_hex, sig_hex = outcome.get("approval_key", ""), outcome.get("approval_signature", "")
        message = outcome.get("approval_message", "")
        lines = message.split("\n")
        if len(lines) < 5 or lines[-4] != code or lines[-3] != user:
            raise Refused(403, "the approval's message names another login")
        try:
            VerifyKey(bytes.fromhex(key_hex)).verify(message.encode(), bytes.fromhex(sig_hex))
        except (BadSignatureError, ValueError):
            raise Refused(403, "the approval's signature does not verify") from None
        if pinned and pinned != key_hex:
            raise Refused(403, "the approval key is not the one pinned for this user")
        if not pinned:
            self.pins[user] = key_hex
            if self.pins_file:
                with open(self.pins_file + ".tmp", "w") as f:
                    json.dump(self.pins, f)
                os.replace(self.pins_file + ".tmp", self.pins_file)
        return outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--service", default="http://127.0.0.1:9990", help="the service's base URL")
    parser.add_argument("--service-ca", help="CA file for an https:// service")
    parser.add_argument("--listen", default="127.0.0.1:8080", help="where callbacks are taken (host:port)")
    parser.add_argument("--tls-cert", help="certificate file: take callbacks over HTTPS (with --tls-key)")
    parser.add_argument("--tls-key", help="private key file of --tls-cert")
    parser.add_argument("--server-id", default="", help="this server's registered ID (signs its requests)")
    parser.add_argument("--signing-key", help="file holding this server's whsk_... key")
    parser.add_argument("--pins", default="approval-pins.json", help="file of the users' pinned approval keys")
    parser.add_argument("command", choices=["login", "serve"])
    parser.add_argument("username", nargs="?")
    args = parser.parse_args()
    host, _, port = args.listen.rpartition(":")
    key = signing_key_from_text(open(args.signing_key).read().strip()) if args.signing_key else None
    server = LoginServer(args.service, (host, int(port)), key=key, server_id=args.server_id,
                         tls=(args.tls_cert, args.tls_key) if args.tls_cert else None,
                         service_ca=args.service_ca, pins_file=args.pins)
    if args.command == "serve":
        print(f"Taking callbacks on {server.server_addr()}", flush=True)
        threading.Event().wait()
    if not args.username:
        parser.error("login needs a username")
    started = server.start_login(args.username)
    print(f"Open {started['verify_url']}", flush=True)
    outcome = server.wait_outcome(started["code"], timeout=started.get("expires_in", 300))
    if outcome is None:
        print("No approval (expired)")
        sys.exit(1)
    print(json.dumps(outcome))
    server.close()


if __name__ == "__main__":
    main()
