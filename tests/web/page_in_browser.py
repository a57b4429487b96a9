#!/usr/bin/python3
"""The web page in a real browser: Debian's chromium, headless, driven over its DevTools protocol,
against the real program run over the scripted device (tests/app/scripted_start.cpp). Loads a
library disk into PC1 from the page, lets the scripted H89 write to it, and checks what the page
shows and what lands in the file; keeps a phone-sized and a laptop-sized screenshot.

    page_in_browser.py SCRIPTED_PROGRAM SCREENSHOT_FOLDER
"""
import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

WAIT_S = 30


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def wait(what, check, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)


class Browser:
    """chromium with a fresh profile, and one DevTools connection to its page."""

    def __init__(self, folder):
        profile = os.path.join(folder, "profile")
        arguments = ["chromium", "--headless=new", "--disable-gpu", "--user-data-dir=" + profile,
                     "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                     "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-default-apps", "--metrics-recording-only",
                     "--hide-scrollbars", "about:blank"]
        # Its sandbox refuses to start as root.
        if os.geteuid() == 0:
            arguments.insert(1, "--no-sandbox")
        self.process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        active = os.path.join(profile, "DevToolsActivePort")
        wait("chromium's DevTools port", lambda: os.path.exists(active) and
             open(active).read().strip())
        port = open(active).read().split()[0]
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port))
        page = [target for target in targets if target["type"] == "page"][0]
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"],
                                                  suppress_origin=True, timeout=WAIT_S)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.socket.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    fail("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def run(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                           returnByValue=True)
        if "exceptionDetails" in result:
            fail("the page's script failed: %s in %s" % (result["exceptionDetails"], expression))
        return result["result"].get("value")

    def wait_for(self, what, expression):
        # The page may not be there yet.
        guarded = "(() => { try { return %s; } catch (error) { return false; } })()" % expression
        return wait(what, lambda: self.run(guarded))

    def screenshot(self, path, width, height, mobile):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=2 if mobile else 1, mobile=mobile)
        # Laid out again at the new size before the picture is taken.
        self.run("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))")
        picture = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=False)
        with open(path, "wb") as out:
            out.write(base64.b64decode(picture["data"]))

    def close(self):
        self.socket.close()
        self.process.terminate()
        try:
            self.process.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()


def sector_from(fill):
    return bytes((fill + i) & 0xFF for i in range(256))


def main():
    scripted, screenshots = sys.argv[1], sys.argv[2]
    os.makedirs(screenshots, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="page-")
    run, library = os.path.join(folder, "run"), os.path.join(folder, "library")
    os.makedirs(run, mode=0o700)
    os.makedirs(library)
    blank = bytes(102400)
    work = os.path.join(library, "work.h8d")
    with open(work, "wb") as out:
        out.write(blank)
    system = bytearray(102400)
    system[2321:2321 + 12] = b"HDOS 2.0 SYS"
    system[2304], system[2316], system[2317] = 7, 0x90, 0x01
    with open(os.path.join(library, "system.h8d"), "wb") as out:
        out.write(system)

    report = os.path.join(folder, "report.txt")
    environment = dict(os.environ, XDG_RUNTIME_DIR=run, XDG_STATE_HOME=os.path.join(folder, "state"),
                       QT_QPA_PLATFORM="offscreen", QT_MESSAGE_PATTERN="%{message}",
                       DORVANE_TEST_REPORT=report, DORVANE_TEST_DEVICES="H89LINK",
                       DORVANE_TEST_STAY="1",
                       # Reads PC0 now and then, so its light has something to show; waits
                       # ("s") for the test before each write of PC1.
                       DORVANE_TEST_H89="r 0 9 256; s; w 1 3 16; s; w 1 4 32; s")
    def start(port):
        started = subprocess.Popen([scripted, "--headless", "--device", "auto",
                                    "--pc0", os.path.join(library, "system.h8d"),
                                    "--http", "127.0.0.1:" + port, "--images", library],
                                   env=environment, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        line = started.stderr.readline()
        while "Web page listening on" not in line:
            line = started.stderr.readline()
            if not line:
                fail("the program ended before it served its page")
        return started, re.search(r"http://127\.0\.0\.1:(\d+)/", line).group(1)

    def stop(running):
        running.terminate()
        try:
            running.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            running.kill()

    program, port = start("0")
    browser = None
    try:

        def h89_step():
            wait("the H89's report", lambda: os.path.exists(report))
            os.remove(report)

        def h89_go():
            open(report + ".go", "w").close()

        h89_step()
        browser = Browser(folder)
        browser.call("Page.navigate", url="http://127.0.0.1:%s/" % port)
        browser.wait_for("the page connected",
                         "document.getElementById('connection').textContent === 'Connected to Dorvane.'"
                         " && document.querySelectorAll('#disks .disk').length === 2")

        # Loaded from the page's library into PC1.
        browser.run("""(() => { const card = document.getElementById('drive1');
            card.querySelector('.pick').value = 'work.h8d';
            card.querySelector('.load').click(); })()""")
        browser.wait_for("PC1's card showing work.h8d",
                         "document.querySelector('#drive1 .file').textContent === %s" % json.dumps(work))
        browser.run("""(() => { window.blinks = 0; const light = document.getElementById('light1');
            new MutationObserver(() => { if (light.classList.contains('on')) ++window.blinks; })
                .observe(light, { attributes: true }); })()""")

        # The H89 writes PC1: the card counts the write and its light blinks.
        h89_go()
        h89_step()
        browser.wait_for("1 unsaved on PC1's card",
                         "document.querySelector('#drive1 .unsaved').textContent === '1 unsaved'")
        browser.wait_for("PC1's light to blink", "window.blinks > 0")
        browser.screenshot(os.path.join(screenshots, "page-phone.png"), 360, 800, True)
        browser.screenshot(os.path.join(screenshots, "page-laptop.png"), 1280, 900, False)
        browser.call("Emulation.clearDeviceMetricsOverride")

        browser.run("document.querySelector('#drive1 .save').click()")
        browser.wait_for("0 unsaved after Save",
                         "document.querySelector('#drive1 .unsaved').textContent === '0 unsaved'")
        saved = blank[:3 * 256] + sector_from(16) + blank[4 * 256:]
        with open(work, "rb") as file:
            if file.read() != saved:
                fail("the saved file is not the disk with the H89's write")

        # Another write, thrown away by Unload's Discard.
        h89_go()
        h89_step()
        browser.wait_for("1 unsaved again",
                         "document.querySelector('#drive1 .unsaved').textContent === '1 unsaved'")
        browser.run("document.querySelector('#drive1 .unload').click()")
        browser.wait_for("the unload's question",
                         "!document.getElementById('question').hidden && "
                         "document.getElementById('question-text').textContent === "
                         "'Save any changes before unloading PC1?'")
        browser.run("""[...document.querySelectorAll('#question-buttons button')]
            .find((button) => button.textContent === 'Discard').click()""")
        browser.wait_for("PC1 empty", "document.querySelector('#drive1 .label').textContent === 'Empty'")
        with open(work, "rb") as file:
            if file.read() != saved:
                fail("the discarded write reached the file")

        # A refusal, shown with the window's text.
        browser.run("""(() => { document.getElementById('blank-name').value = 'work.h8d';
            document.getElementById('blank-form').requestSubmit(); })()""")
        refusal = "%s exists: no blank image is made over it" % work
        browser.wait_for("the refusal shown",
                         "!document.getElementById('message').hidden && "
                         "document.getElementById('message-text').textContent === %s" % json.dumps(refusal))

        # Dorvane restarts: the page says it waits, and reconnects by itself.
        stop(program)
        browser.wait_for("the page waiting for Dorvane",
                         "document.getElementById('connection').textContent === "
                         "'Dorvane is not answering: trying again\u2026'")
        environment["DORVANE_TEST_H89"] = "s"
        program, _ = start(port)
        browser.wait_for("the page connected again",
                         "document.getElementById('connection').textContent === 'Connected to Dorvane.'"
                         " && document.querySelector('#drive0 .label').textContent === '\u201cHDOS 2.0 SYS\u201d'")
        print("page_in_browser: every check passed; screenshots in " + screenshots)
    finally:
        if browser:
            browser.close()
        stop(program)


if __name__ == "__main__":
    main()
