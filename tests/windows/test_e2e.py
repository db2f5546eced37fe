"""zentiq.exe of the simulator's test build, under wine64 on a
pseudo-terminal: the password prompt answered through wine's console, the
RNP simulator (the Linux one) on the port the build knows, the test
command's PostgreSQL, a WebSocket subscriber receiving batches, the queue
in the wine user's profile folder, and Ctrl+C ending it in order."""
import os
import random
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import pexpect

from daemon_support import (PATIENCE, LOG_LINE, Simulator, Subscriber, Workdir, create_database, drop_database,
                            shared_server, wait_for)

WINDOWS_PROGRAM = os.environ["ZENTIQ_WINDOWS_E2E_PROGRAM"]
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"


def screen_text(raw):
    """What wine's console shows: it draws on the terminal with escape
    sequences (a blank as erase plus cursor-right, lines by cursor
    positions); cursor-right becomes blanks, the rest goes."""
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), raw)
    text = re.sub(r"\x1b\[[0-9;]*H", "\n", text)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", "", text)
    return re.sub(r"[ \t]+\n", "\n", text.replace("\r", "\n"))


def listening_port():
    """A free port below Linux's ephemeral range (32768-60999), which no
    outgoing connection of another test takes by chance: under wine the
    server binds without SO_REUSEADDR, as on Windows, and Linux then refuses
    a port that any socket uses."""
    for _ in range(200):
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise AssertionError("no free port below 32000")


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


class WindowsDaemon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(WINDOWS_PROGRAM):
            raise AssertionError(f"{WINDOWS_PROGRAM} is missing: the windows-tests build makes it (scripts/test does)")
        cls.wine_dir = tempfile.mkdtemp(prefix="zentiq-wine-e2e.")
        cls.env = dict(os.environ, WINEPREFIX=os.path.join(cls.wine_dir, "prefix"), WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
        cls.env = {k: v for k, v in cls.env.items() if not k.startswith("ZENTIQ_") and k != "DISPLAY"}
        subprocess.run([WINE, "wineboot", "-i"], env=cls.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([WINESERVER, "-k"], env=cls.env, stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=cls.env, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(cls.wine_dir, ignore_errors=True)

    def setUp(self):
        self.server = shared_server()
        self.dbname = create_database(self.server)
        self.addCleanup(drop_database, self.server, self.dbname)
        self.workdir = Workdir()
        self.addCleanup(self.workdir.remove)
        self.simulator = Simulator(self.workdir.path)
        self.addCleanup(self.simulator.stop)

    def start(self, server_port):
        args = [WINDOWS_PROGRAM, "run", "--dbname", self.dbname, "--dbhost", self.server["host"],
                "--dbport", str(self.server["port"]), "--dbuser", self.server["user"],
                "--serverport", str(server_port), "--serverinterval", "1ms"]
        # The prompts go through wine's console on the pseudo-terminal, the
        # log (standard error) to a file: wine's console draws the screen
        # on the terminal some time after it changed, and the lines written
        # just before the process ends are never drawn. Wide enough that the
        # console breaks no line.
        self.log_path = os.path.join(self.workdir.path, "zentiq.log")
        command = " ".join(shlex.quote(a) for a in [WINE, *args]) + " 2>" + shlex.quote(self.log_path)
        child = pexpect.spawn("/bin/sh", ["-c", "exec " + command], env=self.env, encoding="utf-8",
                              timeout=PATIENCE, echo=False, dimensions=(50, 400))
        self.addCleanup(lambda: child.close(force=True) if child.isalive() else None)
        self.raw = ""
        self.lock = threading.Lock()

        def read():
            while True:
                try:
                    chunk = child.read_nonblocking(65536, timeout=None)
                except (pexpect.EOF, pexpect.TIMEOUT, OSError, ValueError):
                    return
                with self.lock:
                    self.raw += chunk
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        wait_for(lambda: "Enter the Database password:" in self.text(), "the password prompt")
        time.sleep(0.5)  # the console's mode changes just after the prompt
        child.send(self.server["password"] + "\r")
        return child

    def text(self):
        """The console's screen, then the log."""
        with self.lock:
            screen = screen_text(self.raw)
        return screen + self.log()

    def log(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read().replace("\r\n", "\n")

    def test_a_batch_reaches_a_subscriber_and_ctrl_c_stops_it_in_order(self):
        port = listening_port()
        self.simulator.hold()
        child = self.start(port)
        wait_for(lambda: f"Opening MessageServer on 0.0.0.0:{port}" in self.text(),
                 f"the message server:\n{self.text()}")
        # The line comes just before the server listens.
        wait_for(lambda: accepts(port), f"the message server on port {port}:\n{self.text()}")
        subscriber = Subscriber(port, "wine", types=["ifa_nominations"])
        self.addCleanup(subscriber.close)
        self.simulator.release()
        wait_for(lambda: len(subscriber.received()) >= 1, f"a batch at the subscriber:\n{self.text()}")
        message_type, batch = subscriber.received()[0]
        self.assertEqual(message_type, "ifa_nominations")
        self.assertTrue(batch, "an empty batch")
        wait_for(lambda: re.search(r"^\w+ successfully saved$", self.text(), re.M), f"a day stored:\n{self.text()}")
        # The queue lives in the wine user's profile folder.
        profile = os.path.join(self.env["WINEPREFIX"], "drive_c", "users", os.environ.get("USER", "root"), "Zentiq")
        self.assertTrue(os.path.isdir(profile), f"no queue in {profile}")
        self.assertTrue(os.listdir(profile))

        child.send("\x03")
        child.expect(pexpect.EOF, timeout=PATIENCE)
        self.reader.join(PATIENCE)
        child.close()
        self.assertEqual(child.exitstatus, 0, self.text())
        self.assertRegex(self.log(), LOG_LINE + r"received Ctrl\+C: stopping.*\n(.*\n)*" + LOG_LINE + "stopped\n$")


if __name__ == "__main__":
    unittest.main()
