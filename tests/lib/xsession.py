"""A desktop for end-to-end tests of the window: Xvfb on a free display,
openbox as window manager and, when asked, trayer as the tray host; the
windows are found and acted on with xdotool, looked at with xwininfo and
xprop, and the screen is saved with ImageMagick's import. Keys are typed
through the XTEST extension, each pressed and released, so that none is
left held in the server; a window is closed by asking the window manager,
never by its key binding.

    with XSession() as x:
        process = x.popen([binary, "--data-dir", d])
        window = x.wait_window("Portable Smtp Server Pelmar3")
        x.close(window)                      # the title bar's close button
        x.state(window)                      # "Normal", "Iconic", "Withdrawn"
        x.start_tray(); x.has_tray_icon("pelmar-desktop")
        x.screenshot("name")                 # $PELMAR_BUILD/desktop-shots/name.png

Every process the session starts is ended by its process id at the end.
"""

import ctypes
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile

from pelmar_harness import wait_until


class _ClientMessage(ctypes.Structure):
    """XClientMessageEvent of Xlib, with 32-bit data."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    """XEvent: every event fits into 24 longs."""
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def _close_window(display_name, window):
    """Sends _NET_CLOSE_WINDOW for `window` to the root window of the display."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise AssertionError("can't open the display %s" % display_name)
    try:
        event = _Event()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = x11.XInternAtom(display, b"_NET_CLOSE_WINDOW", 0)
        event.client.format = 32
        event.client.data[0] = 0  # CurrentTime
        event.client.data[1] = 2  # sent on behalf of a pager or the user
        substructure = (1 << 19) | (1 << 20)  # SubstructureNotifyMask | SubstructureRedirectMask
        if not x11.XSendEvent(display, x11.XDefaultRootWindow(display), 0, substructure, ctypes.byref(event)):
            raise AssertionError("the close request was not sent")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


class XSession:
    def __init__(self):
        self.processes = []
        self.tray = None
        self.home = tempfile.mkdtemp(prefix="pelmar-x-")
        self.xvfb, number = self._start_xvfb()
        self.env = dict(os.environ, DISPLAY=":" + number, QT_QPA_PLATFORM="xcb",
                        XDG_RUNTIME_DIR=self.home)
        self.env.pop("SESSION_MANAGER", None)
        self.wm = None
        if not wait_until(self._start_wm):
            with open(os.path.join(self.home, "openbox.log"), errors="replace") as log:
                raise AssertionError("openbox did not start (Xvfb %s):\n%s" % (
                    self.xvfb.poll(), log.read()[-2000:]))

    def _start_wm(self):
        """One step of starting openbox: true once it manages the screen. A
        server that does not take connections yet, or an openbox that gave
        up, is tried again."""
        if self.wm is None or self.wm.poll() is not None:
            if self._query(["xprop", "-root", "-len", "0"]) is None:
                return False
            with open(os.path.join(self.home, "openbox.log"), "ab") as log:
                self.wm = self.popen(["openbox"], stdout=log, stderr=log)
        return "window id" in (self._query(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]) or "")

    def _query(self, command):
        """The output of a short X client, or None when it failed."""
        try:
            done = subprocess.run(command, env=self.env, capture_output=True, timeout=2)
        except subprocess.TimeoutExpired:
            return None
        return done.stdout.decode(errors="replace") if done.returncode == 0 else None

    def _start_xvfb(self):
        """Xvfb on a display number of its own. It listens only on the
        abstract socket, which belongs to the test's network namespace: the
        socket files in /tmp/.X11-unix are shared with every other test
        running at the same time. Only the lock files in /tmp are shared, so
        a number in use elsewhere just means another try."""
        self.xvfb_log = os.path.join(self.home, "xvfb.log")
        for _ in range(20):
            read, write = os.pipe()
            number = str(random.randint(100, 30000))
            with open(self.xvfb_log, "wb") as log:
                xvfb = subprocess.Popen(
                    ["Xvfb", ":" + number, "-displayfd", str(write), "-screen", "0", "1024x768x24",
                     "-nolisten", "tcp", "-nolisten", "unix"],
                    pass_fds=[write], stdout=log, stderr=log)
            os.close(write)
            with os.fdopen(read) as displayfd:
                ready = displayfd.readline().strip()
            if ready == number:
                return xvfb, number
            xvfb.wait()
        raise AssertionError("Xvfb did not start")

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
        window to close (WM_DELETE_WINDOW). The request is the EWMH message
        _NET_CLOSE_WINDOW to the root window, which a pager sends too; typing
        Alt+F4 instead would leave the keys held (xdotool --window) and the
        window manager close the window again when it comes back."""
        _close_window(self.env["DISPLAY"], window)

    def key(self, window, keys):
        """Types `keys` (xdotool key names) into the window, which is made the
        active one first."""
        self._run(["xdotool", "windowactivate", "--sync", str(window)])
        self._run(["xdotool", "key"] + keys.split())

    def type(self, window, text):
        """Types `text` into the window, key by key, as a person would."""
        self._run(["xdotool", "windowactivate", "--sync", str(window)])
        self._run(["xdotool", "type", "--delay", "20", text])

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

    def balloons(self, classname):
        """The program's balloon messages on the screen (tooltip windows)."""
        found = []
        for window in self._run(["xdotool", "search", "--onlyvisible", "--classname",
                                 "^%s$" % re.escape(classname)]).split():
            kind = self._run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"])
            if "_NET_WM_WINDOW_TYPE_TOOLTIP" in kind:
                found.append(int(window))
        return found

    # The screen.
    def screenshot(self, name, window="root", folder=None):
        """Saves the screen (or one window) for a person to look at; returns
        the path."""
        folder = folder or os.path.join(os.environ.get("PELMAR_BUILD", self.home), "desktop-shots")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        self._run(["import", "-window", str(window), path])
        return path

    def colours(self, path):
        """How many colours the picture holds: a window that drew nothing has one."""
        out = self._run(["identify", "-format", "%k", path]).strip()
        return int(out) if out.isdigit() else 0
