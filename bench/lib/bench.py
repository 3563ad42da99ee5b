"""Helpers of the Python bench scripts: the panel and the fake Cloudflare as child
processes on loopback (ended by pid when the script ends), and a small keep-alive
HTTP client. The build directory comes from BUILD_DIR (default build-release)."""
import atexit
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.path.join(ROOT, os.environ.get("BUILD_DIR", "build-release"))
PASSWORD = "bench-password-1"
_children = []


def build():
    env = dict(os.environ, BUILD_DIR=BUILD_DIR, BUILD_TYPE=os.environ.get("BUILD_TYPE", "Release"))
    subprocess.run([os.path.join(ROOT, "scripts", "build")], cwd=ROOT, env=env, check=True,
                   stdout=subprocess.DEVNULL)


def _end_children():
    for p in _children:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in _children:
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()


atexit.register(_end_children)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class FakeCloudflare:
    """The fake Cloudflare API process; commands as in tests/fakes/fake_cloudflare_main.cpp."""

    def __init__(self):
        self.proc = subprocess.Popen([os.path.join(BUILD_DIR, "tests", "fake_cloudflare")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        _children.append(self.proc)
        first = self.proc.stdout.readline().strip()
        assert first.startswith("ready "), first
        self.base_url = first[len("ready "):]

    def __call__(self, op, **fields):
        fields["op"] = op
        self.proc.stdin.write(json.dumps(fields) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if not answer.get("ok"):
            raise RuntimeError("fake: %s: %s" % (op, answer.get("error")))
        return answer


class Panel:
    def __init__(self, env=None, data=None):
        self.work = tempfile.mkdtemp(prefix="quorvane-bench-")
        atexit.register(shutil.rmtree, self.work, True)
        self.data = data or os.path.join(self.work, "data")
        self.port = free_port()
        self.log = open(os.path.join(self.work, "panel.log"), "wb")
        full_env = {"PATH": os.environ["PATH"], "HOME": self.work,
                    "QUORV_ADMIN_PASSWORD": PASSWORD}
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [os.path.join(BUILD_DIR, "quorvane"), "-listen", "127.0.0.1:%d" % self.port,
             "-data", self.data], env=full_env, stdout=self.log, stderr=self.log)
        _children.append(self.proc)
        for _ in range(600):
            try:
                if Client(self.port).request("GET", "/api/health")[0] == 200:
                    return
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("the panel did not start: " + open(self.log.name).read())

    def status_kib(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def login(self):
        status, body = Client(self.port).request(
            "POST", "/api/login", {"username": "admin", "password": PASSWORD})
        assert status == 200, body
        return json.loads(body)["token"]


class Client:
    """One kept-alive connection; reconnects once when the panel closed it."""

    def __init__(self, port, token=None, timeout=60):
        self.port, self.token, self.timeout = port, token, timeout
        self.conn = None

    def request(self, method, path, body=None, raw=None):
        headers = {}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        if data is not None:
            headers["Content-Type"] = "application/json"
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            try:
                self.conn.request(method, path, body=data, headers=headers)
                res = self.conn.getresponse()
                return res.status, res.read()
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
