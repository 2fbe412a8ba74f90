"""What every peer program a test starts by hand has in common: a context
manager around its start() and close(), the end of the process it started,
a wait for a text in its log(), and the removal of its folder (self.dir).
Subclasses provide start(), stop() and log()."""

import os
import shutil
import time


class PeerProcess:
    process = None

    def wait_log(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.1)
        return False

    def file_text(self, name):
        """The text of a file of the peer's folder; empty while there is none."""
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def end_process(self, timeout):
        """Ends the program this peer started, by its process id."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=timeout)
        self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False
