"""Runs a command of the binary's command-line face under a pseudo-terminal and prints what it showed
as JSON, so that the browser tests can compare the console page with the command line.

    cli_face.py BINARY identity INDEX SECRET PASSPHRASE       -> {"full_name": ..., ...}
    cli_face.py BINARY device ID SECRET PASSPHRASE            -> {"device_name": ..., ...}
    cli_face.py BINARY wallet MODE COUNT SECRET PASSPHRASE    -> {"words": [...]}

When the binary has no such command yet, the result is {"unavailable": "<why>"}.
"""

import json
import os
import re
import sys
import tempfile

import pexpect

ANSI_RE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
TIMEOUT = 60
SECRET_PROMPT = re.compile(r"[Ss]ecret[^\n]*: ")
PASSPHRASE_PROMPT = re.compile(r"[Pp]assphrase[^\n]*: ")
UNKNOWN = re.compile(r"[Uu]nknown command|[Uu]sage:")


def clean(text):
    return ANSI_RE.sub("", text).replace("\r", "")


def spawn(binary, args, cwd):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb"}
    child = pexpect.spawn(binary, args, cwd=cwd, env=env, encoding="utf-8", timeout=TIMEOUT)
    child.setwinsize(60, 200)
    return child


def answer_prompts(child, secret, passphrase, extra=()):
    """Answers the secret and passphrase prompts until the command shows its result; returns the text
    shown so far, or None when the command does not exist."""
    shown = []
    child.expect("Enter master secret: ")
    child.sendline(secret)
    patterns = [pexpect.EOF, SECRET_PROMPT, PASSPHRASE_PROMPT, *[p for p, _ in extra]]
    while True:
        index = child.expect(patterns)
        shown.append(child.before)
        if index == 0:
            return "".join(shown)
        shown.append(child.after)
        if index == 1:
            child.sendline(secret)
        elif index == 2:
            child.sendline(passphrase)
            return "".join(shown)
        else:
            child.sendline(extra[index - 3][1])


def field(text, label):
    match = re.search(r"^\s*\S+ " + re.escape(label) + r":\s+(\S.*?)\s*$", text, re.MULTILINE)
    return match.group(1) if match else None


def identity(binary, cwd, kind, index, secret, passphrase):
    args = ["--identity", f"{'user' if kind == 'identity' else 'device'} {index}", kind]
    child = spawn(binary, args, cwd)
    before = answer_prompts(child, secret, passphrase)
    if child.isalive():
        child.expect(pexpect.EOF)
        before += child.before
    text = clean(before)
    if UNKNOWN.search(text) and "IDENTITY" not in text:
        return {"unavailable": text.strip()[-300:]}
    labels = {
        "identity": {"full_name": "Full Name", "user_identity": "User Identity", "fingerprint": "Fingerprint",
                     "full_fp": "Full Fingerprint"},
        "device": {"device_name": "Device Name", "device_fqdn": "Device FQDN", "fingerprint": "Fingerprint",
                   "full_fp": "Full Fingerprint"},
    }[kind]
    result = {key: field(text, label) for key, label in labels.items()}
    result["transcript"] = text
    return result


def wallet(binary, cwd, mode, count, secret, passphrase):
    child = spawn(binary, ["--mode", mode, "--words", str(count), "wallet"], cwd)
    before = answer_prompts(child, secret, passphrase)
    if not child.isalive():
        text = clean(before)
        return {"unavailable": text.strip()[-300:]}
    words = {}
    while True:
        index = child.expect([pexpect.EOF, r"Press ENTER for next", r"Final batch - Press ENTER"])
        screen = clean(child.before)
        for position, word in re.findall(r"(\d+)\. ([a-z]+)", screen):
            words[int(position)] = word
        if index == 0:
            break
        child.sendline("")
        if index == 2:
            child.expect(pexpect.EOF)
            break
    return {"words": [words[k] for k in sorted(words)]}


def main():
    binary, command = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as cwd:
        if command in ("identity", "device"):
            result = identity(binary, cwd, command, int(sys.argv[3]), sys.argv[4], sys.argv[5])
        elif command == "wallet":
            result = wallet(binary, cwd, sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6])
        else:
            raise SystemExit(f"unknown command {command}")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
