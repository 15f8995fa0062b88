#!/usr/bin/python3
"""A stand-in for lavacli and the LAVA server behind it, for the tests of
--host lava --remote: the commands the host uses, answered in lavacli's
own formats, with each job run on this machine by lava-run on the device
KEST_STAND_IN_DEVICE (a device YAML). The server's state (job ids, their
logs) is kept in the folder KEST_STAND_IN_STATE.

  lavacli --identity ID jobs submit FILE       prints the new job's id
  lavacli --identity ID jobs wait JOB ...      runs the job to its end
  lavacli --identity ID jobs logs JOB --raw    the log, "- " and a line each
  lavacli --identity ID jobs show JOB --yaml   its device and device type
  lavacli --identity ID devices show DEV --yaml  the device's worker
  lavacli --identity ID jobs cancel JOB

An identity other than KEST_STAND_IN_IDENTITY is unknown, as lavacli says."""
import json
import os
import subprocess
import sys

import yaml

STATE = os.environ["KEST_STAND_IN_STATE"]
DEVICE = os.environ["KEST_STAND_IN_DEVICE"]
IDENTITY = os.environ.get("KEST_STAND_IN_IDENTITY", "lab")
DEVICE_NAME = "qemu-01"
WORKER = "bench-1"


def job_path(job_id: str, suffix: str) -> str:
    return os.path.join(STATE, f"job-{job_id}.{suffix}")


def submit(definition: str) -> int:
    count = len([name for name in os.listdir(STATE) if name.endswith(".definition")])
    job_id = str(1000 + count + 1)
    with open(definition, encoding="utf-8") as f, \
            open(job_path(job_id, "definition"), "w", encoding="utf-8") as out:
        out.write(f.read())
    print(job_id)
    return 0


def wait(job_id: str) -> int:
    log = job_path(job_id, "log")
    if not os.path.exists(log):
        with open(log, "wb") as out:
            subprocess.run(["lava-run", "--job-id", f"stand-in-{job_id}", "--output-dir",
                            os.path.join(STATE, f"output-{job_id}"), "--device", DEVICE,
                            job_path(job_id, "definition")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=out,
                           check=False)
    print("Finished")
    return 0


def logs(job_id: str) -> int:
    with open(job_path(job_id, "log"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("{"):
                entry = yaml.safe_load(line)
                print("- " + yaml.dump(entry, default_flow_style=True, default_style='"',
                                       width=10 ** 6)[:-1])
    return 0


def show_job(job_id: str) -> int:
    with open(job_path(job_id, "definition"), encoding="utf-8") as f:
        definition = json.load(f)
    print(yaml.dump({"id": int(job_id), "device": DEVICE_NAME,
                     "device_type": definition["device_type"], "state": "Finished"},
                    default_flow_style=None).rstrip("\n"))
    return 0


def show_device(name: str) -> int:
    print(yaml.dump({"hostname": name, "worker": WORKER, "device_type": "kestralon-qemu"},
                    default_flow_style=None).rstrip("\n"))
    return 0


def main(argv: list) -> int:
    if argv[:1] != ["--identity"] or len(argv) < 4:
        print("usage: lavacli --identity ID ...", file=sys.stderr)
        return 1
    identity, words = argv[1], argv[2:]
    if identity != IDENTITY:
        print(f"Unknown identity '{identity}'", file=sys.stderr)
        return 1
    group, action, name = words[0], words[1], words[2]
    handlers = {("jobs", "submit"): submit, ("jobs", "wait"): wait, ("jobs", "logs"): logs,
                ("jobs", "show"): show_job, ("devices", "show"): show_device,
                ("jobs", "cancel"): lambda job_id: 0}
    return handlers[(group, action)](name)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
