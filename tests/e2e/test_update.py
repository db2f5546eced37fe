"""The start-up update offer of the real binary on a pseudo-terminal. The
binary under test was built with its update service on a fixed loopback
port, where each test starts the update simulator as it needs it. The offer
comes before the password prompt, so no database is involved."""

import contextlib
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import pexpect

from process_tree import children_of

ZENTIQ = os.environ["ZENTIQ_UPDATE_BIN"]
SIMULATOR = os.environ["ZENTIQ_UPDATE_SIMULATOR"]
PORT = int(os.environ["ZENTIQ_UPDATE_PORT"])
BASE_URL = f"http://127.0.0.1:{PORT}"
QUERY = "architecture=amd64&operating_system=linux"
VIEW = f"/product/versions/Zentiq/view-latest/?{QUERY}"
DOWNLOAD = f"/product/versions/Zentiq/download-latest/?{QUERY}"
FATAL = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error running CLI App: ")
QUESTION = "A new version {} is available for download. Do you wish to download it?"


def on_terminal(text):
    """A pattern for `text` as the terminal shows it: the line reader ends
    lines with CR LF and the terminal may add a CR of its own."""
    return re.compile(r"\r*\n".join(re.escape(line) for line in text.split("\n")))


class UpdateServiceTest(unittest.TestCase):
    def setUp(self):
        self.fresh()

    def fresh(self):
        """A new working folder and request record."""
        folder = tempfile.TemporaryDirectory(prefix="zentiq_e2e_update.")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.record = os.path.join(folder.name, ".requests")

    @contextlib.contextmanager
    def simulator(self, *options):
        """The simulator on the fixed port. Another process on this machine
        may hold the port for a while: starting is retried for 60 seconds."""
        deadline = time.monotonic() + 60
        while True:
            log = tempfile.TemporaryFile()
            process = subprocess.Popen(
                ["/usr/bin/python3", SIMULATOR, "--port", str(PORT), "--record", self.record, *options],
                stdout=subprocess.PIPE,
                stderr=log,
                text=True,
            )
            if process.stdout.readline().strip() == str(PORT):
                break
            process.wait()
            process.stdout.close()
            log.seek(0)
            reason = log.read().decode("utf-8", "replace")
            log.close()
            if time.monotonic() > deadline:
                self.fail(f"the simulator did not start on port {PORT}: {reason}")
            time.sleep(0.5)
        try:
            yield
        finally:
            process.terminate()
            process.wait()
            process.stdout.close()
            log.close()

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, "rb") as f:
            return [line.rstrip(b"\n").decode("latin-1") for line in f]



class UpdateOffer(UpdateServiceTest):
    def start(self):
        zentiq = pexpect.spawn(ZENTIQ, ["run", "-N", "nominations"], cwd=self.folder, encoding="utf-8", timeout=30)
        self.addCleanup(zentiq.close, force=True)
        return zentiq

    def files(self):
        return sorted(name for name in os.listdir(self.folder) if name != ".requests")

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def expect_fatal(self, zentiq):
        """The text of main's fatal line (lines of a multi-line error
        included) and the exit status."""
        zentiq.expect(FATAL)
        zentiq.expect(pexpect.EOF)
        zentiq.close()
        return re.sub(r"\r+\n", "\n", zentiq.before), zentiq.exitstatus

    def expect_password_prompt(self, zentiq):
        zentiq.expect_exact("Enter the Database password:")
        return zentiq.before

    def answer(self, version, keys):
        """Starts zentiq, waits for the question about `version` and types `keys`."""
        zentiq = self.start()
        zentiq.expect_exact(QUESTION.format(version))
        zentiq.send(keys)
        return zentiq

    def test_no_question_for_the_same_or_an_older_version(self):
        for version in ["0.0.1-alpha.3", "0.0.1-alpha.2", "0.0.0"]:
            self.fresh()
            with self.subTest(version=version), self.simulator("--version", version):
                zentiq = self.start()
                self.assertNotIn("new version", self.expect_password_prompt(zentiq))
                zentiq.close(force=True)
                self.assertEqual(self.requests(), [f"GET {VIEW} HTTP/1.1"])

    def test_answer_n_goes_on_with_the_running_version(self):
        with self.simulator("--version", "0.0.2"):
            zentiq = self.start()
            zentiq.expect(on_terminal(QUESTION.format("0.0.2") + " [Type in any of:  N, Y]\nN) No\nY) Yes\n"))
            zentiq.send("n\r")
            self.expect_password_prompt(zentiq)
        self.assertEqual(self.requests(), [f"GET {VIEW} HTTP/1.1"])
        self.assertEqual(self.files(), [])

    def test_answer_y_downloads_and_ends_with_the_instructions(self):
        with self.simulator("--version", "0.0.2", "--download-body", "release 0.0.2\n"):
            zentiq = self.answer("0.0.2", "y\r")
            zentiq.expect(on_terminal("Update Download started.\n"))
            # The progress, redrawn in place, ends on a line of its own.
            zentiq.expect(r"\rReceived 14 B of 14 B \(100%\), [0-9.]+ [KMG]?i?B/s\r*\n")
            text, status = self.expect_fatal(zentiq)
        self.assertEqual(status, 1)
        self.assertEqual(
            text,
            "Successfully downloaded version 0.0.2 to this folder.\n"
            "- Delete 'zentiq'\n"
            "- Rename 'zentiq_v0.0.2' to 'zentiq'\n"
            "then run the app as usual\n",
        )
        self.assertEqual(self.files(), ["zentiq_v0.0.2"])
        self.assertEqual(self.read("zentiq_v0.0.2"), b"release 0.0.2\n")
        self.assertTrue(os.access(os.path.join(self.folder, "zentiq_v0.0.2"), os.X_OK))
        self.assertEqual(self.requests(), [f"GET {VIEW} HTTP/1.1", f"GET {DOWNLOAD} HTTP/1.1"])

    def test_answer_y_with_a_failing_download_names_the_status(self):
        with self.simulator("--version", "0.0.2", "--download-status", "404"):
            text, status = self.expect_fatal(self.answer("0.0.2", "Y\r"))
        self.assertEqual((text, status), ("0.0.2 update download failed with status code 404\n", 1))
        self.assertEqual(self.files(), [])

    def test_an_unreachable_service_stops_the_start(self):
        text, status = self.expect_fatal(self.start())
        self.assertEqual(status, 1)
        self.assertTrue(text.startswith(f'Get "{BASE_URL}{VIEW}": '), text)
        self.assertNotIn("Enter the Database password", text)

    def test_refused_answers_repeat_the_question_and_end_of_input_ends_the_start(self):
        for end in ["\x04", "\x03"]:  # Ctrl+D on an empty line, Ctrl+C
            self.fresh()
            with self.subTest(end=repr(end)), self.simulator("--version", "0.0.2"):
                zentiq = self.answer("0.0.2", "yes\r")
                zentiq.expect(on_terminal("Your answer is not among those provided. Try Again.\n"))
                zentiq.expect_exact(QUESTION.format("0.0.2"))
                zentiq.send(end)
                text, status = self.expect_fatal(zentiq)
                self.assertEqual((text, status), ("EOF\n", 1))
                self.assertEqual(self.files(), [])

    def test_a_redirected_download_is_requested_with_its_path_decoded(self):
        location = "/files/%7Ezentiq%2Bv0.0.2%25.exe?x=%41"
        with self.simulator("--version", "0.0.2", "--download-redirects", "2", "--redirect-location", location,
                            "--echo-target"):
            _, status = self.expect_fatal(self.answer("0.0.2", "y\r"))
        self.assertEqual(status, 1)
        # The simulator answered with the target as it arrived.
        self.assertEqual(self.read("zentiq_v0.0.2"), b"/files/~zentiq+v0.0.2%.exe?x=%41")
        self.assertEqual(self.requests()[-1], "GET /files/~zentiq+v0.0.2%.exe?x=%41 HTTP/1.1")

    def test_a_hostile_version_never_becomes_a_path(self):
        with self.simulator("--version", "1.2.3-a/b.3"):
            text, status = self.expect_fatal(self.answer("1.2.3-a/b.3", "y\r"))
        self.assertEqual(
            (text, status),
            ('invalid version name "1.2.3-a/b.3": the file name "zentiq_v1.2.3-a/b.3" would hold a path separator\n', 1),
        )
        self.assertEqual(self.requests(), [f"GET {VIEW} HTTP/1.1"])
        self.assertEqual(self.files(), [])

    def test_a_hostile_download_takes_at_most_half_the_free_space(self):
        """On a small file system of its own (64 MiB, in a mount namespace of
        the test), a gzip bomb or an endless stream stops at half the free
        space, and nothing is left."""
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        script = (f'mount -t tmpfs -o size=64m zentiq-e2e "{self.folder}" && cd "{self.folder}" && '
                  f'"{ZENTIQ}" run -N nominations; echo "left=[$(ls -A)]"')
        for options in (["--gzip-zeros", str(300 << 20)], ["--endless"]):
            with self.subTest(options[0]), self.simulator("--version", "0.0.2", *options):
                zentiq = pexpect.spawn("unshare", ["--mount", "--propagation", "private", "sh", "-c", script],
                                       encoding="utf-8", timeout=60)
                self.addCleanup(zentiq.close, force=True)
                zentiq.expect_exact(QUESTION.format("0.0.2"))
                zentiq.send("y\r")
                zentiq.expect(FATAL)
                zentiq.expect(r"left=\[(.*)\]")
                self.assertEqual(zentiq.before.strip(), f'Get "{BASE_URL}{DOWNLOAD}": the download is larger than '
                                                        "half the free space of its file system (32 MiB)")
                self.assertEqual(zentiq.match.group(1), "")

    def test_an_interrupted_download_keeps_the_earlier_file(self):
        with open(os.path.join(self.folder, "zentiq_v0.0.2"), "wb") as f:
            f.write(b"earlier download\n")
        with self.simulator("--version", "0.0.2", "--download-body", "x" * 100000, "--cut-off"):
            text, status = self.expect_fatal(self.answer("0.0.2", "y\r"))
        self.assertEqual(status, 1)
        self.assertTrue(text.startswith(f'Get "{BASE_URL}{DOWNLOAD}": transfer closed with '), text)
        self.assertEqual(self.files(), ["zentiq_v0.0.2"])
        self.assertEqual(self.read("zentiq_v0.0.2"), b"earlier download\n")


class StoppingADownload(UpdateServiceTest):
    """The download runs while the console is in raw mode; the operator, a
    closed terminal or a service manager must still be able to stop it."""

    def shell(self):
        """An interactive bash on a pseudo-terminal in the working folder:
        with job control, so that Ctrl+C reaches zentiq alone."""
        env = dict(os.environ, PS1="$ ", HISTFILE="/dev/null")
        shell = pexpect.spawn("/bin/bash", ["--norc", "--noprofile", "-i"], cwd=self.folder, env=env,
                              encoding="utf-8", timeout=30)
        self.addCleanup(shell.close, force=True)
        shell.expect_exact("$ ")
        shell.sendline(f'ulimit -c 0; "{ZENTIQ}" run -N nominations; echo "status=$?"; stty -a; echo EN""D')
        return shell

    def files(self):
        return sorted(name for name in os.listdir(self.folder) if name != ".requests")

    def test_ctrl_c_sigterm_or_sighup_stop_it_remove_the_file_and_restore_the_terminal(self):
        for how in ["Ctrl+C", signal.SIGTERM, signal.SIGHUP]:
            self.fresh()
            label = how if isinstance(how, str) else how.name
            # Twenty bytes, one every half second.
            with self.subTest(label), self.simulator("--version", "0.0.2", "--download-body", "x" * 20,
                                                     "--download-drip", "0.5"):
                shell = self.shell()
                shell.expect_exact(QUESTION.format("0.0.2"))
                shell.send("y\r")
                shell.expect(r"Received \d+ B of 20 B \(\d+%\)")
                self.assertEqual(len(self.files()), 1, self.files())  # the temporary file
                if how == "Ctrl+C":
                    shell.send("\x03")
                else:
                    os.kill(children_of(shell.pid)[0], how)
                shell.expect(FATAL)
                shell.expect(r"status=(\d+)")
                self.assertEqual(shell.before.strip(), f'Get "{BASE_URL}{DOWNLOAD}": interrupted')
                self.assertEqual(shell.match.group(1), "1")
                shell.expect_exact("END")
                modes = shell.before.split()
                for mode in ("icanon", "echo", "isig"):
                    self.assertIn(mode, modes)
                self.assertEqual(self.files(), [])

    def test_the_next_download_removes_what_a_killed_one_left(self):
        with self.simulator("--version", "0.0.2", "--download-body", "x" * 20, "--download-drip", "0.5"):
            zentiq = pexpect.spawn(ZENTIQ, ["run", "-N", "nominations"], cwd=self.folder, encoding="utf-8", timeout=30)
            self.addCleanup(zentiq.close, force=True)
            zentiq.expect_exact(QUESTION.format("0.0.2"))
            zentiq.send("y\r")
            zentiq.expect(r"Received \d+ B of 20 B")
            zentiq.kill(signal.SIGKILL)
            zentiq.expect(pexpect.EOF)
        [left] = self.files()
        self.assertRegex(left, r"^zentiq_v0\.0\.2\.[0-9a-f]{16}\.part$")
        with self.simulator("--version", "0.0.3", "--download-body", "release 0.0.3\n"):
            zentiq = pexpect.spawn(ZENTIQ, ["run", "-N", "nominations"], cwd=self.folder, encoding="utf-8", timeout=30)
            self.addCleanup(zentiq.close, force=True)
            zentiq.expect_exact(QUESTION.format("0.0.3"))
            zentiq.send("y\r")
            zentiq.expect(FATAL)
            zentiq.expect(pexpect.EOF)
        self.assertEqual(self.files(), ["zentiq_v0.0.3"])


class WithoutTerminal(UpdateServiceTest):
    """The daemon under a service manager cannot ask: it logs a newer
    release and starts the running version."""

    def test_a_newer_release_is_logged_and_the_start_goes_on(self):
        password_file = os.path.join(self.folder, "db-password")
        with open(password_file, "w", encoding="utf-8") as f:
            f.write("secret\n")
        os.chmod(password_file, 0o600)
        env = dict(os.environ, ZENTIQ_DB_PASSWORD_FILE=password_file)
        with self.simulator("--version", "0.0.2"):
            # No database listens on port 1: the start goes on past the check
            # to the connection, which fails.
            done = subprocess.run([ZENTIQ, "run", "-N", "nominations", "-P", "1"], cwd=self.folder, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertIn("A new version 0.0.2 is available for download", done.stderr)
        self.assertRegex(done.stderr, r"Error connecting to Database: ")
        self.assertNotIn("Do you wish to download it", done.stdout + done.stderr)
        self.assertEqual(self.requests(), [f"GET {VIEW} HTTP/1.1"])
        self.assertEqual(sorted(os.listdir(self.folder)), [".requests", "db-password"])

    def test_a_failing_update_service_is_logged_and_the_start_goes_on(self):
        """A service manager restarts a daemon that fails: an update service
        that is down must not keep it from starting."""
        password_file = os.path.join(self.folder, "db-password")
        with open(password_file, "w", encoding="utf-8") as f:
            f.write("secret\n")
        os.chmod(password_file, 0o600)
        env = dict(os.environ, ZENTIQ_DB_PASSWORD_FILE=password_file)
        for name, options in [("down", None), ("failing", ["--view-status", "503"])]:
            with self.subTest(name), (self.simulator(*options) if options else contextlib.nullcontext()):
                done = subprocess.run([ZENTIQ, "run", "-N", "nominations", "-P", "1"], cwd=self.folder, env=env,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertIn("the update check failed, starting the running version: ", done.stderr)
                self.assertRegex(done.stderr, r"Error connecting to Database: ")


if __name__ == "__main__":
    unittest.main()
