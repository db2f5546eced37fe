"""The zentiq binary as an operator runs it: help, usage errors, exit
statuses, and the password dialogue on a real pseudo-terminal."""

import hashlib
import os
import re
import signal
import socket
import subprocess
import tempfile
import termios
import time
import unittest
from datetime import date

import pexpect

from process_tree import children_of

ZENTIQ = os.environ["ZENTIQ_BIN"]
FIXTURES = os.environ["ZENTIQ_FIXTURES"]
FATAL = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error running CLI App: (.*)\n$", re.S)


def fixture(name):
    with open(os.path.join(FIXTURES, "app", name), encoding="utf-8") as f:
        return f.read()


def run(*args, stdin=subprocess.DEVNULL, env=None):
    return subprocess.run([ZENTIQ, *args], stdin=stdin, capture_output=True, text=True, timeout=60, env=env)


def check_only(*args, **kwargs):
    """The program judging the command line alone."""
    return run(*args, env=dict(os.environ, ZENTIQ_CHECK_ONLY="1"), **kwargs)


def refused_command_lines():
    """(arguments, standard output, the fatal line's text): command lines
    that the parser or the run action's first checks refuse."""
    return [
        (("run",), fixture("run_help.txt"), 'Required flag "dbname" not set'),
        (("run", "-N", "x", "-P", "x"),
         'Incorrect Usage: invalid value "x" for flag -P: parse error\n\n' + fixture("run_help.txt"),
         'invalid value "x" for flag -P: parse error'),
        (("--dbname", "x", "run"),
         "Incorrect Usage. flag provided but not defined: -dbname\n\n" + fixture("app_help.txt"),
         "flag provided but not defined: -dbname"),
        (("run", "-N", "x", "--ttl", "0"), "",
         "invalid value 0 for flag -ttl: the time to live must be between 1 and 9223372036 seconds"),
        (("run", "-N", "x", "--daysinpast", "5000000"), "",
         f"invalid value 5000000 for flag -daysinpast: the window of days from {date.today()} must stay "
         f"within the years 1 to 9999: at most {(date.today() - date(1, 1, 1)).days}"),
    ]


class WithoutTerminal(unittest.TestCase):
    def test_help_ends_with_status_zero(self):
        for args in [(), ("help",), ("-h",), ("run", "--help"), ("help", "run")]:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 0)
                expected = "run_help.txt" if "run" in args else "app_help.txt"
                self.assertEqual(done.stdout, fixture(expected))
                self.assertEqual(done.stderr, "")

    def test_failures_print_the_fatal_line_and_exit_one(self):
        cases = refused_command_lines() + [
            (("token",), "", "usage: token <subscriber id>"),
            (("token", "a", "b"), "", "usage: token <subscriber id>"),
        ] + [
            (("token", bad_id), "", 'the subscriber id must not be empty, hold blanks or line breaks, begin with "#" '
                                    "or be longer than 256 bytes")
            for bad_id in ["", "my app", "line\nbreak", "#comment", "i" * 257]
        ]
        for args, stdout, message in cases:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, stdout)
                match = FATAL.match(done.stderr)
                self.assertIsNotNone(match, done.stderr)
                self.assertEqual(match.group(1), message)

    def test_without_a_terminal_the_fatal_line_is_followed_by_the_ways_to_run_unattended(self):
        done = run("run", "-N", "x")
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        match = FATAL.match(done.stderr)
        self.assertIsNotNone(match, done.stderr)
        first, *more = match.group(1).split("\n")
        self.assertEqual(first, "error setting up terminal: Inappropriate ioctl for device")
        self.assertEqual(len(more), 1, done.stderr)
        for way in ("ZENTIQ_DB_PASSWORD_FILE", "zentiq service", "packaging/zentiq.service"):
            self.assertIn(way, more[0])

    def test_the_check_mode_answers_as_the_start_would_and_does_nothing_else(self):
        for args, stdout, message in refused_command_lines():
            with self.subTest(args=args):
                done = check_only(*args)
                self.assertEqual((done.returncode, done.stdout), (1, stdout))
                match = FATAL.match(done.stderr)
                self.assertIsNotNone(match, done.stderr)
                self.assertEqual(match.group(1), message)
        # Beyond the parser: what main refuses before it connects.
        for args, line in [
            (("--queueurl", "http://nats"), "Error in --queueurl: server 1 is not nats://host:port"),
            (("--tokenfile", "/nonexistent/tokens"),
             'Error reading the subscriber security files: token file "/nonexistent/tokens": No such file or '
             "directory"),
        ]:
            with self.subTest(args=args):
                done = check_only("run", "-N", "x", *args)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertRegex(done.stderr, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} " + re.escape(line) + "\n$")
        for args in [("run", "--help"), ("frobnicate",)]:
            with self.subTest(args=args):
                checked, ran = check_only(*args), run(*args)
                self.assertEqual((checked.returncode, checked.stdout, checked.stderr),
                                 (ran.returncode, ran.stdout, ran.stderr))
        # Accepted: no terminal, no password, no database (nothing listens
        # on the port), no queue in the home folder; not a word.
        with tempfile.TemporaryDirectory() as home, socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            done = subprocess.run([ZENTIQ, "run", "-N", "x", "-H", "127.0.0.1", "-P", str(s.getsockname()[1])],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                                  env=dict(os.environ, HOME=home, ZENTIQ_CHECK_ONLY="1"))
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
            self.assertEqual(os.listdir(home), [])

    def test_a_placeholder_rnp_origin_is_named_at_start(self):
        """Only the build's placeholder origin (reserved domain .invalid) is
        named; scripts/run may have built this folder for a real one."""
        origin = os.environ["ZENTIQ_BUILD_RNP_API_ORIGIN"]
        # A service start (password file) against a port where no database answers.
        with tempfile.TemporaryDirectory() as folder, socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            password_file = os.path.join(folder, "db-password")
            with open(password_file, "w", encoding="utf-8") as f:
                f.write("secret\n")
            os.chmod(password_file, 0o600)
            env = dict(os.environ, HOME=folder, ZENTIQ_DB_PASSWORD_FILE=password_file)
            done = subprocess.run([ZENTIQ, "run", "-N", "x", "-H", "127.0.0.1", "-P", str(s.getsockname()[1])],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(done.returncode, 1)
        warnings = re.findall(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} warning: (.*)$", done.stderr, re.M)
        placeholder = [
            f"the RNP API origin is the placeholder {origin}: no pipeline can fetch data; build "
            "with -DZENTIQ_RNP_API_ORIGIN=https://<RNP API host> (scripts/run takes it from the environment variable "
            "ZENTIQ_RNP_API_ORIGIN)"]
        is_placeholder = origin.split("/")[2].split(":")[0].endswith(".invalid")
        self.assertEqual(warnings, placeholder if is_placeholder else [])
        lines = done.stderr.splitlines()
        if is_placeholder:  # the first line, before the update check's
            self.assertRegex(lines[0], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} warning: the RNP API origin")
        self.assertRegex(lines[-1], "Error connecting to Database: ")

    def test_token_prints_a_new_random_token_and_the_line_for_its_hash(self):
        printed = [run("token", "my-app.ifa_nominations") for _ in range(2)]
        tokens = []
        for done in printed:
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            lines = done.stdout.splitlines()
            self.assertEqual(lines[0], "Token for my-app.ifa_nominations (give it to the subscriber; it is not "
                                       "stored anywhere):")
            self.assertRegex(lines[1], r"^[A-Za-z0-9_-]{43}$")  # 256 bits, base64url
            self.assertEqual(lines[2:], ["Line for the token file:", "my-app.ifa_nominations "
                                         + hashlib.sha256(lines[1].encode()).hexdigest()])
            tokens.append(lines[1])
        self.assertNotEqual(tokens[0], tokens[1])

    def test_unknown_command_word_exits_three(self):
        for args in [("frobnicate",), ("help", "frobnicate")]:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 3)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr, "No help topic for 'frobnicate'\n")


class OnATerminal(unittest.TestCase):
    def spawn_with_stty_after(self, *args, before=""):
        """Runs zentiq in a shell on a pseudo-terminal; the shell prints the
        exit status and the terminal's mode once zentiq has ended. `before`
        runs first in the same shell (a trap, say). No core files."""
        script = f'ulimit -c 0; {before} "{ZENTIQ}" run {" ".join(args)}; echo "status=$?"; stty -a'
        return pexpect.spawn("/bin/sh", ["-c", script], encoding="utf-8", timeout=30)

    def zentiq_pid(self, shell):
        deadline = time.monotonic() + 30
        while not (zentiq := children_of(shell.pid)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(zentiq)
        return zentiq[0]

    def wait_until_echo_is_off(self, shell):
        """Keys typed before the password read switches echo off would be
        handled in line mode: wait for the switch."""
        deadline = time.monotonic() + 30
        while termios.tcgetattr(shell.child_fd)[3] & termios.ECHO:
            self.assertLess(time.monotonic(), deadline, "echo never went off")
            time.sleep(0.005)

    def assert_console_restored(self, shell):
        shell.expect(r"status=(\d+)")
        status = int(shell.match.group(1))
        shell.expect(pexpect.EOF)
        modes = shell.before.split()
        for mode in ("icanon", "echo", "isig"):
            self.assertIn(mode, modes)
        return status

    def test_password_is_read_without_echo(self):
        # No database answers on the port: the daemon phase ends at once.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        shell = self.spawn_with_stty_after("-N", "nominations", "-H", "127.0.0.1", "-P", str(port))
        shell.expect_exact("Enter the Database password:")
        if os.environ["ZENTIQ_BUILD_RNP_API_ORIGIN"].split("/")[2].split(":")[0].endswith(".invalid"):
            self.assertRegex(shell.before, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} warning: the RNP API origin")
        self.wait_until_echo_is_off(shell)
        shell.send("hunter")
        shell.send("\x7f")
        shell.send("3\r")
        shell.expect_exact("Database password received")
        self.assertNotIn("hunte", shell.before)
        shell.expect(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error connecting to Database: ")
        self.assertNotIn("hunter3", shell.before)
        self.assertEqual(self.assert_console_restored(shell), 1)

    def test_end_of_input_at_the_password_prompt_is_fatal(self):
        shell = self.spawn_with_stty_after("-N", "nominations")
        shell.expect_exact("Enter the Database password:")
        self.wait_until_echo_is_off(shell)
        shell.send("\x04")
        shell.expect(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error running CLI App: EOF")
        self.assertEqual(self.assert_console_restored(shell), 1)

    def test_any_ending_signal_at_the_password_prompt_ends_the_process_and_restores_the_console(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                shell = self.spawn_with_stty_after("-N", "nominations")
                shell.expect_exact("Enter the Database password:")
                self.wait_until_echo_is_off(shell)
                os.kill(self.zentiq_pid(shell), sig)
                self.assertEqual(self.assert_console_restored(shell), 128 + sig)

    def test_ignored_interrupt_keeps_the_password_hidden(self):
        shell = self.spawn_with_stty_after("-N", "nominations", before="trap '' INT;")
        shell.expect_exact("Enter the Database password:")
        self.wait_until_echo_is_off(shell)
        shell.send("\x03")
        time.sleep(0.2)  # the interrupt key flushes keys not read yet: let it pass
        shell.send("hunter3\r")
        shell.expect_exact("Database password received")
        self.assertNotIn("hunter", shell.before)
        self.assert_console_restored(shell)

    def test_suspend_key_at_the_password_prompt_neither_stops_nor_shows_the_password(self):
        """Under a job-control shell a stopped read would go on, after fg,
        in the shell's mode: with echo, as a cooked line."""
        env = dict(os.environ, PS1="$ ", HISTFILE="/dev/null")
        shell = pexpect.spawn("/bin/bash", ["--norc", "--noprofile", "-i"], env=env, encoding="utf-8", timeout=30)
        shell.expect_exact("$ ")
        shell.sendline(f'ulimit -c 0; "{ZENTIQ}" run -N nominations; echo "status=$?"; stty -a; echo EN""D')
        shell.expect_exact("Enter the Database password:")
        self.wait_until_echo_is_off(shell)
        shell.send("hun\x1a")
        shell.send("\x1cter\r")
        stopped = shell.expect_exact(["Database password received", "Stopped"])
        self.assertEqual(stopped, 0, "the password read was stopped")
        self.assertNotIn("ter", shell.before)
        shell.expect(r"status=(\d+)")
        shell.expect_exact("END")
        modes = shell.before.split()
        for mode in ("icanon", "echo", "isig"):
            self.assertIn(mode, modes)
        shell.sendline("exit")
        shell.expect(pexpect.EOF)


if __name__ == "__main__":
    unittest.main()
