"""Starts quilmor-sim --serve on a free port for a test and talks to it over HTTP."""
import json
import os
import re
import subprocess
import sys
import time
import urllib.request


class Twin:
    """One quilmor-sim --serve process, on a port the system picks."""

    def __init__(self, sim, image, *extra):
        self.proc = subprocess.Popen([sim, "--image", image, "--serve", "0", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        match = re.search(r"http://([^/\s]+)/", line)
        if not match:
            self.proc.kill()
            raise RuntimeError("quilmor-sim --serve printed no address: %r %s" % (line, self.proc.stderr.read()))
        self.url = "http://%s/" % match.group(1)

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=30) as reply:
            return reply.read().decode()

    def post(self, path, body=None):
        data = json.dumps(body).encode() if isinstance(body, (dict, list)) else (body or "").encode()
        request = urllib.request.Request(self.url + path, data=data, method="POST")
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.loads(reply.read().decode() or "{}")

    def state(self):
        return json.loads(self.get("state"))

    def wait_for(self, what, condition, timeout_s=60):
        """Polls the state until condition(state) holds; fails with the last state."""
        deadline = time.monotonic() + timeout_s
        state = {}
        while time.monotonic() < deadline:
            state = self.state()
            if state and condition(state):
                return state
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s; last state: %s" % (what, json.dumps(state)[:600]))

    def wait_until_ms(self, t_ms, timeout_s=60):
        return self.wait_for("virtual time %s ms" % t_ms, lambda s: s.get("t_ms", 0) >= t_ms, timeout_s)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def without_wall_time(trace):
    return re.sub(r',"wall_s":[-0-9.eE+]+', "", trace)


def args():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--image", required=True)
    return parser.parse_args()
