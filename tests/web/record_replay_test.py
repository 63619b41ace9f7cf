#!/usr/bin/python3
"""A session steered over HTTP, recorded, then replayed with --scenario: the replay's trace is
the live trace, byte for byte apart from the wall-clock seconds. The session takes in every
kind of input the page sends, a pause, each speed, an MCU reset and an unplugged Nunchuk."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from twin import Twin, args, without_wall_time  # noqa: E402


def main():
    a = args()
    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "session.scn")
        live_trace = os.path.join(tmp, "live.jsonl")
        with Twin(a.sim, a.image, "--record", record, "--trace", live_trace) as twin:
            twin.post("speed", {"speed": "max"})
            twin.post("input", {"accel": [510, 510, 710]})
            twin.post("input", {"buttons": {"c": True, "z": True}})
            twin.wait_for("the arm switched on", lambda s: s["joints"][0]["state"] == "pulsing")
            twin.post("input", {"buttons": {"c": False, "z": False}})
            twin.post("speed", {"speed": 10})
            twin.post("input", {"stick": [255, 128]})
            # At full speed the published state may lag the board by seconds of virtual time; one
            # made while paused is exact, since the board's clock stands still then.
            twin.post("pause", {"paused": True})
            t = twin.wait_for("the pause", lambda s: s["paused"])["t_ms"]
            twin.post("input", {"stick": [200, 60]})  # applied while paused
            twin.post("pause", {"paused": False})
            twin.post("speed", {"speed": 1})
            twin.wait_until_ms(t + 300)
            twin.post("speed", {"speed": "max"})
            twin.post("input", {"plug": False})
            twin.wait_until_ms(t + 800)
            twin.post("input", {"plug": True})
            twin.post("input", {"accel": [600, 420, 650]})
            twin.wait_until_ms(t + 1500)
            twin.post("input", {"reset": True})
            # The reset takes effect where the core next stops: wait to see the servo lines let go.
            twin.wait_for("the MCU reset", lambda s: s["joints"][0]["state"] != "pulsing")
            twin.wait_until_ms(t + 2500)
            twin.post("input", {"buttons": {"c": True, "z": True}})
            twin.wait_until_ms(t + 6000)
            twin.post("stop")
            twin.wait_for("the run to end", lambda s: not s["running"])
            downloaded_trace = twin.get("trace.jsonl")
            downloaded_recording = twin.get("recording.scn")
        recording = open(record).read()
        assert downloaded_recording == recording, "the page's recording differs from --record's file"
        for action in ("stick 255 128", "unplug", "plug", "reset", "accel 600 420 650", "end"):
            assert (" " + action + "\n") in recording, "the recording lacks '%s':\n%s" % (action, recording)
        live = open(live_trace).read()
        assert downloaded_trace == live, "the page's trace differs from --trace's file"
        assert '"event":"reset"' in live and '"event":"end"' in live

        replay_trace = os.path.join(tmp, "replay.jsonl")
        subprocess.run([a.sim, "--image", a.image, "--scenario", record, "--trace", replay_trace], check=True)
        replay = open(replay_trace).read()
        if without_wall_time(replay) != without_wall_time(live):
            live_lines, replay_lines = without_wall_time(live).splitlines(), without_wall_time(replay).splitlines()
            for i, (x, y) in enumerate(zip(live_lines, replay_lines)):
                if x != y:
                    raise AssertionError("the replay differs at line %d:\n live:   %s\n replay: %s" % (i + 1, x, y))
            raise AssertionError("the replay has %d lines, the live run %d" % (len(replay_lines), len(live_lines)))
    print("record and replay: the same trace, %d lines" % len(live.splitlines()))


if __name__ == "__main__":
    main()
