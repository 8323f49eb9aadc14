#!/usr/bin/python3
"""Private HTTP proxies for the tunnel tests: tinyproxy (no authentication),
squid with Basic authentication (basic_ncsa_auth) and squid with NTLM
(ntlm_fake_auth, which takes any well-formed NTLM exchange).

Usage: proxies.py --dir FOLDER
Prints one JSON line with the ports, the Basic account and the log paths once
everything listens, then runs until its standard input closes (or SIGTERM),
and stops every process it started. Everything listens on 127.0.0.1 only.
"""
import argparse
import os
import pwd
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peerframe import HOST, free_port, on_sigterm, serve, stop_process, wait_listening  # noqa: E402

USER = "proxyuser"
PASSWORD = "proxy secret"


def squid_conf(d, name, port, auth):
    user = "proxy" if os.getuid() == 0 else pwd.getpwuid(os.getuid()).pw_name
    return f"""http_port {HOST}:{port}
pid_filename {d}/{name}.pid
cache_log {d}/{name}.cache.log
access_log {d}/{name}.access.log
cache_store_log none
coredump_dir {d}
cache deny all
visible_hostname localhost
pinger_enable off
shutdown_lifetime 0 seconds
cache_effective_user {user}
{auth}
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    d = os.path.abspath(args.dir)
    os.chmod(d, 0o755)
    hashed = subprocess.run(["openssl", "passwd", "-apr1", PASSWORD], check=True, capture_output=True,
                            text=True).stdout.strip()
    with open(os.path.join(d, "passwd"), "w") as f:
        f.write("%s:%s\n" % (USER, hashed))
    procs = []
    ports = {}

    def start(name, make):
        for _ in range(5):
            port = free_port()
            cmd = make(port)
            p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(d, name + ".stderr"), "w"))
            if wait_listening([port], time.time() + 15) and p.poll() is None:
                procs.append(p)
                ports[name] = port
                return
            stop_process(p)
        raise RuntimeError(name + " did not start")

    def tinyproxy(port):
        conf = os.path.join(d, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {port}\nListen {HOST}\nTimeout 60\nLogFile \"{d}/tinyproxy.log\"\n"
                    f"LogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
                    + ("User proxy\nGroup proxy\n" if os.getuid() == 0 else ""))
        return ["/usr/bin/tinyproxy", "-d", "-c", conf]

    def squid(name, auth):
        def make(port):
            conf = os.path.join(d, name + ".conf")
            with open(conf, "w") as f:
                f.write(squid_conf(d, name, port, auth))
            return ["/usr/sbin/squid", "-N", "-f", conf]
        return make

    if os.getuid() == 0:
        subprocess.run(["chown", "-R", "proxy", d], check=True)

    def stop(*_):
        for p in procs:
            stop_process(p)

    on_sigterm(stop)
    try:
        start("tinyproxy", tinyproxy)
        start("squid_basic", squid("squid_basic", "auth_param basic program /usr/lib/squid/basic_ncsa_auth %s/passwd\n"
                                                  "auth_param basic realm talvo" % d))
        start("squid_ntlm", squid("squid_ntlm", "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
                                                "auth_param ntlm children 2"))
    except Exception as e:
        stop()
        sys.stderr.write("proxies did not start: %s\n" % e)
        sys.exit(1)
    info = dict(ports)
    info.update({"user": USER, "password": PASSWORD, "dir": d,
                 "squid_basic_log": os.path.join(d, "squid_basic.access.log"),
                 "squid_ntlm_log": os.path.join(d, "squid_ntlm.access.log"),
                 "tinyproxy_log": os.path.join(d, "tinyproxy.log")})
    serve(info, stop)


if __name__ == "__main__":
    main()
