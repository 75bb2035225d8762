#!/usr/bin/python3
"""A server setting itself up against an orv42 service, written as a third party would from the API:

    setup     POST /api/server/setup {"server_id": "", "address": ...}
    poll      POST /api/server/poll {"code"}, repeated while the service answers {"status": "pending"}
    token     GET  /api/server/token?server_id=...
    bootstrap POST /api/server/bootstrap {"server_id", "bootstrap_token"}
    heartbeat POST /api/server/heartbeat {"server_id"}

Each reply is printed at once as one JSON line {"step": ..., "status": <HTTP status>, "reply": <JSON>}
(the poll's pending answers included), so a caller can show the registration address to the operator
while the poll is still waiting. Python's standard library only.

Exit status: 0 when every step succeeded, 1 when a step answered anything else (its line is printed
first), 2 on a usage or connection error.
"""

import argparse
import json
import sys
import urllib.error
import urllib.parse
import urllib.request

# One poll may be held by the service for 30 seconds; leave room for the reply to arrive.
POLL_TIMEOUT = 60
TIMEOUT = 30


class StepFailed(Exception):
    pass


def call(base, method, path, body=None, timeout=TIMEOUT):
    data = None if body is None else json.dumps(body).encode("utf-8")
    headers = {"Content-Type": "application/json"} if data is not None else {}
    req = urllib.request.Request(base + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            status, raw = resp.status, resp.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    try:
        reply = json.loads(raw.decode("utf-8"))
    except ValueError:
        reply = raw.decode("utf-8", "replace")
    return status, reply


def report(step, status, reply):
    print(json.dumps({"step": step, "status": status, "reply": reply}), flush=True)


def step(step_name, base, method, path, body=None, timeout=TIMEOUT):
    status, reply = call(base, method, path, body, timeout)
    report(step_name, status, reply)
    if status != 200 or not isinstance(reply, dict):
        raise StepFailed(step_name)
    return reply


def poll(base, code, max_polls):
    """Polls until the registration arrives; a pending answer means: ask again."""
    for _ in range(max_polls):
        status, reply = call(base, "POST", "/api/server/poll", {"code": code}, POLL_TIMEOUT)
        if status == 200 and isinstance(reply, dict) and reply.get("status") == "pending":
            report("poll", status, reply)
            continue
        # Anything but a result ("not_found", "expired", null after expiry, an error) ends the wait.
        is_result = status == 200 and isinstance(reply, dict) and reply.get("success") is True and reply.get("server_id")
        report("result" if is_result else "poll", status, reply)
        if not is_result:
            raise StepFailed("poll")
        return reply
    raise StepFailed("poll: still pending")


def main():
    parser = argparse.ArgumentParser(description="Set a server up against an orv42 service.")
    parser.add_argument("base_url", help="the service's address, e.g. http://127.0.0.1:9990")
    parser.add_argument("--address", default="", help="this server's own address, sent with the setup")
    parser.add_argument("--max-polls", type=int, default=20, help="give up after this many pending answers")
    args = parser.parse_args()
    base = args.base_url.rstrip("/")

    try:
        setup = step("setup", base, "POST", "/api/server/setup", {"server_id": "", "address": args.address})
        result = poll(base, setup["code"], args.max_polls)
        server_id = result["server_id"]
        token = step("token", base, "GET", "/api/server/token?" + urllib.parse.urlencode({"server_id": server_id}))
        step("bootstrap", base, "POST", "/api/server/bootstrap",
             {"server_id": server_id, "bootstrap_token": token["bootstrap_token"]})
        step("heartbeat", base, "POST", "/api/server/heartbeat", {"server_id": server_id})
    except StepFailed as e:
        print(f"setup_client: step failed: {e}", file=sys.stderr)
        return 1
    except (OSError, KeyError, ValueError) as e:
        print(f"setup_client: {type(e).__name__}: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
