"""A desktop for end-to-end tests of the window: Xvfb on a free display,
openbox as window manager and, when asked, trayer as the tray host; the
windows are found and acted on with xdotool, looked at with xwininfo and
xprop, and the screen is saved with ImageMagick's import.

    with XSession() as x:
        process = x.popen([binary, "--data-dir", d])
        window = x.wait_window("Portable Smtp Server Pelmar3")
        x.close(window)                      # the title bar's close button
        x.state(window)                      # "Normal", "Iconic", "Withdrawn"
        x.start_tray(); x.has_tray_icon("pelmar")
        x.screenshot("name")                 # $PELMAR_BUILD/desktop-shots/name.png

Every process the session starts is ended by its process id at the end.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from pelmar_harness import wait_until


class XSession:
    def __init__(self):
        self.processes = []
        self.tray = None
        self.home = tempfile.mkdtemp(prefix="pelmar-x-")
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as displayfd:
            number = displayfd.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + number, QT_QPA_PLATFORM="xcb",
                        XDG_RUNTIME_DIR=self.home)
        self.env.pop("SESSION_MANAGER", None)
        self.wm = self.popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self._run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).find("window id") >= 0):
            raise AssertionError("openbox did not start")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close_session()
        return False

    def close_session(self):
        for process in reversed(self.processes + [self.xvfb]):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []
        shutil.rmtree(self.home, ignore_errors=True)

    def popen(self, command, env=None, **options):
        process = subprocess.Popen(command, env=dict(self.env, **(env or {})), **options)
        self.processes.append(process)
        return process

    def run(self, command, timeout=20, env=None):
        return subprocess.run(command, env=dict(self.env, **(env or {})), capture_output=True,
                              timeout=timeout)

    def _run(self, command):
        return subprocess.run(command, env=self.env, capture_output=True, timeout=20).stdout.decode(
            errors="replace")

    # Windows.
    def windows(self, name):
        """Ids of the windows whose title matches `name` (a regular expression)."""
        return [int(w) for w in self._run(["xdotool", "search", "--name", name]).split()]

    def wait_window(self, name, timeout=20.0):
        found = wait_until(lambda: [w for w in self.windows(name) if self.state(w) == "Normal"], timeout)
        if not found:
            raise AssertionError("no window %r on the screen" % name)
        return found[0]

    def state(self, window):
        """The window manager's state of a top-level window: "Normal" (on the
        screen), "Iconic" (minimised) or "Withdrawn" (hidden)."""
        match = re.search(r"window state: (\w+)", self._run(["xprop", "-id", str(window), "WM_STATE"]))
        return match.group(1) if match else "Withdrawn"

    def viewable(self, window):
        return "IsViewable" in self._run(["xwininfo", "-id", str(window)])

    def active(self):
        out = self._run(["xdotool", "getactivewindow"]).strip()
        return int(out) if out.isdigit() else None

    def close(self, window):
        """What the title bar's close button does: the window manager asks the
        window to close (WM_DELETE_WINDOW)."""
        self._run(["xdotool", "windowactivate", "--sync", str(window)])
        self._run(["xdotool", "key", "--window", str(window), "alt+F4"])

    def key(self, window, keys):
        self._run(["xdotool", "windowactivate", "--sync", str(window)])
        self._run(["xdotool", "key", "--window", str(window)] + keys.split())

    # The tray.
    def start_tray(self):
        self.tray = self.popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                "--height", "24"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(self._tray_panels):
            raise AssertionError("trayer did not start")

    def stop_tray(self):
        self.tray.send_signal(signal.SIGTERM)
        self.tray.wait(10)
        self.processes.remove(self.tray)
        self.tray = None

    def _tray_panels(self):
        return [int(w) for w in self._run(["xdotool", "search", "--classname", "^panel$"]).split()]

    def has_tray_icon(self, classname):
        """Whether the tray holds an icon window of the program's class."""
        for panel in self._tray_panels():
            if re.search(r'\("%s" ' % re.escape(classname), self._run(["xwininfo", "-tree", "-id", str(panel)])):
                return True
        return False

    # The screen.
    def screenshot(self, name):
        """Saves the screen for a person to look at; returns the path."""
        folder = os.path.join(os.environ.get("PELMAR_BUILD", self.home), "desktop-shots")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        self._run(["import", "-window", "root", path])
        return path
