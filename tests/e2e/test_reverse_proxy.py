"""The web service behind the reverse proxy the README documents: Debian's nginx, started by the test
with the README's own `location /`, in front of the real binary started with --trust-proxy. The links
the service hands out (a login's verify_url, a set-up's register_url) must lead back to it from where
the client stands: through the proxy's own address and port, or through --external-url with its
scheme, host and port."""

import http.client
import json
import os
import urllib.parse

import pytest

from nginx_proxy import NginxProxy
from web_service import WebService, free_port

USER = "alice.smith:red-blue-green.duvo"


@pytest.fixture
def behind_nginx(binary, workdir):
    """behind_nginx(*extra options) -> (service, nginx): one service on a free port behind nginx."""
    started = []

    def start(*options):
        port = free_port()
        service_dir = os.path.join(str(workdir), "service")
        os.makedirs(service_dir, exist_ok=True)
        s = WebService(binary, service_dir, "--web", "internal", "--trust-proxy", "--listen", f"127.0.0.1:{port}",
                       *options, port=port)
        started.append(s)
        s.wait_ready()
        proxy = NginxProxy(os.path.join(str(workdir), "nginx"), [port])
        started.append(proxy)
        return s, proxy

    yield start
    for thing in reversed(started):
        thing.stop()


def through(proxy, method, path, body=None, host=None):
    """One request to nginx; `host` replaces the Host field the client library writes
    (127.0.0.1:<nginx port>)."""
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if host is not None:
        headers["Host"] = host
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body).encode(), headers=headers)
        resp = conn.getresponse()
        text = resp.read().decode("utf-8")
    finally:
        conn.close()
    return resp.status, text


def links(proxy, host):
    """A login's verify_url and a set-up's register_url, both asked for through nginx."""
    status, text = through(proxy, "POST", "/api/auth/init", {"username": USER, "server_addr": "127.0.0.1:1"}, host)
    assert status == 200, text
    login = json.loads(text)
    status, text = through(proxy, "POST", "/api/server/setup", {"address": "10.0.0.5:7000"}, host)
    assert status == 200, text
    setup = json.loads(text)
    return login, setup


# (options, Host the client sends (None: the library's 127.0.0.1:<nginx port>), the links' base;
# "{proxy}" stands for 127.0.0.1:<nginx port>)
CASES = [
    ([], None, "http://{proxy}"),
    ([], "localhost:{port}", "http://localhost:{port}"),
    (["--external-url", "https://orv42.example.com"], "orv42.example.com", "https://orv42.example.com"),
    (["--external-url", "https://orv42.example.com"], None, "https://orv42.example.com"),
    (["--external-url", "https://orv42.example.com:8443"], "orv42.example.com:8443", "https://orv42.example.com:8443"),
]


@pytest.mark.parametrize("options, host, base", CASES,
                         ids=["proxy address", "proxy by name", "external URL", "external URL, local client",
                              "external URL with a port"])
def test_links_lead_back_through_the_documented_proxy(behind_nginx, options, host, base):
    s, proxy = behind_nginx(*options)
    host = host.format(port=proxy.port) if host else None
    base = base.format(proxy=f"127.0.0.1:{proxy.port}", port=proxy.port)
    login, setup = links(proxy, host)

    code = login["code"]
    assert login["verify_url"] == f"{base}/verify/{code}?user=" + urllib.parse.quote(USER, safe="-._~"), login
    assert setup["register_url"].startswith(f"{base}/register-identity?code={setup['code']}&type=server&id=pending&token="), setup

    # Where the link names the proxy itself, following it reaches the pages through nginx; a public
    # URL is followed as the proxy would pass it on, with its Host.
    for url, shown in ((login["verify_url"], code), (setup["register_url"], setup["code"])):
        parts = urllib.parse.urlsplit(url)
        path = urllib.parse.urlunsplit(("", "", parts.path, parts.query, ""))
        status, page = through(proxy, "GET", path, host=parts.netloc)
        assert status == 200 and shown in page, (url, status, page[:300])


def test_the_client_behind_the_proxy_is_the_one_nginx_saw(behind_nginx, workdir):
    """A client's own X-Forwarded-For entries are ignored: the service takes the address nginx appends."""
    s, proxy = behind_nginx()
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30, source_address=("127.0.0.7", 0))
    try:
        conn.request("POST", "/api/server/setup", body=b"{}",
                     headers={"Content-Type": "application/json", "X-Forwarded-For": "203.0.113.9"})
        resp = conn.getresponse()
        assert resp.status == 200, resp.read()
        resp.read()
    finally:
        conn.close()
    with open(os.path.join(str(workdir), "service", "log", "orv42", "audit.log"), encoding="utf-8") as f:
        trail = f.read()
    assert "client=127.0.0.7" in trail and "203.0.113.9" not in trail, trail[-2000:]
