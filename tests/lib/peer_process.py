"""What every peer program a test starts by hand has in common: a context
manager around its start() and close(), and a wait for a text in its log().
Subclasses provide those three."""

import time


class PeerProcess:
    def wait_log(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.1)
        return False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False
