"""A throw-away certificate authority for the HTTPS tests, made with the openssl command.

make_pki(directory) writes a root CA, an intermediate CA and server certificates signed by the
intermediate (each certificate file holds the server certificate followed by the intermediate, as a
real chain), keys with mode 0600, and a second, unrelated root CA. Run as a script it makes one in
the directory given and prints the file paths as JSON (the browser tests use it that way).
"""

import json
import os
import subprocess
import sys
from pathlib import Path


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def _key(directory, name):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key", cwd=directory)
    os.chmod(Path(directory) / f"{name}.key", 0o600)


def _ca(directory, name, signer=None):
    _key(directory, name)
    if signer is None:
        _openssl("req", "-x509", "-new", "-key", f"{name}.key", "-out", f"{name}.pem", "-days", "2",
                 "-subj", f"/CN={name} test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
        return
    Path(directory, f"{name}.ext").write_text("basicConstraints=critical,CA:TRUE,pathlen:0\n"
                                              "keyUsage=critical,keyCertSign,cRLSign\n")
    _openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name} test CA", cwd=directory)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{signer}.pem", "-CAkey", f"{signer}.key",
             "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext", cwd=directory)


def server_certificate(directory, name, names, signer="intermediate"):
    """A server certificate for the DNS names and IP addresses given, signed by signer; the file
    <name>.pem holds it followed by the signer's certificate. Returns (certificate path, key path)."""
    _key(directory, name)
    alt = ",".join(("IP:" if n.replace(".", "").isdigit() or ":" in n else "DNS:") + n for n in names)
    Path(directory, f"{name}.ext").write_text(f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\n"
                                              "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n")
    _openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={names[0]}", cwd=directory)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{signer}.pem", "-CAkey", f"{signer}.key",
             "-CAcreateserial", "-out", f"{name}.leaf.pem", "-days", "2", "-extfile", f"{name}.ext", cwd=directory)
    chain = Path(directory, f"{name}.leaf.pem").read_text() + Path(directory, f"{signer}.pem").read_text()
    Path(directory, f"{name}.pem").write_text(chain)
    return str(Path(directory, f"{name}.pem")), str(Path(directory, f"{name}.key"))


def make_pki(directory, names=("localhost", "127.0.0.1")):
    directory = str(directory)
    os.makedirs(directory, exist_ok=True)
    _ca(directory, "root")
    _ca(directory, "intermediate", signer="root")
    _ca(directory, "stranger")
    cert, key = server_certificate(directory, "server", list(names))
    return {"ca": str(Path(directory, "root.pem")), "stranger_ca": str(Path(directory, "stranger.pem")),
            "cert": cert, "key": key, "dir": directory}


if __name__ == "__main__":
    print(json.dumps(make_pki(sys.argv[1], tuple(sys.argv[2:]) or ("localhost", "127.0.0.1"))))
