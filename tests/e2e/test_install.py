"""`cmake --install` of the build that made ORV42_BINARY: the manual page lints clean and documents what the
parser and the command table really have, the bash completion loads and completes, the systemd unit is
accepted by systemd-analyze and starts a working service under the sandbox settings it asks for, and the
logrotate file rotates that service's audit log while it runs.

The build directory is ORV42_BUILD_DIR, or the directory of ORV42_BINARY (CMake puts the binary at the top
of its build directory)."""

import ctypes
import json
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pexpect
import pytest

from orv42_e2e import strip_ansi
from web_service import WebService, free_port, read_text, wait_for, wait_for_output

COMMANDS = {"generate", "identity", "device", "wallet", "approval-key", "verify", "validate", "help"}
WALLET_PROOF = "588acaeed13600e95dead71a22ecbea46253fa57c6c801eb2622f9fe1a0b6674"
BASE_PROOF = "fe897b9fe06bf66ca0aa35077cde91372a8aacd1d6dd617578f1902a606e703a"


def cmake_install(build_dir, prefix, destdir=None):
    cmake = shutil.which("cmake")
    assert cmake, "cmake is not on PATH"
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    r = subprocess.run([cmake, "--install", str(build_dir), "--prefix", str(prefix)], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, f"cmake --install failed:\n{r.stdout}\n{r.stderr}"
    return r.stdout


@pytest.fixture(scope="module")
def build_dir(binary):
    path = Path(os.environ.get("ORV42_BUILD_DIR") or Path(binary).resolve().parent)
    if not (path / "cmake_install.cmake").is_file():
        pytest.fail(f"no CMake build directory at {path} (set ORV42_BUILD_DIR to the build that made {binary})")
    return path


@pytest.fixture(scope="module")
def prefix(build_dir, tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    cmake_install(build_dir, root)
    yield root
    shutil.rmtree(root, ignore_errors=True)  # the binary is large (with sanitizers over 100 MiB)


@pytest.fixture(scope="module")
def page(prefix):
    return prefix / "share/man/man1/orv42.1"


@pytest.fixture(scope="module")
def completion(prefix):
    return prefix / "share/bash-completion/completions/orv42"


@pytest.fixture(scope="module")
def unit(prefix):
    return prefix / "lib/systemd/system/orv42.service"


@pytest.fixture(scope="module")
def logrotate_conf(prefix):
    return prefix / "etc/logrotate.d/orv42"


def unit_settings(path):
    """The unit's settings as {key: [values in order]} (a key may be given more than once)."""
    settings = {}
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";", "[")):
            continue
        key, _, value = line.partition("=")
        settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def test_install_puts_program_page_completion_unit_and_logrotate_file_in_place(prefix, page, completion, unit,
                                                                                logrotate_conf):
    program = prefix / "bin/orv42"
    r = subprocess.run([program, "--version"], cwd=prefix, capture_output=True, text=True, timeout=20)
    assert (r.returncode, r.stdout) == (0, "ORV-42 v2.0.0\n")
    assert unit_settings(unit)["ExecStart"] == [f"{program} --web internal"]
    # logrotate skips a configuration file that group or others may write.
    for data in (page, completion, unit, logrotate_conf):
        mode = stat.S_IMODE(data.stat().st_mode)
        assert mode & 0o444 == 0o444 and mode & 0o111 == 0, f"{data}: mode {mode:o}"
    man = subprocess.run(["man", "-M", str(prefix / "share/man"), "-w", "orv42"], capture_output=True,
                         text=True, timeout=20)
    assert man.stdout.strip() == str(page), "man does not find orv42(1) in the installed tree"


def test_staged_install_names_the_final_binary_in_the_unit(build_dir, tmp_path):
    """DESTDIR stages a package: the files go below it, the unit names where the binary will be."""
    stage = tmp_path / "stage"
    try:
        cmake_install(build_dir, "/usr", destdir=stage)
        assert os.access(stage / "usr/bin/orv42", os.X_OK)
        assert unit_settings(stage / "usr/lib/systemd/system/orv42.service")["ExecStart"] == [
            "/usr/bin/orv42 --web internal"]
        # For /usr the logrotate file goes where logrotate reads it, not under the prefix.
        assert (stage / "etc/logrotate.d/orv42").is_file()
        assert not (stage / "usr/etc").exists()
    finally:
        shutil.rmtree(stage, ignore_errors=True)


# ---- Manual page ---------------------------------------------------------------------------------------

LINTERS = {
    "mandoc": ["mandoc", "-T", "lint", "-W", "style"],
    "man": ["man", "--warnings", "-E", "UTF-8", "-l"],
    "groff": ["groff", "-man", "-ww", "-z"],
}


@pytest.mark.parametrize("linter", LINTERS)
def test_manual_page_lints_clean(page, linter):
    command = LINTERS[linter]
    if shutil.which(command[0]) is None:
        pytest.skip(f"{command[0]} is not installed (scripts/install-deps.sh installs it)")
    r = subprocess.run([*command, str(page)], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "80"})
    messages = r.stderr if linter == "man" else r.stdout + r.stderr
    assert r.returncode == 0 and messages == "", f"{linter} on {page}:\n{messages}"
    if linter == "man":
        assert "orv42 - derive mnemonics" in " ".join(r.stdout.split())


@pytest.fixture(scope="module")
def manual(page):
    """The page as man renders it, wide and unjustified: {section heading: [its lines]}."""
    r = subprocess.run(["man", "--no-hyphenation", "--no-justification", "-l", str(page)], capture_output=True,
                       text=True, timeout=60, env={**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "250"})
    assert r.returncode == 0, r.stderr
    text = re.sub(r".\x08", "", r.stdout)
    sections, heading = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            heading = line.strip()
            sections[heading] = []
        elif heading:
            sections[heading].append(line)
    return sections


def entries(lines):
    """The tagged paragraphs of a section as {tag: text}. A tag starts at the section's indent (7); its text is
    indented by 7 more and starts on the tag's line when the tag fits in front of it."""
    found, tag = {}, None
    for line in lines:
        if re.match(r"^ {7}\S", line):
            head = line[7:13]
            if len(line) > 14 and line[13] == " " and line[14] != " " and " " not in head.rstrip():
                tag, found[head.strip()] = head.strip(), line[14:]
            else:
                tag, found[line.strip()] = line.strip(), ""
        elif tag and line.strip():
            found[tag] += " " + line.strip()
        elif not line.strip():
            tag = None
    return found


def parser_options(option_list):
    """[(name, kind, default text or None)] from the parser's own option list (`orv42 -help`)."""
    options = []
    for match in re.finditer(r"^  --([a-z-]+)(?: (\w+))?\n    \t(.*)$", option_list, re.MULTILINE):
        default = re.search(r"\(default (.*)\)$", match.group(3))
        options.append((match.group(1), match.group(2) or "switch", default.group(1) if default else None))
    assert len(options) >= 10, option_list
    return options


def seconds(duration):
    return sum(float(n) * {"h": 3600, "m": 60, "s": 1}[u] for n, u in re.findall(r"([\d.]+)([hms])", duration))


def test_manual_page_documents_every_option_with_its_default(manual, option_list):
    documented = {}
    for tag, text in entries(manual["OPTIONS"]).items():
        for name in re.findall(r"(?:^|, )--?([a-z][a-z-]*)", tag):
            documented[name] = text
    for name, kind, default in parser_options(option_list):
        assert name in documented, f"--{name} is missing from OPTIONS"
        stated = re.search(r"Default: ([^\s,.;]+)", documented[name])
        assert stated, f"--{name}: no default stated in: {documented[name]}"
        stated = stated.group(1)
        if kind == "switch":
            assert stated == ("on" if default == "true" else "off"), f"--{name}"
        elif kind == "duration":
            assert seconds(stated) == seconds(default), f"--{name}: {stated} against {default}"
        elif kind == "int":
            assert stated == (default or "0"), f"--{name}"
        else:
            assert stated in ({default.strip('"')} if default else {"empty", "none"}), f"--{name}: {stated}"


def test_manual_page_lists_the_commands_of_usage_and_completion(manual, usage_text, completion):
    in_usage = set(re.findall(r"^  ([a-z][a-z-]*) {2,}", usage_text.split("Commands:\n", 1)[1].split("\n\n", 1)[0],
                              re.MULTILINE))
    in_manual = {tag for tag in entries(manual["COMMANDS"]) if re.fullmatch(r"[a-z][a-z-]*", tag)}
    assert in_usage and in_usage <= in_manual == COMMANDS
    assert complete(completion, "orv42 ") == COMMANDS


@pytest.mark.parametrize("section, tags", [
    ("FILES", {"log/orv42/audit.log", "data/identities/*.enc.json", "data/orv42/tokens.json"}),
    ("EXIT STATUS", {"0", "1", "2"}),
    ("ENVIRONMENT", {"TERM"}),
])
def test_manual_page_names_files_exit_statuses_and_environment(manual, section, tags):
    assert tags <= set(entries(manual[section])), f"{section}: {entries(manual[section])}"


def test_manual_page_has_security_and_web_service_sections(manual):
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "WEB SERVICE", "SECURITY", "SEE ALSO"):
        assert any(line.strip() for line in manual.get(heading, [])), f"section {heading} is missing or empty"


# ---- Bash completion -----------------------------------------------------------------------------------

def comp_words(line):
    """COMP_WORDS as bash splits ``line``: at blanks outside quotes, with each run of the COMP_WORDBREAKS
    characters "=" and ":" as a word of its own; a line ending in a blank adds an empty word."""
    words, word, quote = [], "", None
    for ch in line:
        if quote:
            word += ch
            quote = None if ch == quote else quote
        elif ch in "\"'":
            word, quote = word + ch, ch
        elif ch == " ":
            if word:
                words.append(word)
            word = ""
        elif (ch in "=:") != (word[-1:] in ("=", ":")) and word:
            words.append(word)
            word = ch
        else:
            word += ch
    words.append(word)
    return words


def complete(completion, line):
    """What the completion offers for ``line`` with the cursor at its end."""
    script = ('source "$1" || exit 9; fn=$(complete -p orv42) || exit 8; fn=${fn#*-F }; fn=${fn%% *}; '
              'COMP_LINE=$2; COMP_POINT=${#2}; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
              '"$fn" orv42 "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; printf "%s\\n" "${COMPREPLY[@]}"')
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", str(completion), line,
                        *comp_words(line)], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0 and r.stderr == "", f"{line!r}: {r.returncode} {r.stderr}"
    return {w for w in r.stdout.split("\n") if w}


def test_completion_loads_in_plain_bash(completion):
    load = f"source {shlex.quote(str(completion))}; complete -p orv42"
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", load], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0 and r.stderr == ""
    assert re.fullmatch(r"complete -F \w+ orv42\n", r.stdout), r.stdout


def test_completion_offers_exactly_the_parsers_options(completion, option_list):
    expected = {f"--{name}" for name, _, _ in parser_options(option_list)} | {"--help"}
    assert complete(completion, "orv42 --") == expected


@pytest.mark.parametrize("line, offered", [
    ("orv42 --mo", {"--mode"}),
    ("orv42 --w", {"--words", "--web"}),
    ("orv42 --mode ", {"orv42", "bip39"}),
    ("orv42 -mode b", {"bip39"}),
    ("orv42 --mode=", {"orv42", "bip39"}),
    ("orv42 --web ", {"internal", "external"}),
    ("orv42 --web=ex", {"external"}),
    ("orv42 --debug=f", {"false"}),
    ("orv42 --debug ", COMMANDS),
    ("orv42 --identity ", set()),
    ('orv42 --identity "user 7" i', {"identity"}),
    ("orv42 --listen 127.0.0.1:9990 --tr", {"--trust-proxy"}),
    ("orv42 --external-url https://orv42.example.com va", {"validate"}),
    ("orv42 --mode bip39 --words 12 wa", {"wallet"}),
    ("orv42 ", COMMANDS),
    ("orv42 ve", {"verify"}),
    ("orv42 -- ", COMMANDS),
    ("orv42 -- --", set()),
    ("orv42 wallet ", set()),
    ("orv42 wallet --he", {"--help"}),
])
def test_completion_offers(completion, line, offered):
    assert complete(completion, line) == offered


@pytest.mark.parametrize("typed, arguments", [
    ("orv42 --web=e\t", "<--web=external>"),
    ("orv42 --listen 127.0.0.1:9990 --tr\t", "<--listen><127.0.0.1:9990><--trust-proxy>"),
    ("orv42 --mo\tb\twa\t", "<--mode><bip39><wallet>"),
])
def test_completion_in_interactive_bash(completion, tmp_path, typed, arguments):
    """Readline itself: the completed words replace only what bash's word breaks leave to complete."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TERM": "dumb",
           "INPUTRC": "/dev/null", "PS1": "$ "}
    shell = pexpect.spawn("bash", ["--norc", "--noprofile", "-i"], env=env, encoding="utf-8", timeout=20,
                          dimensions=(24, 300))
    try:
        shell.sendline(f"source {shlex.quote(str(completion))}; orv42() {{ printf '<%s>' \"$@\"; echo '|'; }}")
        shell.sendline(typed)
        shell.expect(r"(<[^\r\n]*>)\|")
        assert shell.match.group(1) == arguments
    finally:
        shell.close(force=True)


# ---- systemd unit --------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def systemd_analyze():
    tool = shutil.which("systemd-analyze")
    if tool is None:
        pytest.skip("systemd-analyze is not installed: the unit is not checked by systemd here")
    return tool


def test_systemd_accepts_the_unit(systemd_analyze, unit, prefix, tmp_path):
    # MANPATH lets systemd-analyze resolve Documentation=man:orv42(1) to the installed page.
    env = {**os.environ, "MANPATH": f"{prefix / 'share/man'}:", "SYSTEMD_PAGER": "", "LC_ALL": "C.UTF-8"}
    r = subprocess.run([systemd_analyze, "verify", str(unit)], capture_output=True, text=True, cwd=tmp_path,
                       env=env, timeout=60)
    # Unknown keys and unparsable values are only warned about; anything said about our unit counts.
    about_unit = [line for line in (r.stdout + r.stderr).splitlines() if "orv42" in line]
    assert r.returncode == 0 and about_unit == [], "\n".join(about_unit) or r.stderr


def test_unit_keeps_the_service_sandboxed(systemd_analyze, unit, prefix, tmp_path):
    settings = unit_settings(unit)
    # Files are written relative to the working directory: it must be the state directory the unit owns.
    assert settings["WorkingDirectory"] == [f"/var/lib/{settings['StateDirectory'][0]}"]
    r = subprocess.run([systemd_analyze, "security", "--offline=yes", str(unit)], capture_output=True, text=True,
                       cwd=tmp_path, timeout=60,
                       env={**os.environ, "MANPATH": f"{prefix / 'share/man'}:", "SYSTEMD_PAGER": ""})
    if "--offline" in r.stderr and r.returncode != 0:
        pytest.skip("this systemd-analyze cannot judge a unit file offline")
    level = re.search(r"Overall exposure level for orv42\.service: ([\d.]+)", r.stdout)
    assert level, r.stdout + r.stderr
    assert float(level.group(1)) <= 2.0, strip_ansi(r.stdout)


def kernel_refuses_write_exec_memory():
    """Whether this kernel offers the refusal of writable-then-executable memory to a process (6.3 on)."""
    probe = "import ctypes, sys; sys.exit(ctypes.CDLL(None).prctl(65, 1, 0, 0, 0) != 0)"
    return subprocess.run([sys.executable, "-c", probe], timeout=20).returncode == 0


def test_unit_command_serves_in_its_working_directory_and_stops_cleanly(unit, tmp_path):
    """The unit's command line and the sandbox rules a process can set for itself (umask, no new privileges,
    no writable-executable memory), in an empty working directory."""
    settings = unit_settings(unit)
    command = shlex.split(settings["ExecStart"][0])
    umask = int(settings.get("UMask", ["0022"])[0], 8)
    libc = ctypes.CDLL(None, use_errno=True)
    refuse_write_exec = settings.get("MemoryDenyWriteExecute") == ["yes"] and kernel_refuses_write_exec_memory()

    def sandbox():
        os.umask(umask)
        if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
            os._exit(120)
        if refuse_write_exec and libc.prctl(65, 1, 0, 0, 0) != 0:  # PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN
            os._exit(121)

    state = tmp_path / "state"
    state.mkdir(mode=0o700)
    port = free_port()
    s = WebService(command[0], str(state), *command[1:], "--listen", f"127.0.0.1:{port}", port=port,
                   preexec_fn=sandbox)
    try:
        s.wait_ready()
        # The journal receives both streams: the token on standard error, the access URLs on standard output.
        assert f"Access token: {s.token}" in s.stderr()
        assert f"http://127.0.0.1:{port}/?token={s.token}" in s.stdout()
        status, body = s.post("/api/generate-with-proof", {"proof": WALLET_PROOF, "mode": 0, "wordCount": 27})
        assert status == 200 and len(json.loads(body)["result"].split()) == 27, body
        assert s.post("/api/get-base-mnemonic-with-proof", {"proof": BASE_PROOF})[0] == 200
        status, body = s.post("/api/identity/from-mnemonic", {"index": 7})
        assert status == 200 and '"identity_index":7' in body, body

        audit = state / "log/orv42/audit.log"
        assert stat.S_IMODE(audit.stat().st_mode) == 0o600
        assert stat.S_IMODE(audit.parent.stat().st_mode) == 0o700

        # systemctl stop sends SIGTERM; the status it ends with must count as success for the unit, or
        # every stop would leave the service "failed".
        s.proc.send_signal(signal.SIGTERM)
        rc = s.proc.wait(timeout=10)
        clean = {0, -signal.SIGTERM} | {int(v) for value in settings.get("SuccessExitStatus", [])
                                          for v in value.split() if v.isdigit()}
        assert rc in clean, f"SIGTERM ended the service with {rc}; the unit takes {sorted(clean)} as success"
    finally:
        s.stop()


# ---- Log rotation --------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def logrotate():
    tool = shutil.which("logrotate") or ("/usr/sbin/logrotate" if os.access("/usr/sbin/logrotate", os.X_OK) else None)
    if tool is None:
        pytest.skip("logrotate is not installed (scripts/install-deps.sh installs it)")
    return tool


def test_logrotate_reads_the_installed_file(logrotate, logrotate_conf, tmp_path):
    r = subprocess.run([logrotate, "-d", "-s", str(tmp_path / "state"), str(logrotate_conf)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0 and "error" not in r.stderr.lower(), r.stderr
    assert "considering log /var/lib/orv42/log/orv42/audit.log" in r.stderr, r.stderr


def for_directory(conf_text, log_path, reload_command):
    """The installed logrotate file with its paths replaced by `log_path` and its post-rotation command by
    `reload_command`; every other directive as installed."""
    lines, out, in_script = conf_text.splitlines(), [], False
    for line in lines:
        stripped = line.strip()
        if stripped.endswith("{") and not stripped.startswith("#"):
            out.append(f"{log_path} {{")
        elif stripped == "postrotate":
            in_script = True
            out += [line, f"        {reload_command}"]
        elif stripped == "endscript":
            in_script = False
            out.append(line)
        elif not in_script:
            out.append(line)
    return "\n".join(out) + "\n"


def test_a_rotation_and_the_units_reload_start_a_new_audit_log_while_the_service_runs(unit, logrotate_conf,
                                                                                       logrotate, tmp_path):
    """logrotate renames the audit log and reloads the service (the unit's ExecReload, SIGHUP): the service goes
    on with the same token and writes to a new file it creates itself; a reload whose path cannot be opened
    keeps the lines in the file open so far and says so."""
    settings = unit_settings(unit)
    assert settings["ExecReload"] == ["/bin/kill -HUP $MAINPID"]
    command = shlex.split(settings["ExecStart"][0])
    state = tmp_path / "state"
    state.mkdir(mode=0o700)
    port = free_port()
    s = WebService(command[0], str(state), *command[1:], "--listen", f"127.0.0.1:{port}", port=port)
    try:
        s.wait_ready()
        reload_command = settings["ExecReload"][0].replace("$MAINPID", str(s.proc.pid))
        log_dir = state / "log/orv42"
        audit, rotated = log_dir / "audit.log", log_dir / "audit.log.1"
        conf = tmp_path / "logrotate.conf"
        conf.write_text(for_directory(logrotate_conf.read_text(), audit, reload_command))
        r = subprocess.run([logrotate, "-f", "-s", str(tmp_path / "logrotate.state"), str(conf)], capture_output=True,
                           text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert "WEB_SERVER_START" in rotated.read_text()
        # Not made by logrotate (nocreate): the reload has the service open its log anew, which creates it.
        wait_for(audit.exists, "the audit log created again by the reloaded service", 20)
        assert stat.S_IMODE(audit.stat().st_mode) == 0o600

        def derive(n):
            status, body = s.post("/api/generate-with-proof", {"proof": WALLET_PROOF, "mode": 0, "wordCount": n})
            assert status == 200 and len(json.loads(body)["result"].split()) == n, body

        derive(12)
        # The call's "API" line is written a moment after its answer.
        line = "API: POST /api/generate-with-proof"
        wait_for_output(lambda: read_text(audit), line, "the call's line in the new audit log")
        assert line not in rotated.read_text()

        # The log directory moved away and a file in its place: the reload cannot open the path, the lines
        # go on to the file that was open, and the process log says why.
        moved = state / "log/moved"
        log_dir.rename(moved)
        log_dir.write_text("in the way")
        subprocess.run(shlex.split(reload_command), check=True, timeout=20)
        wait_for(lambda: "Could not reopen the audit log ./log/orv42/audit.log" in s.stderr(),
                 "the failed reopen in the process log", 20)
        assert "still writing to the file opened before" in s.stderr()
        derive(15)
        wait_for_output(lambda: read_text(moved / "audit.log"), lambda text: text.count(line) >= 2,
                        "the second call's line in the file opened before")
        assert (moved / "audit.log").read_text().count(line) == 2
        assert "Failed to write audit log" not in s.stderr()
        assert s.proc.poll() is None and s.get("/health")[0] == 200
        assert s.stderr().count("Access token: ") == 1
    finally:
        s.stop()
