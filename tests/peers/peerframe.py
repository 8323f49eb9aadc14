"""The frame every peer script of the tests shares: ports below the kernel's
ephemeral range, waiting until a server listens, stopping a process, and the
life of a peer once it listens (one JSON line on standard output, commands on
standard input, everything stopped when that closes or on SIGTERM)."""
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"


def free_port():
    """A port that is free now, taken below the kernel's ephemeral range: ports
    that other tests get by binding port 0 (or keep as "nothing listens here")
    never collide with the servers started here."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError):
        pass
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(10000, max(low, 10001))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((HOST, port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below the ephemeral range")


def wait_listening(ports, deadline):
    """Whether every port accepts a connection before the deadline (time.time())."""
    pending = set(ports)
    while pending and time.time() < deadline:
        for p in list(pending):
            try:
                with socket.create_connection((HOST, p), timeout=0.5):
                    pending.discard(p)
            except OSError:
                pass
        if pending:
            time.sleep(0.05)
    return not pending


def make_certs(folder, ca_name):
    """A test CA named ca_name and a server certificate for localhost and
    127.0.0.1 signed by it: (CA file, certificate file, key file)."""
    ca_key = os.path.join(folder, "ca.key")
    ca_crt = os.path.join(folder, "ca.crt")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    crt = os.path.join(folder, "server.crt")
    ext = os.path.join(folder, "server.ext")

    def run(cmd):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=" + ca_name])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=localhost"])
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
         "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext])
    os.chmod(key, 0o600)
    return ca_crt, crt, key


def stop_process(proc):
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def on_sigterm(stop):
    signal.signal(signal.SIGTERM, lambda *_: (stop(), sys.exit(0)))


def tcp_server(handle):
    """A socket listening on HOST, on a port the kernel picks, whose connections
    are each handed to handle(conn) on a thread of their own and closed after it.
    Close the socket to stop accepting."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((HOST, 0))
    srv.listen(16)

    def one(conn):
        try:
            handle(conn)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def accept():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv


def serve(info, stop, command=None):
    """Announces the peer with one JSON line, hands every line of standard
    input to command, and stops everything when the input ends."""
    sys.stdout.write(json.dumps(info) + "\n")
    sys.stdout.flush()
    try:
        for raw in sys.stdin.buffer:
            if command:
                command(raw.decode(errors="replace").strip())
    finally:
        stop()
