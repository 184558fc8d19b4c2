#!/usr/bin/env python3
"""Times unison and syncthing between two local folders on the same tree as our first sync:
the first sync into an empty folder, then a rescan that finds nothing. Prints lines
"NAME SECONDS". Everything stays on 127.0.0.1; discovery, relays and reporting are off."""
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import time
import urllib.request
import xml.etree.ElementTree as ET


def make_tree(root, files, directories, size):
    rng = random.Random(7)
    per_directory = max(1, files // directories)
    for i in range(files):
        d = os.path.join(root, f"directory {i // per_directory:04}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"file {i:06}.bin"), "wb") as out:
            out.write(rng.randbytes(size))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(command, env):
    start = time.monotonic()
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def unison(work, tree):
    home = os.path.join(work, "unison-home")
    target = os.path.join(work, "unison-copy")
    os.makedirs(home)
    os.makedirs(target)
    env = dict(os.environ, UNISON=home, HOME=home)
    command = ["unison", tree, target, "-batch", "-silent", "-confirmbigdel=false",
               "-times=true", "-perms", "0"]
    first = timed(command, env)
    rescan = timed(command, env)
    shutil.rmtree(target)
    shutil.rmtree(home)
    return first, rescan


class Syncthing:
    def __init__(self, work, name, folder):
        self.home = os.path.join(work, f"syncthing-{name}")
        self.folder = folder
        self.gui_port = free_port()
        self.listen_port = free_port()
        self.api_key = f"bench-{name}-{random.getrandbits(64):x}"
        out = subprocess.run(["syncthing", "generate", f"--home={self.home}",
                              "--no-default-folder", "--skip-port-probing"],
                             capture_output=True, text=True, check=True)
        self.device_id = next(line.split("Device ID:")[1].strip()
                              for line in (out.stdout + out.stderr).splitlines()
                              if "Device ID:" in line)
        self.process = None

    def configure(self, peer):
        path = os.path.join(self.home, "config.xml")
        tree = ET.parse(path)
        config = tree.getroot()
        gui = config.find("gui")
        gui.find("address").text = f"127.0.0.1:{self.gui_port}"
        gui.find("apikey").text = self.api_key
        options = config.find("options")
        settings = {
            "listenAddress": f"tcp://127.0.0.1:{self.listen_port}",
            "globalAnnounceEnabled": "false", "localAnnounceEnabled": "false",
            "relaysEnabled": "false", "natEnabled": "false", "urAccepted": "-1",
            "autoUpgradeIntervalH": "0", "crashReportingEnabled": "false",
            "setLowPriority": "false", "announceLANAddresses": "false",
            "startBrowser": "false",
        }
        for key, value in settings.items():
            element = options.find(key)
            if element is None:
                element = ET.SubElement(options, key)
            element.text = value
        device = ET.SubElement(config, "device", id=peer.device_id, name="peer",
                               compression="metadata", introducer="false")
        ET.SubElement(device, "address").text = f"tcp://127.0.0.1:{peer.listen_port}"
        folder = ET.Element("folder", id="bench", label="bench", path=self.folder,
                            type="sendreceive", rescanIntervalS="3600",
                            fsWatcherEnabled="false")
        ET.SubElement(folder, "device", id=self.device_id)
        ET.SubElement(folder, "device", id=peer.device_id)
        config.insert(0, folder)
        os.makedirs(os.path.join(self.folder, ".stfolder"), exist_ok=True)
        tree.write(path)

    def start(self):
        env = dict(os.environ, STNOUPGRADE="1", STNORESTART="1", HOME=self.home)
        self.process = subprocess.Popen(
            ["syncthing", "serve", f"--home={self.home}", "--no-browser", "--no-restart",
             "--no-upgrade"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def call(self, method, path):
        request = urllib.request.Request(f"http://127.0.0.1:{self.gui_port}{path}",
                                         method=method, headers={"X-API-Key": self.api_key})
        with urllib.request.urlopen(request, timeout=600) as answer:
            body = answer.read()
        return json.loads(body) if body else None

    def status(self):
        try:
            return self.call("GET", "/rest/db/status?folder=bench")
        except OSError:
            return None

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait(timeout=30)


def syncthing(work, tree, files):
    target = os.path.join(work, "syncthing-copy")
    os.makedirs(target)
    a = Syncthing(work, "a", tree)
    b = Syncthing(work, "b", target)
    a.configure(b)
    b.configure(a)
    start = time.monotonic()
    try:
        a.start()
        b.start()
        deadline = start + 1800
        while True:
            status = b.status()
            if (status and status.get("localFiles") == files and status.get("needTotalItems") == 0
                    and status.get("state") == "idle"):
                break
            if time.monotonic() > deadline:
                raise SystemExit("syncthing did not finish the first sync")
            time.sleep(0.1)
        first = time.monotonic() - start
        rescan_start = time.monotonic()
        a.call("POST", "/rest/db/scan?folder=bench")
        rescan = time.monotonic() - rescan_start
    finally:
        a.stop()
        b.stop()
    shutil.rmtree(target)
    shutil.rmtree(os.path.join(tree, ".stfolder"), ignore_errors=True)
    return first, rescan


def main():
    work, files, directories, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    tree = os.path.join(work, "peer-tree")
    make_tree(tree, files, directories, size)
    first, rescan = unison(work, tree)
    print(f"unison_first {first:.3f}")
    print(f"unison_rescan {rescan:.3f}")
    first, rescan = syncthing(work, tree, files)
    print(f"syncthing_first {first:.3f}")
    print(f"syncthing_rescan {rescan:.3f}")
    shutil.rmtree(tree)


if __name__ == "__main__":
    main()
