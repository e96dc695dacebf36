"""Zorvik under Xvfb in a throw-away host: the status file is written as the upgrade script would,
and every step is checked through the files, the log and a screenshot read with tesseract.

The test build of the program (Zorvik-test-timings) takes shortened pauses from ZORVIK_TEST_TIMINGS.
Screenshots are kept in the build folder (zorvik/e2e-screens/) as artefacts."""

import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("KV_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
import kvsb  # noqa: E402

ZORVIK_BUILD_DIR = os.environ.get("ZORVIK_BUILD_DIR", os.path.join(kvsb.BUILD_DIR, "zorvik"))
ZORVIK = os.path.join(ZORVIK_BUILD_DIR, "Zorvik-test-timings")
SCREENS = os.path.join(ZORVIK_BUILD_DIR, "e2e-screens")
STATUS = "/tmp/kvupsvc"
UI = "/tmp/kvupui"
LOG = "/tmp/kvupui.log"
CLIENT = "/usr/local/koravel/Koravel"
CLIENT_MARK = "/tmp/koravel-started"
DISPLAY = ":7"
WIDTH, HEIGHT = 540, 140
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
# Retry pause and longest wait for a change, in milliseconds.
TIMINGS = "300,30000"


def tools_missing():
    return [t for t in ("Xvfb", "import", "convert", "tesseract", "xdotool") if
            subprocess.run(["which", t], capture_output=True).returncode != 0]


def loose(text):
    """Text as compared with what tesseract read: no blanks, and the letters it mixes up made one."""
    return re.sub(r"[Il1|]", "i", re.sub(r"\s+", "", text)).lower()


@unittest.skipUnless(os.geteuid() == 0, "needs root (namespaces)")
@unittest.skipIf(tools_missing(), "missing %s (scripts/setup.sh gui)" % " ".join(tools_missing()))
class ZorvikWindow(unittest.TestCase):
    def setUp(self):
        self.sb = kvsb.Sandbox()
        self.host = self.sb.host("zv")
        self.env = dict(os.environ, DISPLAY=DISPLAY, NO_AT_BRIDGE="1", LANG="C.UTF-8", LC_ALL="",
                        ZORVIK_TEST_TIMINGS=TIMINGS)
        self.env.pop("XAUTHORITY", None)
        os.makedirs(SCREENS, exist_ok=True)
        self.xvfb = self.popen(["Xvfb", DISPLAY, "-screen", "0", "%dx%dx24" % (WIDTH + 60, HEIGHT + 60),
                                "-nolisten", "tcp"], self.env, "xvfb")
        self.wait_for(lambda: os.path.exists(self.sb.path(self.host, "/tmp/.X11-unix/X7")), "Xvfb")
        self.zorvik = None

    def tearDown(self):
        self.sb.close()  # ends every process of the host
        for p in (self.zorvik, self.xvfb):
            if p is not None:
                p.wait(timeout=60)

    def popen(self, argv, env, name):
        """Starts a program in the host; its output goes to a file beside the screenshots."""
        with open(os.path.join(SCREENS, "%s-%s.out" % (self._testMethodName, name)), "w") as out:
            return subprocess.Popen(self.sb.argv(self.host, argv), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=env)

    # Helpers ------------------------------------------------------------------------------------

    def wait_for(self, predicate, what, tries=120):
        for _ in range(tries):
            value = predicate()
            if value:
                return value
            time.sleep(0.25)
        self.fail("gave up waiting for %s; log:\n%s" % (what, self.log_text()))

    def write(self, path, text):
        with open(self.sb.path(self.host, path), "w") as f:
            f.write(text)

    def read(self, path):
        try:
            return self.sb.read(self.host, path).decode()
        except FileNotFoundError:
            return None

    def log_text(self):
        return self.read(LOG) or ""

    def log_messages(self):
        out = []
        for line in self.log_text().splitlines():
            m = LOG_LINE.match(line)
            self.assertIsNotNone(m, "log line without date and time: %r" % line)
            out.append(m.group(1))
        return out

    def start(self, lang=None):
        env = dict(self.env)
        if lang:
            env["LANG"] = lang
        self.zorvik = self.popen([ZORVIK], env, "zorvik")
        self.wait_for(lambda: "The frontend resource is ready." in self.log_text(), "the page")

    def screenshot(self, name):
        os.makedirs(SCREENS, exist_ok=True)
        inside = "/tmp/%s.png" % name
        r = self.sb.run_in(self.host, ["import", "-window", "root", "-crop", "%dx%d+0+0" % (WIDTH, HEIGHT),
                                       "+repage", inside], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        shot = os.path.join(SCREENS, name + ".png")
        with open(self.sb.path(self.host, inside), "rb") as src, open(shot, "wb") as dst:
            dst.write(src.read())
        return shot

    def ocr(self, name, lang="eng"):
        shot = self.screenshot(name)
        prepared = os.path.join(SCREENS, name + "-ocr.png")
        # The red channel keeps both the white and the red texts bright against the dark background.
        subprocess.run(["convert", shot, "-channel", "R", "-separate", "-negate", "-resize", "300%", prepared],
                       check=True)
        r = subprocess.run(["tesseract", prepared, "stdout", "--psm", "6", "-l", lang], capture_output=True, text=True)
        return " ".join(r.stdout.split())

    def shows(self, name, *texts, lang="eng"):
        """Waits until the window shows every text (blanks compared loosely); returns the OCR text."""
        seen = []
        for _ in range(20):
            text = self.ocr(name, lang)
            seen.append(text)
            if all(loose(t) in loose(text) for t in texts):
                return text
            time.sleep(0.25)
        self.fail("the window never showed %r; last read %r; log:\n%s" % (texts, seen[:2] + seen[-1:], self.log_text()))

    def close_button_drawn(self, name):
        """True when the white cross of the close button is drawn at the right end of the header."""
        shot = self.screenshot(name)
        r = subprocess.run(["convert", shot, "-crop", "44x44+%d+0" % (WIDTH - 44), "-colorspace", "Gray",
                            "-format", "%[fx:maxima]", "info:"], capture_output=True, text=True, check=True)
        return float(r.stdout) > 0.9

    # Cases --------------------------------------------------------------------------------------

    def test_statuses_then_an_error_and_the_close_button(self):
        self.write(STATUS, "")
        self.start()
        self.assertEqual(self.read(UI), "openKvUpgradeUIDone")
        self.write(STATUS, "  statusPerforming\n")
        self.shows("performing", "Koravel is upgrading. Status: Performing")
        self.assertFalse(self.close_button_drawn("performing-no-close"))
        self.write(STATUS, "statusDownloading")
        self.shows("unknown-status", "Status: statusDownloading")
        self.write(STATUS, "")
        self.write(STATUS, "errorFailedToInstallKoravel")
        self.shows("install-failed", "Status: Error", "Failed to install Koravel")
        self.assertTrue(self.close_button_drawn("install-failed-close"))
        log = self.log_messages()
        self.assertEqual(log[0], "----------Koravel upgrade ui started----------")
        for line in ("Write 'openKvUpgradeUIDone' to /tmp/kvupui successfully",
                     "Trying to watch the file '/tmp/kvupsvc'",
                     "Watching file '/tmp/kvupsvc' successfully",
                     "Read status from kvupsvc file: statusPerforming",
                     "Read status from kvupsvc file: ",
                     "Trigger the watcher events.",
                     "Read status from kvupsvc file: errorFailedToInstallKoravel",
                     "Stop to watch the kvupsvc file."):
            self.assertIn(line, log)
        # The close button ends the program.
        r = self.sb.run_in(self.host, ["xdotool", "mousemove", str(WIDTH - 22), "22", "click", "1"], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.zorvik.wait(timeout=30)
        log = self.log_messages()
        self.assertEqual(log[-2:], ["Koravel upgrade ui exit.", "-" * 43])

    def test_header_drags_the_window(self):
        self.write(STATUS, "statusPerforming")
        self.start()

        def position():
            r = self.sb.run_in(self.host, ["xdotool", "search", "--name", "^Zorvik$", "getwindowgeometry"],
                               env=self.env)
            m = re.search(r"Position: (-?\d+),(-?\d+)", r.stdout)
            return (int(m.group(1)), int(m.group(2))) if m else None

        start = self.wait_for(position, "the window")
        self.sb.run_in(self.host, ["xdotool", "mousemove", "200", "22", "mousedown", "1"], env=self.env)
        moved = None
        for step in range(1, 41):  # the drag starts once the page's request has reached the shell
            self.sb.run_in(self.host, ["xdotool", "mousemove", str(200 + step), str(22 + step)], env=self.env)
            now = position()
            if now and now != start:
                moved = now
                break
            time.sleep(0.1)
        self.sb.run_in(self.host, ["xdotool", "mouseup", "1"], env=self.env)
        self.assertIsNotNone(moved, "the window did not move")
        self.assertGreater(moved[0], start[0])
        self.assertGreater(moved[1], start[1])

    def test_text_that_is_neither_status_nor_error(self):
        self.write(STATUS, "done")
        self.start()
        self.shows("done", "Status: Error", "done")
        self.assertIn("[Error] Unhandled status: done", self.log_messages())
        self.assertTrue(self.close_button_drawn("done-close"))

    def test_no_change_for_the_wait_reports_the_status_file(self):
        self.env["ZORVIK_TEST_TIMINGS"] = "300,2000"
        self.write(STATUS, "statusPerforming")
        self.start()
        self.shows("no-change", "Failed to check Koravel upgrade service file")
        self.assertIn("[Error] Waiting kvupsvc file events timeout.", self.log_messages())

    def test_status_file_that_never_appears(self):
        self.env["ZORVIK_TEST_TIMINGS"] = "100,30000"
        self.start()
        self.shows("never-watched", "Failed to check Koravel upgrade service file")
        log = self.log_messages()
        self.assertEqual(sum(m.startswith("Trying to watch status file: ") for m in log), 16)
        self.assertIn("[Error] Watching kvupsvc file timeout.", log)

    def install_client(self):
        """The stand-in desktop client: it records the count of its arguments."""
        client = self.sb.path(self.host, CLIENT)
        os.makedirs(os.path.dirname(client), exist_ok=True)
        with open(client, "w") as f:
            f.write("#!/bin/sh\necho \"$#\" > %s\n" % CLIENT_MARK)
        os.chmod(client, 0o755)

    def test_success_starts_the_client_and_closes(self):
        self.write(STATUS, "statusPerforming")
        self.install_client()
        self.start()
        self.write(STATUS, "statusSuccess\n")
        self.zorvik.wait(timeout=30)
        self.wait_for(lambda: self.read(CLIENT_MARK), "the stand-in client")
        self.assertEqual(self.read(CLIENT_MARK), "0\n")  # started without arguments
        self.assertEqual(self.read(UI), "openKvUIDone")
        log = self.log_messages()
        for line in ("Start to open the Koravel UI.", "Koravel UI started successfully.",
                     "Write 'openKvUIDone' to /tmp/kvupui successfully", "Koravel upgrade ui exit."):
            self.assertIn(line, log)

    def test_status_written_before_the_page_mounts_on_a_busy_cpu(self):
        # The status reaches the back end while the page is still loading, its event a page that does
        # not listen yet: the page acts on what it learns when it mounts. Zorvik and its web process
        # share one CPU with a busy loop, so the page mounts late.
        self.install_client()
        cpu = str(max(os.sched_getaffinity(0)))
        busy = self.popen(["timeout", "300", "taskset", "-c", cpu, "sh", "-c", "while :; do :; done"],
                          self.env, "busy")
        try:
            for key in ("statusSuccess", "errorFailedToInstallKoravel"):
                for run in range(5):
                    what = "%s, run %d of 5" % (key, run + 1)
                    for path in (CLIENT_MARK, UI, LOG):
                        if os.path.lexists(self.sb.path(self.host, path)):
                            os.unlink(self.sb.path(self.host, path))
                    self.write(STATUS, key)
                    self.zorvik = self.popen(["taskset", "-c", cpu, ZORVIK], self.env, "zorvik")
                    if key == "statusSuccess":
                        try:
                            self.zorvik.wait(timeout=120)
                        except subprocess.TimeoutExpired:
                            self.fail("%s: the window stayed open; log:\n%s" % (what, self.log_text()))
                        self.wait_for(lambda: self.read(CLIENT_MARK), "the stand-in client (%s)" % what)
                        self.assertEqual(self.read(CLIENT_MARK), "0\n", what)
                        self.assertEqual(self.read(UI), "openKvUIDone", what)
                    else:
                        self.wait_for(lambda: "The frontend resource is ready." in self.log_text(),
                                      "the page (%s)" % what, tries=480)
                        self.wait_for(lambda: self.close_button_drawn("busy-error-%d" % run),
                                      "the close button (%s)" % what)
                        r = self.sb.run_in(self.host, ["xdotool", "mousemove", str(WIDTH - 22), "22", "click", "1"],
                                           env=self.env)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.zorvik.wait(timeout=120)
                        self.assertIsNone(self.read(CLIENT_MARK), what)
                    self.assertIn("Read status from kvupsvc file: " + key, self.log_messages(), what)
        finally:
            busy.kill()
            busy.wait(timeout=60)

    def test_client_that_cannot_start(self):
        self.write(STATUS, "statusPerforming")
        self.start()
        self.write(STATUS, "statusSuccess")
        self.shows("client-missing", "Failed to start Koravel UI")
        self.assertEqual(self.read(UI), "errorFailedToStartKv")
        self.assertTrue(any(m.startswith("[Error] Failed to start koravel ui: ") for m in self.log_messages()))
        self.assertIsNone(self.zorvik.poll())

    def test_window_file_refused_at_start(self):
        # A link planted in place of the window's file is never written through.
        self.write("/tmp/planted", "keep")
        os.symlink("/tmp/planted", self.sb.path(self.host, UI))
        self.write(STATUS, "statusPerforming")
        self.start()
        self.shows("kvupui-refused", "Status: Error", "Failed to start Koravel UI")
        self.assertEqual(self.read("/tmp/planted"), "keep")
        log = self.log_messages()
        self.assertTrue(any(m.startswith("[Error] Failed to write openKvUpgradeUIDone status: ") for m in log))
        self.assertFalse(any(m.startswith("Trying to watch") for m in log))

    def test_japanese(self):
        r = self.sb.run_in(self.host, ["localedef", "-i", "ja_JP", "-f", "UTF-8", "ja_JP.UTF-8"], timeout=120)
        if r.returncode != 0:
            self.skipTest("cannot make the ja_JP.UTF-8 locale: %s" % r.stderr)
        self.write(STATUS, "errorFailedToInstallKoravel")
        self.start(lang="ja_JP.UTF-8")
        self.shows("japanese", "アップグレード中", "インストール", lang="jpn")


if __name__ == "__main__":
    unittest.main()
