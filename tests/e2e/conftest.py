"""Fixtures for the end-to-end tests of orv42.

Every test runs the real binary (ORV42_BINARY, default <repo>/build/orv42) in a fresh temporary
working directory, because the program keeps its audit log under ./log relative to the cwd.
"""

import os
from pathlib import Path

import pytest

from orv42_e2e import Terminal, run_binary

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def binary() -> str:
    path = os.environ.get("ORV42_BINARY") or str(REPO / "build" / "orv42")
    if not os.access(path, os.X_OK):
        pytest.fail(f"orv42 binary not found or not executable: {path} (set ORV42_BINARY)")
    return path


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch) -> Path:
    """Each test runs in its own empty working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def run(binary, workdir):
    """run(*args, input=None, stdin=DEVNULL, env=None, merge=False) -> Run, without a terminal."""

    def go(*args, **kwargs):
        return run_binary(binary, args, workdir, **kwargs)

    return go


@pytest.fixture
def terminal(binary, workdir):
    """terminal(*args, term="dumb", no_color=None) -> Terminal, started but not yet at the prompt."""
    started = []

    def spawn(*args, term="dumb", no_color=None):
        t = Terminal(binary, args, workdir, term, no_color)
        started.append(t)
        return t

    yield spawn
    for t in started:
        t.kill()


@pytest.fixture(scope="session")
def usage_text(binary, tmp_path_factory) -> str:
    """The usage text as the help scan prints it to a pipe."""
    r = run_binary(binary, ["--help"], tmp_path_factory.mktemp("usage"))
    assert r.rc == 0 and r.err == ""
    return r.stdout


@pytest.fixture(scope="session")
def option_list(binary, tmp_path_factory) -> str:
    """The option list as the parser prints it for -help."""
    r = run_binary(binary, ["-help"], tmp_path_factory.mktemp("options"))
    assert r.rc == 0 and r.stdout == ""
    return r.err
