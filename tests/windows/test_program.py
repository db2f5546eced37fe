"""zentiq.exe, cross-built by scripts/windows, under Debian's wine64: it
needs no DLL beyond Windows' own, and its command line answers as the Linux
program's does, byte for byte apart from the program's own path."""
import os
import re
import subprocess
import tempfile
import unittest

WINDOWS_PROGRAM = os.environ["ZENTIQ_WINDOWS_PROGRAM"]
LINUX_PROGRAM = os.environ["ZENTIQ_LINUX_PROGRAM"]
WINE = "/usr/lib/wine/wine64"
OBJDUMP = "x86_64-w64-mingw32-objdump"

# Windows' own libraries; a DLL of the toolchain (libstdc++-6, libgcc_s,
# libwinpthread-1) would have to ship beside the program.
SYSTEM_DLLS = {"advapi32", "bcrypt", "crypt32", "kernel32", "msvcrt", "mswsock", "ole32", "rpcrt4", "secur32",
               "shell32", "shlwapi", "user32", "ws2_32"}


def wine_environment(prefix):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    return env


class WindowsProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(WINDOWS_PROGRAM):
            raise AssertionError(f"{WINDOWS_PROGRAM} is missing: scripts/windows builds it (scripts/test does)")
        cls.prefix = tempfile.TemporaryDirectory(prefix="zentiq-wine.")
        cls.env = wine_environment(cls.prefix.name)
        # A new prefix takes a few seconds the first time.
        subprocess.run([WINE, "wineboot", "-i"], env=cls.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["/usr/lib/wine/wineserver64", "-k"], env=cls.env, stderr=subprocess.DEVNULL, timeout=30)
        cls.prefix.cleanup()

    def windows(self, *args):
        return subprocess.run([WINE, WINDOWS_PROGRAM, *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def linux(self, *args):
        return subprocess.run([LINUX_PROGRAM, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def test_it_imports_only_windows_own_dlls(self):
        dump = subprocess.run([OBJDUMP, "-p", WINDOWS_PROGRAM], capture_output=True, text=True, check=True).stdout
        imported = {name.lower().removesuffix(".dll") for name in re.findall(r"DLL Name: (\S+)", dump)}
        self.assertTrue(imported, "no imports found")
        self.assertLessEqual(imported, SYSTEM_DLLS, f"not Windows' own: {sorted(imported - SYSTEM_DLLS)}")

    def test_help_and_refusals_read_as_on_linux(self):
        def same(text, program):
            # The program names itself by its file's name, with ".exe" on
            # Windows; line ends are the console's there.
            return text.replace("\r\n", "\n").replace(program, "zentiq")
        cases = [[], ["--help"], ["run", "--help"], ["run"], ["run", "--dbname", "x", "--port", "8081"],
                 ["run", "--dbname", "x", "--ttl", "-1"], ["token"], ["nonsense"]]
        for args in cases:
            with self.subTest(args=args):
                windows, linux = self.windows(*args), self.linux(*args)
                self.assertEqual((windows.returncode, same(windows.stdout, "zentiq.exe"),
                                  same(windows.stderr, "zentiq.exe")),
                                 (linux.returncode, linux.stdout, linux.stderr))

    def test_without_a_console_it_says_why_and_ends_with_status_1(self):
        run = self.windows("run", "--dbname", "x")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertRegex(run.stdout + run.stderr, r"error setting up terminal: \S")


if __name__ == "__main__":
    unittest.main()
