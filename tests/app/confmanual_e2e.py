"""The settings manual pelmar.conf(5) as built: it renders without a warning,
has a whatis entry, and names exactly the keys the readers take: every key
it lists, at its documented default, is read by `pelmar check` without a
problem, and every key the default files hold is listed."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ["PELMAR_BIN"]
BUILD = os.environ["PELMAR_BUILD"]
PAGE = os.path.join(BUILD, "pelmar.conf.5")

# A value of each type for a key documented without a default.
SAMPLES = {"text": "x", "file": '"/etc/x.pem"', "folder": '"/var/tmp/x"', "host list": "127.0.0.1",
           "flag, 0 or 1": "1"}
# Lists whose values have a form of their own.
LIST_SAMPLES = {"Milters": "inet:127.0.0.1:11332"}


def sections():
    """section name ("MAIL.CONF", "DNS.CONF") -> [(key, type, default or None)]."""
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    result = {}
    current = None
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(".SH "):
            current = line[4:]
            result.setdefault(current, [])
            continue
        entry = re.fullmatch(r"\\fB(\w+)\\fR=\\fI(.*)\\fR", line)
        if entry and lines[i - 1] == ".TP":
            default = None
            for after in lines[i + 1:]:
                found = re.search(r"Default: \\fB(.*)\\fR\.", after)
                if found:
                    default = found.group(1).replace("\\-", "-").replace("\\e", "\\")
                    break
                if after.startswith("Default:") or after == ".TP":
                    break
            result[current].append((entry.group(1), entry.group(2).replace("\\-", "-"), default))
    return result


class ConfManualTest(unittest.TestCase):
    def test_renders_without_warnings_and_has_a_whatis_entry(self):
        rendered = subprocess.run(["groff", "-ww", "-z", "-man", PAGE], capture_output=True, timeout=30)
        self.assertEqual(rendered.returncode, 0)
        self.assertEqual(rendered.stderr, b"")
        with open(PAGE, "rb") as f:
            f.read().decode("utf-8")
        if shutil.which("lexgrog"):
            whatis = subprocess.run(["lexgrog", PAGE], capture_output=True, timeout=30)
            self.assertIn(b"pelmar.conf - settings files", whatis.stdout)

    def test_lists_exactly_the_keys_the_readers_take(self):
        docs = sections()
        for section, name in (("MAIL.CONF", "mail.conf"), ("DNS.CONF", "dns.conf")):
            keys = docs[section]
            self.assertGreater(len(keys), 10, section)
            with tempfile.TemporaryDirectory() as data:
                lines = []
                for key, kind, default in keys:
                    value = default
                    if value is None:
                        value = (LIST_SAMPLES.get(key, "127.0.0.1") if kind.startswith("list")
                                 else SAMPLES[kind])
                    lines.append(f"{key}={value}\r\n")
                with open(os.path.join(data, name), "w", newline="") as f:
                    f.write("".join(lines))
                result = subprocess.run([BIN, "--data-dir", data, "check"], capture_output=True,
                                        timeout=30)
                out = result.stdout.decode()
                self.assertNotIn(name + ":", out.replace(": warning:", ""), out)
                self.assertEqual(result.returncode, 0, out)
                # A key the page does not list is refused.
                with open(os.path.join(data, name), "a", newline="") as f:
                    f.write("Frobnicate=1\r\n")
                refused = subprocess.run([BIN, "--data-dir", data, "check"], capture_output=True,
                                         timeout=30)
                self.assertIn(f"{name}:{len(keys) + 1}: Frobnicate=1: no such key",
                              refused.stdout.decode())
            # The default files the package installs hold only listed keys.
            with open(os.path.join(BUILD, "default", name), encoding="cp932") as f:
                written = [line.split("=", 1)[0] for line in f.read().splitlines()]
            self.assertTrue(set(written) <= {key for key, _, _ in keys}, written)


if __name__ == "__main__":
    unittest.main()
