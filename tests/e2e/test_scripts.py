"""The operator's scripts: scripts/setup installs PostgreSQL without a
cluster of Debian's own, and scripts/run, in a copy of the scripts folder
(so that its private cluster lives in a temporary folder), runs the built
zentiq through ZENTIQ_PROGRAM; their builds, with a stand-in for cmake."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import termios
import textwrap
import unittest

import pexpect

from daemon_support import PATIENCE, free_port, shared_server, wait_for

SOURCE = os.environ["ZENTIQ_SOURCE_DIR"]
ZENTIQ = os.environ["ZENTIQ_BIN"]
CREATECLUSTER_DIR = "/etc/postgresql-common"


def write_program(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text))
    os.chmod(path, 0o755)


@unittest.skipUnless(os.getuid() == 0 and os.path.isdir(CREATECLUSTER_DIR) and shutil.which("unshare"),
                     "needs root, unshare and an existing /etc/postgresql-common to hide")
class Setup(unittest.TestCase):
    """scripts/setup with stand-ins for dpkg-query and apt-get (nothing is
    installed) in a mount namespace whose /etc/postgresql-common is an empty
    folder, so the machine's own configuration is never touched."""

    def run_setup(self, missing, common_conf):
        work = tempfile.mkdtemp(prefix="zentiq-setup.")
        self.addCleanup(shutil.rmtree, work, True)
        fake = os.path.join(work, "bin")
        os.mkdir(fake)
        with open(os.path.join(work, "missing"), "w", encoding="utf-8") as f:
            f.write("".join(p + "\n" for p in missing))
        conf_dir = os.path.join(work, "etc-postgresql-common")
        os.mkdir(conf_dir)
        if common_conf is not None:
            with open(os.path.join(conf_dir, "createcluster.conf"), "w", encoding="utf-8") as f:
                f.write(common_conf)
        # dpkg-query: every package is installed but those listed as missing.
        write_program(os.path.join(fake, "dpkg-query"), f"""\
            #!/bin/sh
            for last; do :; done
            grep -qx "$last" {work}/missing && exit 1
            printf 'install ok installed'
            """)
        # apt-get: notes each call with the create_main_cluster line at that
        # moment; installing postgresql-common brings its default file.
        write_program(os.path.join(fake, "apt-get"), f"""\
            #!/bin/sh
            conf={CREATECLUSTER_DIR}/createcluster.conf
            line=$(grep create_main_cluster "$conf" 2>/dev/null)
            echo "$* | $line" >>{work}/calls
            for p; do
              if [ "$p" = postgresql-common ]; then printf '#create_main_cluster = true\\n' >"$conf"; fi
              sed -i "/^$p\\$/d" {work}/missing
            done
            """)
        script = (f'mount --bind "{conf_dir}" {CREATECLUSTER_DIR} && '
                  f'PATH="{fake}:$PATH" exec "{SOURCE}/scripts/setup"')
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                              capture_output=True, text=True, timeout=60)
        calls = []
        if os.path.exists(os.path.join(work, "calls")):
            with open(os.path.join(work, "calls"), encoding="utf-8") as f:
                calls = [line.rstrip("\n") for line in f]
        conf = os.path.join(conf_dir, "createcluster.conf")
        final = None
        if os.path.exists(conf):
            with open(conf, encoding="utf-8") as f:
                final = f.read()
        return done, calls, final

    def test_postgresql_goes_in_without_a_main_cluster(self):
        quiet = "-y -qq --no-install-recommends"
        cases = [
            ("nothing installed of PostgreSQL", ["postgresql", "postgresql-common", "procps"], None,
             ["update -qq | ",
              f"install {quiet} postgresql-common | ",
              f"install {quiet} postgresql procps | create_main_cluster = false"]),
            ("postgresql-common already there", ["postgresql"], "# comment\n#create_main_cluster = true\n",
             ["update -qq | #create_main_cluster = true",
              f"install {quiet} postgresql | create_main_cluster = false"]),
            ("other packages only", ["nats-server", "libnats-dev", "procps"], "#create_main_cluster = true\n",
             ["update -qq | #create_main_cluster = true",
              f"install {quiet} nats-server libnats-dev procps | #create_main_cluster = true"]),
        ]
        for name, missing, common_conf, expected in cases:
            with self.subTest(name):
                done, calls, _ = self.run_setup(missing, common_conf)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(calls, expected)
                self.assertIn("setup: installing", done.stderr)

    def test_everything_present_does_nothing(self):
        done, calls, conf = self.run_setup([], "#create_main_cluster = true\n")
        self.assertEqual((done.returncode, done.stdout, done.stderr, calls), (0, "", "", []))
        self.assertEqual(conf, "#create_main_cluster = true\n")


class Run(unittest.TestCase):
    def setUp(self):
        # A copy of the scripts: their project folder, and so .state, is here.
        self.root = tempfile.mkdtemp(prefix="zentiq-run.")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.chmod(self.root, 0o755)  # the postgres user must reach .state
        os.mkdir(os.path.join(self.root, "scripts"))
        for name in ("run", "sandbox", "setup", "postgres-cluster.sh", "build-release.sh"):
            shutil.copy2(os.path.join(SOURCE, "scripts", name), os.path.join(self.root, "scripts", name))
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ZENTIQ_")}
        self.env.update(ZENTIQ_PROGRAM=ZENTIQ, HOME=self.home)
        self.state = os.path.join(self.root, ".state", "postgres")

    def spawn(self, *args):
        child = pexpect.spawn(os.path.join(self.root, "scripts", "run"), list(args), env=self.env,
                              encoding="utf-8", timeout=PATIENCE)
        self.addCleanup(end_quietly, child)
        return child

    def end_of(self, child):
        child.expect(pexpect.EOF)
        child.close()
        return child.exitstatus

    def test_help_touches_no_cluster(self):
        port = str(free_port())  # nothing answers there
        for args in [[], ["help"], ["run", "--help", "-N", "x", "-P", port], ["run", "-P", port, "-h", "-N", "x"]]:
            with self.subTest(args=args):
                done = subprocess.run([os.path.join(self.root, "scripts", "run"), *args], env=self.env,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("USAGE", done.stdout)
                self.assertNotRegex(done.stdout + done.stderr, r"(?m)^run: ")  # none of the script's own lines
                self.assertFalse(os.path.exists(os.path.join(self.root, ".state")))

    def test_a_refused_command_line_makes_nothing_and_gets_the_daemons_answer(self):
        """On a terminal, with nothing answering at the port: everything the
        script would need to make a private cluster, but for the command line."""
        port = str(free_port())
        cases = [
            (["--dbname", "zentiq", "--port", "8081"], "flag provided but not defined: -port", 1),
            (["-N", "zentiq", "--serverport"], "flag needs an argument: -serverport", 1),
            (["-N", "zentiq", "--serverinterval", "soon"], 'invalid value "soon" for flag -serverinterval: parse error',
             1),
            (["-N", "zentiq", "--ttl", "0"],
             "invalid value 0 for flag -ttl: the time to live must be between 1 and 9223372036 seconds", 1),
            ([], 'Required flag "dbname" not set', 1),
            (["-N", "zentiq", "--queueurl", "http://nats"], "Error in --queueurl: server 1 is not nats://host:port", 1),
            (["-N", "zentiq", "--tokenfile", "/nonexistent/tokens"],
             'Error reading the subscriber security files: token file "/nonexistent/tokens": No such file or '
             "directory", 1),
        ]
        for flags, message, status in cases:
            with self.subTest(flags=flags):
                child = self.spawn("run", "-P", port, *flags)
                self.assertEqual(self.end_of(child), status, child.before)
                lines = child.before.replace("\r\n", "\n").rstrip("\n").split("\n")
                if not message.startswith("Error "):
                    message = "Error running CLI App: " + message
                self.assertRegex(lines[-1], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} " + re.escape(message) + "$")
                # No line of the script's own, no question.
                self.assertNotRegex(child.before, r"(?m)^run: |Password of the database user|Enter the Database")
                self.assertFalse(os.path.exists(os.path.join(self.root, ".state")))
        child = self.spawn("frobnicate")
        self.assertEqual(self.end_of(child), 3)
        self.assertEqual(child.before, "No help topic for 'frobnicate'\r\n")

    def start_daemon(self, args, new_cluster):
        """scripts/run on a terminal of its own, up to the daemon's server."""
        child = self.spawn(*args)
        if new_cluster:
            for prompt in ('Password of the database user "postgres" for the new cluster: ', "The same password again: "):
                child.expect_exact(prompt)
                child.send("secret word\r")
        child.expect_exact("run: private PostgreSQL cluster listening on")
        child.expect_exact("Enter the Database password:")
        wait_for(lambda: not echo_is_on(child), "echo off at the password prompt")
        child.send("secret word\r")
        child.expect_exact("Opening MessageServer on")
        return child

    def test_an_orderly_stop_gives_the_daemons_status_and_stops_the_cluster(self):
        args = ["run", "-N", "nominations", "-P", str(free_port()), "--serverport", str(free_port())]
        pid_file = os.path.join(self.state, "data", "postmaster.pid")
        self.addCleanup(self.stop_cluster)

        def close_terminal(child):
            child.ptyproc.fileobj.close()
            child.ptyproc.closed = True

        stops = [
            ("the interrupt key", lambda child: child.sendintr(), "SIGINT"),
            ("SIGTERM to the script", lambda child: os.kill(child.pid, signal.SIGTERM), "SIGTERM"),
            ("the terminal closed", close_terminal, None),
        ]
        for i, (name, stop, signal_name) in enumerate(stops):
            with self.subTest(name):
                child = self.start_daemon(args, new_cluster=i == 0)
                self.assertTrue(os.path.exists(pid_file))
                stop(child)
                if signal_name is None:  # nothing to read: the end alone
                    wait_for(lambda: not child.ptyproc.isalive(), "the end of scripts/run")
                    status = child.ptyproc.exitstatus
                else:
                    child.expect_exact(f"received {signal_name}: stopping")
                    child.expect(r"\d \d\d:\d\d:\d\d stopped\r\n")
                    status = self.end_of(child)
                self.assertEqual(status, 0)
                self.assertFalse(os.path.exists(pid_file), "the private cluster still runs")

    def with_stand_in_cmake(self, fails):
        """A cmake on the PATH that prints as Ninja does (three steps), fails
        at the last when asked to, or else leaves the program where the
        build puts it."""
        fake = os.path.join(self.root, "fake-bin")
        os.makedirs(fake, exist_ok=True)
        write_program(os.path.join(fake, "cmake"), f"""\
            #!/bin/sh
            if [ "$1" != --build ]; then echo "-- Configuring done"; exit 0; fi
            echo "[1/3] Building CXX object one.o"
            echo "[2/3] Building CXX object two.o"
            if [ {int(fails)} = 1 ]; then echo "FAILED: three.o"; echo "three.cpp:1:1: error: nothing here"; exit 1; fi
            echo "[3/3] Linking CXX executable zentiq"
            mkdir -p {self.root}/build/release/src && ln -sf {ZENTIQ} {self.root}/build/release/src/zentiq
            """)
        env = {k: v for k, v in self.env.items() if k != "ZENTIQ_PROGRAM"}
        env["PATH"] = f"{fake}:{env['PATH']}"
        return env

    def test_the_build_shows_its_steps_and_keeps_its_output_in_a_log(self):
        log = os.path.join(self.root, "build", "release", "run-build.log")
        every_line = ["-- Configuring done", "[1/3] Building CXX object one.o", "[2/3] Building CXX object two.o",
                      "[3/3] Linking CXX executable zentiq"]
        # On a terminal: the count redrawn in place.
        child = pexpect.spawn(os.path.join(self.root, "scripts", "run"), env=self.with_stand_in_cmake(False),
                              encoding="utf-8", timeout=PATIENCE)
        self.addCleanup(end_quietly, child)
        child.expect_exact("run: building zentiq in build/release")
        child.expect_exact("\rrun: building: step 1 of 3")
        child.expect_exact("\rrun: building: step 3 of 3")
        child.expect_exact("USAGE")  # the program's help: it was built
        self.assertEqual(self.end_of(child), 0)
        with open(log, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), every_line)
        # Without one: a line at the first step and at the end.
        done = subprocess.run([os.path.join(self.root, "scripts", "run")], env=self.with_stand_in_cmake(False),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(re.findall(r"(?m)^run: building: .*$", done.stderr),
                         ["run: building: step 1 of 3", "run: building: step 3 of 3"])
        self.assertNotIn("\r", done.stderr)
        # A failed build of either script: its last lines and the log named.
        for script in ("run", "sandbox"):
            with self.subTest(script=script):
                done = subprocess.run([os.path.join(self.root, "scripts", script)],
                                      env=self.with_stand_in_cmake(True), stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                script_log = os.path.join(self.root, "build", "release", f"{script}-build.log")
                self.assertIn("three.cpp:1:1: error: nothing here\n", done.stderr)
                self.assertTrue(done.stderr.endswith(f"{script}: the build failed; its whole output is in "
                                                     f"{script_log}\n"), done.stderr)
                with open(script_log, encoding="utf-8") as f:
                    self.assertEqual(f.read().splitlines(), every_line[:3] + [
                        "FAILED: three.o", "three.cpp:1:1: error: nothing here"])

    def test_the_cluster_password_is_asked_twice_and_a_closed_terminal_stops_the_cluster(self):
        port = free_port()
        args = ["run", "-N", "nominations", "-P", str(port), "--serverport", str(free_port())]

        child = self.spawn(*args)
        child.expect_exact('Password of the database user "postgres" for the new cluster: ')
        child.send("first\r")
        child.expect_exact("The same password again: ")
        child.send("frist\r")
        child.expect_exact("run: the two passwords differ; nothing was made")
        self.assertEqual(self.end_of(child), 1)
        self.assertFalse(os.path.exists(os.path.join(self.state, "data")))

        # In an interactive shell, as an operator runs it: closing the
        # terminal hangs the shell up, which hangs up its jobs.
        env = dict(self.env, PS1="$ ", HISTFILE="/dev/null")
        shell = pexpect.spawn("/bin/bash", ["--norc", "--noprofile", "-i"], env=env, encoding="utf-8",
                              timeout=PATIENCE)
        self.addCleanup(end_quietly, shell)
        shell.expect_exact("$ ")
        shell.sendline(" ".join(f"'{word}'" for word in [os.path.join(self.root, "scripts", "run"), *args]))
        shell.expect_exact("for the new cluster: ")
        shell.send("secret word\r")
        shell.expect_exact("The same password again: ")
        shell.send("secret word\r")
        shell.expect_exact(f"run: private PostgreSQL cluster listening on localhost:{port}")
        self.addCleanup(self.stop_cluster)
        shell.expect_exact("Enter the Database password:")
        wait_for(lambda: not echo_is_on(shell), "echo off at the password prompt")
        shell.send("secret word\r")
        shell.expect_exact("Opening MessageServer on")
        pid_file = os.path.join(self.state, "data", "postmaster.pid")
        self.assertTrue(os.path.exists(pid_file))

        shell.ptyproc.fileobj.close()  # the terminal closes
        shell.ptyproc.closed = True
        wait_for(lambda: not os.path.exists(pid_file), "the private cluster stopped")

    def stop_cluster(self):
        data = os.path.join(self.state, "data")
        if os.path.exists(os.path.join(data, "postmaster.pid")):
            bindir = sorted(os.path.join("/usr/lib/postgresql", v, "bin") for v in os.listdir("/usr/lib/postgresql"))[-1]
            prefix = ["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []
            subprocess.run(prefix + [os.path.join(bindir, "pg_ctl"), "-D", data, "-m", "immediate", "-w", "stop"],
                           capture_output=True)

    def test_a_server_that_refuses_the_password_gets_advice(self):
        server = shared_server()
        child = self.spawn("run", "-N", "postgres", "-H", server["host"], "-P", str(server["port"]),
                           "-U", server["user"], "--serverport", str(free_port()))
        child.expect_exact("Enter the Database password:")
        wait_for(lambda: not echo_is_on(child), "echo off at the password prompt")
        child.send("not-the-password\r")
        child.expect(r"Error connecting to Database: .*password authentication failed")
        child.expect_exact(f'run: the PostgreSQL server at {server["host"]}:{server["port"]} refused the password '
                           f'of "{server["user"]}".')
        child.expect_exact("give the role a password")
        self.assertEqual(self.end_of(child), 1)
        self.assertFalse(os.path.exists(os.path.join(self.root, ".state")))


def echo_is_on(child):
    return bool(termios.tcgetattr(child.child_fd)[3] & termios.ECHO)


def end_quietly(child):
    try:
        if child.isalive():
            child.kill(signal.SIGKILL)
    except (OSError, pexpect.ExceptionPexpect):
        pass


if __name__ == "__main__":
    unittest.main()
