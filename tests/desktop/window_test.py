#!/usr/bin/env python3
"""The desktop window, driven through WebKitWebDriver inside a running X server (xvfb-run).

Each session starts the real executable (QUILLMERE_BIN, default build-asan/quillmere) with a
temporary data directory, configuration home and download folder, on a free SMTP port. The window
allows automation only because QUILLMERE_AUTOMATION=1 is set for it here, and records the URIs it
would hand to the default handler in a file instead of starting a browser.
"""

import base64
import hashlib
import json
import re
import os
import shutil
import smtplib
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from email.message import EmailMessage

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.realpath(os.path.join(ROOT, os.environ.get("QUILLMERE_BIN", "build-asan/quillmere")))
SCREENSHOT = os.environ.get("QUILLMERE_SCREENSHOT", "/tmp/quillmere-window.png")
APP_ID = "dev.quillmere.Quillmere"
# A link the window hands to the opener, used to show that an earlier one was not.
SENTINEL = "https://example.com/sentinel"
CLICK_SENTINEL = """
    const link = document.createElement("a");
    link.target = "_blank";
    link.href = arguments[0];
    link.textContent = "sentinel";
    document.body.appendChild(link);
    link.click();
    link.remove();
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class WebDriverError(Exception):
    pass


class Home:
    """Temporary data directory, XDG configuration (with its download folder) and opener log."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="quillmere-desktop-")
        self.data = os.path.join(self.root, "data")
        self.config = os.path.join(self.root, "config")
        self.downloads = os.path.join(self.root, "Downloads")
        self.opened_log = os.path.join(self.root, "opened.log")
        self.notified_log = os.path.join(self.root, "notified.log")
        self.driver_log = os.path.join(self.root, "driver.log")
        os.makedirs(self.config)
        with open(os.path.join(self.config, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{self.downloads}"\n')

    @property
    def autostart_entry(self):
        return os.path.join(self.config, "autostart", APP_ID + ".desktop")

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def log(self):
        with open(self.driver_log, errors="replace") as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Session:
    """One WebKitWebDriver with one session: one running program and its window."""

    def __init__(self, home, smtp_port, automation="1"):
        self.home = home
        self.smtp_port = smtp_port
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        env = dict(
            os.environ,
            QUILLMERE_AUTOMATION=automation,
            QUILLMERE_OPENED_LOG=home.opened_log,
            QUILLMERE_NOTIFIED_LOG=home.notified_log,
            QUILLMERE_LOG="info",
            XDG_CONFIG_HOME=home.config,
            XDG_CACHE_HOME=os.path.join(home.root, "cache"),
            WEBKIT_DISABLE_COMPOSITING_MODE="1",
        )
        self.log_file = open(home.driver_log, "a")
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}"], env=env, stdout=self.log_file,
            stderr=subprocess.STDOUT)
        wait_for(self._ready, what="WebKitWebDriver")
        capabilities = {
            "capabilities": {
                "alwaysMatch": {
                    "browserName": "quillmere",
                    "webkitgtk:browserOptions": {
                        "binary": BIN,
                        "args": ["--data-dir", home.data, "--smtp", f"127.0.0.1:{smtp_port}"],
                    },
                }
            }
        }
        try:
            self.id = self._request("POST", "/session", capabilities)["sessionId"]
        except BaseException:
            self._stop_driver()
            raise
        wait_for(lambda: self.script(
            "return document.readyState === 'complete' && !!window.__quillmereNative"),
            what="the page")

    def _ready(self):
        try:
            urllib.request.urlopen(self.base + "/status", timeout=1).read()
            return True
        except OSError:
            return False

    def _request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=90) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            value = json.loads(error.read())["value"]
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None

    def script(self, source, *args):
        return self._request("POST", f"/session/{self.id}/execute/sync",
                             {"script": source, "args": list(args)})

    def invoke(self, command, args):
        """Calls a command through the page's native channel: {"ok": result} or {"error": text}."""
        return self._request("POST", f"/session/{self.id}/execute/async", {
            "script": """
                const [command, args, done] = arguments;
                window.__quillmereNative.invoke(command, args).then(
                    (result) => done({ ok: result }), (error) => done({ error }));
            """,
            "args": [command, args],
        })

    def click(self, selector):
        """A click through WebDriver's input simulation: the page sees a user gesture."""
        element = self._request("POST", f"/session/{self.id}/element",
                                {"using": "css selector", "value": selector})
        element_id = next(iter(element.values()))
        self._request("POST", f"/session/{self.id}/element/{element_id}/click", {})

    def url(self):
        return self._request("GET", f"/session/{self.id}/url")

    def screenshot(self, path):
        # Two animation frames first: a screenshot taken right after a reply can still be blank.
        self._request("POST", f"/session/{self.id}/execute/async", {
            "script": "const done = arguments[0];"
                      "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));",
            "args": [],
        })
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._request("GET", f"/session/{self.id}/screenshot")))

    def close(self):
        try:
            self._request("DELETE", f"/session/{self.id}")
        except (WebDriverError, OSError):
            pass  # the window is closed either way
        self._stop_driver()

    def _stop_driver(self):
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()
        self.log_file.close()


def x_window_geometry(title):
    """Width, height and size hints of the top-level X window with this title."""
    info = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True, check=True)
    fields = {}
    for line in info.stdout.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    hints = subprocess.run(["xprop", "-name", title, "WM_NORMAL_HINTS"], capture_output=True,
                           text=True, check=True).stdout
    return int(fields["Width"]), int(fields["Height"]), hints


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.smtp_port = free_port()
        # The API on loopback, asked for through its setting before the first start.
        cls.api_port = free_port()
        os.makedirs(cls.home.data)
        with sqlite3.connect(os.path.join(cls.home.data, "quillmere.db")) as db:
            db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
            db.execute("INSERT INTO settings VALUES ('api_port', ?)", (str(cls.api_port),))
        cls.session = Session(cls.home, cls.smtp_port)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.home.remove()

    def setUp(self):
        open(self.home.opened_log, "w").close()

    def assert_page_stays(self):
        self.assertEqual(self.session.url(), "quillmere://app/index.html")
        self.assertEqual(self.session.invoke("get_setting", {"key": "smtp_host"}),
                         {"ok": "127.0.0.1"})

    def test_window_has_its_title_and_size(self):
        width, height, hints = x_window_geometry("Quillmere")
        self.assertEqual((width, height), (1200, 800))
        self.assertIn("minimum size: 900 by 600", hints)

    def test_page_comes_from_the_app_scheme_with_its_security_policy(self):
        self.assertEqual(self.session.url(), "quillmere://app/index.html")
        headers = self.session._request("POST", f"/session/{self.session.id}/execute/async", {
            "script": """
                const done = arguments[0];
                const script = document.querySelector("script[src]");
                Promise.all([location.href, script.src].map((url) => fetch(url).then((r) => ({
                    status: r.status,
                    type: r.headers.get("content-type"),
                    csp: r.headers.get("content-security-policy"),
                })))).then(done, (error) => done(String(error)));
            """,
            "args": [],
        })
        document, script = headers
        self.assertEqual(document["status"], 200)
        self.assertEqual(document["type"], "text/html; charset=utf-8")
        self.assertTrue(document["csp"].startswith("default-src 'self'"), document["csp"])
        self.assertEqual(script["type"], "text/javascript; charset=utf-8")
        self.assertEqual(script["csp"], document["csp"])
        # The policy is in force: an inline script without its hash does not run.
        ran = self.session.script("""
            const inline = document.createElement("script");
            inline.textContent = "window.__inlineRan = true";
            document.head.appendChild(inline);
            return window.__inlineRan === true;
        """)
        self.assertFalse(ran)
        missing = self.session._request("POST", f"/session/{self.session.id}/execute/async", {
            "script": """
                const done = arguments[0];
                fetch("/no-such-file.js").then((r) => done(r.status), () => done("refused"));
            """,
            "args": [],
        })
        self.assertEqual(missing, "refused")

    def test_commands_round_trip_over_the_native_channel(self):
        cases = [
            # (command, args, expected reply or the start of the rejection text)
            ("get_setting", {"key": "smtp_host"}, {"ok": "127.0.0.1"}),
            ("update_setting", {"key": "desktop_test", "value": "ünï \"quoted\""}, {"ok": None}),
            ("get_setting", {"key": "desktop_test"}, {"ok": "ünï \"quoted\""}),
            ("get_email", {"id": "no-such-id"}, {"ok": None}),
            # Asynchronous: runs on the runtime, its reply comes back to the main thread.
            ("run_link_check", {"emailId": "no-such-id"}, {"ok": None}),
            ("no_such_command", {}, {"error": 'unknown command "no_such_command"'}),
            ("get_email", {"id": 5}, {"error_contains": "id"}),
            ("get_stats", 5, {"error_contains": "not an object"}),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command, args=args):
                reply = self.session.invoke(command, args)
                if "error_contains" in expected:
                    self.assertIn("error", reply)
                    self.assertIn(expected["error_contains"], reply["error"])
                else:
                    self.assertEqual(reply, expected)

    def test_the_api_port_setting_serves_the_api_on_loopback(self):
        def stats():
            try:
                with urllib.request.urlopen(
                        f"http://127.0.0.1:{self.api_port}/api/v1/stats", timeout=5) as response:
                    return response.status, json.load(response)
            except OSError:
                return None
        status, body = wait_for(stats, what="the API on its port")
        self.assertEqual(status, 200)
        self.assertIn("total", body)

    def test_new_email_event_reaches_the_page(self):
        self.session.script("""
            window.__events = [];
            window.__quillmereNative.listen("new-email", (payload) => window.__events.push(payload));
        """)
        message = EmailMessage()
        message["From"] = "app@example.com"
        message["To"] = "dev@example.com"
        message["Subject"] = "Desktop window greeting"
        message.set_content("Hello from the desktop test.\n")
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=20) as client:
            client.send_message(message)
        events = wait_for(lambda: self.session.script("return window.__events"),
                          what="the new-email event")
        self.assertEqual(len(events), 1)
        self.assertEqual(sorted(events[0]), ["email_id", "inbox_id"])
        stored = self.session.invoke("get_email", {"id": events[0]["email_id"]})
        self.assertEqual(stored["ok"]["subject"], "Desktop window greeting")
        self.assertEqual(stored["ok"]["inbox_id"], events[0]["inbox_id"])
        # The page itself listens too: its list shows the message without a reload.
        wait_for(lambda: "Desktop window greeting" in self.session.script(
            "return document.body.innerText"), what="the message in the page's list")
        self.session.screenshot(SCREENSHOT)

    def test_new_mail_is_told_once_per_burst_while_the_window_is_not_in_front(self):
        def send(subject):
            message = EmailMessage()
            message["From"] = "app@example.com"
            message["To"] = "dev@example.com"
            message["Subject"] = subject
            message.set_content("x\n")
            with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=20) as client:
                client.send_message(message)

        def told():
            try:
                with open(self.home.notified_log) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []

        self.assertEqual(self.session.invoke("update_setting",
                                             {"key": "notifications_enabled", "value": "true"}),
                         {"ok": None})
        # A window in front tells nothing: this message is not counted below.
        self.assertTrue(self.session.script("return document.hasFocus()"))
        send("Seen as it came")
        wait_for(lambda: "Seen as it came" in self.session.script(
            "return document.body.innerText"), what="the message in the list")

        # Focus goes elsewhere (the root window; Xvfb runs no window manager). Focusing the window
        # again afterwards is left out: WebKitGTK's UI process has been seen to crash in
        # JavaScriptCore's teardown when focus comes back under Xvfb, whatever the page does.
        info = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, check=True)
        root = re.search(r"Window id: (0x[0-9a-f]+)", info.stdout).group(1)
        subprocess.run(["xdotool", "windowfocus", "--sync", root], check=True)
        wait_for(lambda: not self.session.script("return document.hasFocus()"),
                 what="the window out of focus")

        # Three messages are one notification, not three. Sent together, so that no pause of a
        # busy machine between them can end the burst early.
        senders = [threading.Thread(target=send, args=(f"Burst {i}",)) for i in range(3)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        wait_for(told, what="a notification")
        self.assertEqual(told(), ["3 new messages"])

        # Switched off, a burst is not told; the next one counts everything still unseen.
        self.session.invoke("update_setting", {"key": "notifications_enabled", "value": "false"})
        send("While off")
        time.sleep(2)  # that burst ends (1.5 s without mail) before the switch goes back on
        self.session.invoke("update_setting", {"key": "notifications_enabled", "value": "true"})
        send("Back on")
        wait_for(lambda: len(told()) == 2, what="a second notification")
        self.assertEqual(told(), ["3 new messages", "5 new messages"])

    def test_links_leave_through_the_opener_and_the_page_stays(self):
        cases = [
            # (link markup, where the click lands, what the opener receives)
            ('<a target="_blank" href="https://example.com/docs">docs</a>', "a",
             ["https://example.com/docs"]),
            ('<a target="_blank" href="http://example.com/x"><span><b>nested</b></span></a>',
             "b", ["http://example.com/x"]),
            ('<a target="_blank" href="mailto:dev@example.com">mail</a>', "a",
             ["mailto:dev@example.com"]),
            # Only the harmless fields reach the mail program.
            ('<a target="_blank" href="mailto:dev@example.com?Subject=Hi&amp;attach=/etc/passwd'
             '&amp;%61ttach=/x#y">mail</a>', "a", ["mailto:dev@example.com?subject=Hi"]),
            ('<a href="mailto:dev@example.com?body=b&amp;attach=/etc/passwd">same window</a>', "a",
             ["mailto:dev@example.com?body=b"]),
            ('<a target="_blank" href="tel:+15551234">call</a>', "a", ["tel:+15551234"]),
            # Not intercepted by the link script; the navigation itself is sent out instead.
            ('<a href="https://example.com/same-window">same</a>', "a",
             ["https://example.com/same-window"]),
            ('<a target="_blank" href="file:///etc/passwd">file</a>', "a", []),
            ('<a target="_blank" href="data:text/html,hi">data</a>', "a", []),
            # A mail's HTML lives in a shadow root; its clicks reach the page from its host.
            ('<a target="_blank" href="https://example.com/in-mail"><i>mail</i></a>', "i",
             ["https://example.com/in-mail"], True),
        ]
        for markup, target, expected, *shadow in cases:
            with self.subTest(markup=markup):
                open(self.home.opened_log, "w").close()
                self.session.script("""
                    const [markup, target, shadow] = arguments;
                    const holder = document.createElement("div");
                    holder.id = "link-holder";
                    const root = shadow ? holder.attachShadow({ mode: "open" }) : holder;
                    root.innerHTML = markup;
                    document.body.appendChild(holder);
                    root.querySelector(target).click();
                    holder.remove();
                """, markup, target, bool(shadow))
                if not expected:
                    # A link the opener does take, clicked after: once it is there, a wrong
                    # hand-off of the click before would have come first.
                    self.session.script(CLICK_SENTINEL, SENTINEL)
                    wait_for(lambda: SENTINEL in self.home.opened(), what="the sentinel link")
                    self.assertEqual(self.home.opened(), [SENTINEL])
                else:
                    wait_for(lambda: self.home.opened(), what="the opener")
                    self.assertEqual(self.home.opened(), expected)
                self.assert_page_stays()

    def test_a_mail_shows_in_its_frame_and_its_links_leave_through_the_opener(self):
        message = EmailMessage()
        message["From"] = "app@example.com"
        message["To"] = "dev@example.com"
        message["Subject"] = "Framed mail"
        message.set_content("plain\n")
        message.add_alternative(
            '<div style="position:fixed;inset:0;z-index:2147483646">cover</div>'
            '<p style="position:relative;z-index:2147483647">'
            'Read <a href="https://example.com/from-mail"><b>this</b></a></p>',
            subtype="html")
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=20) as client:
            client.send_message(message)
        wait_for(lambda: self.session.script("""
            const row = [...document.querySelectorAll(".message-row")]
                .find((r) => r.textContent.includes("Framed mail"));
            if (row) row.click();
            return !!document.querySelector("iframe.email-html-preview");
        """), what="the preview frame")
        # The mail's fixed element covers its frame, not the window around it.
        covered = self.session.script("""
            const box = document.querySelector(".sidebar").getBoundingClientRect();
            const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
            return !!hit && !!hit.closest(".sidebar");
        """)
        self.assertTrue(covered)
        frame = self.session._request("POST", f"/session/{self.session.id}/element",
                                      {"using": "css selector", "value": "iframe.email-html-preview"})
        self.session._request("POST", f"/session/{self.session.id}/frame", {"id": frame})
        try:
            wait_for(lambda: self.session.script("return !!document.querySelector('a b')"),
                     what="the mail inside its frame")
            self.session.click("a b")
        finally:
            self.session._request("POST", f"/session/{self.session.id}/frame/parent", {})
        wait_for(lambda: self.home.opened(), what="the opener")
        self.assertEqual(self.home.opened(), ["https://example.com/from-mail"])
        self.assert_page_stays()

    def test_saving_a_50_mib_attachment_keeps_its_bytes(self):
        message = EmailMessage()
        message["From"] = "app@example.com"
        message["To"] = "dev@example.com"
        message["Subject"] = "Large attachment"
        message.set_content("See the file.\n")
        message.add_attachment(b"\x00\x01", maintype="application", subtype="octet-stream",
                               filename="large.bin")
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=20) as client:
            client.send_message(message)
        # SMTP takes 50 MiB of message at most, less once encoded: the content is put in place
        # in the store, as a larger limit would have stored it.
        data = os.urandom(50 * 1024 * 1024)
        wait_for(lambda: "Large attachment" in self.session.script(
            "return document.body.innerText"), what="the message in the list")
        with sqlite3.connect(os.path.join(self.home.data, "quillmere.db"), timeout=10) as db:
            db.execute("UPDATE attachment SET content = ?, size_bytes = ? WHERE filename = "
                       "'large.bin'", (data, len(data)))
        wait_for(lambda: self.session.script("""
            const row = [...document.querySelectorAll(".message-row")]
                .find((r) => r.textContent.includes("Large attachment"));
            if (row) row.click();
            const tab = document.querySelector('.tab[data-tab="attachments"]');
            if (tab && document.querySelector(".viewer-subject")?.textContent === "Large attachment")
                tab.click();
            return document.body.innerText.includes("50.0 MB");
        """), what="the attachment's card")
        self.session.script("""
            [...document.querySelectorAll("button")].find((b) => b.textContent === "Save").click();
        """)
        path = os.path.join(self.home.downloads, "large.bin")
        wait_for(lambda: os.path.exists(path) and os.path.getsize(path) == len(data),
                 timeout=180, what="the saved file")
        with open(path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(data).hexdigest())
        self.assert_page_stays()

    def test_the_window_never_navigates_away(self):
        served = []

        import http.server
        import threading

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                served.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(b"<script>window.webkit.messageHandlers.quillmere"
                                 b".postMessage('{}')</script>")

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.addCleanup(server.server_close)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        remote = f"http://127.0.0.1:{server.server_address[1]}/evil"
        try:
            cases = [
                (f"location.href = {json.dumps(remote)}", [remote]),
                # A script's window.open is a blocked popup: no window is even asked for.
                (f"window.open({json.dumps(remote)})", []),
                # So is a script's form submission into a new window.
                ("const f = document.createElement('form'); f.target = '_blank';"
                 f"f.method = 'get'; f.action = {json.dumps(remote)}; document.body.appendChild(f);"
                 "f.submit(); f.remove();", []),
                ("const f = document.createElement('form'); f.method = 'get';"
                 f"f.action = {json.dumps(remote)}; document.body.appendChild(f); f.submit();",
                 [remote + "?"]),
                ("location.href = 'file:///etc/passwd'", []),
                ("location.href = 'about:blank'", []),
            ]
            for navigation, expected in cases:
                with self.subTest(navigation=navigation):
                    open(self.home.opened_log, "w").close()
                    self.session.script(navigation)
                    if not expected:
                        # A navigation that is handed out, made after: once it is there, one
                        # handed out wrongly before would have come first.
                        self.session.script(f"location.href = {json.dumps(SENTINEL)}")
                        wait_for(lambda: SENTINEL in self.home.opened(), what="the sentinel")
                        self.assertEqual(self.home.opened(), [SENTINEL])
                    else:
                        wait_for(lambda: self.home.opened(), what="the opener")
                        self.assertEqual(self.home.opened(), expected)
                    self.assert_page_stays()
            # A real click (a user gesture) on a form aimed at a new window gets as far as the
            # new-window decision, which hands the address out instead of opening a window.
            open(self.home.opened_log, "w").close()
            self.session.script("""
                const form = document.createElement("form");
                form.id = "new-window-form";
                form.target = "_blank";
                form.method = "get";
                form.action = arguments[0];
                form.style = "position: fixed; top: 0; left: 0; z-index: 99999";
                form.innerHTML = "<button id='new-window-submit'>go</button>";
                document.body.appendChild(form);
            """, remote)
            self.session.click("#new-window-submit")
            wait_for(lambda: self.home.opened(), what="the opener")
            self.assertEqual(self.home.opened(), [remote + "?"])
            self.session.script("document.getElementById('new-window-form').remove()")
            self.assert_page_stays()
            self.assertEqual(served, [], "the remote page was requested")
        finally:
            server.shutdown()

    def test_downloads_get_safe_names_in_the_download_folder(self):
        offer = """
            const [name, content] = arguments;
            const url = URL.createObjectURL(new Blob([content], { type: "message/rfc822" }));
            const link = document.createElement("a");
            link.href = url;
            link.download = name;
            document.body.appendChild(link);
            link.click();
            link.remove();
        """
        self.session.script(offer, "../../.profile", "first")
        first = wait_for(lambda: os.listdir(self.home.downloads)
                         if os.path.isdir(self.home.downloads) else None, what="the download")
        self.session.script(offer, "../../.profile", "second")
        names = wait_for(lambda: sorted(os.listdir(self.home.downloads))
                         if len(os.listdir(self.home.downloads)) == 2 else None,
                         what="the second download")
        self.assertEqual(len(first), 1)
        for name in names:
            self.assertNotIn("/", name)
            self.assertFalse(name.startswith("."), name)
        contents = set()
        for name in names:
            path = os.path.join(self.home.downloads, name)
            wait_for(lambda: os.path.getsize(path) > 0, what=f"{name} to be written")
            with open(path) as f:
                contents.add(f.read())
        self.assertEqual(contents, {"first", "second"})
        self.assertFalse(os.path.exists(os.path.join(self.home.root, ".profile")))
        self.assert_page_stays()


def programs_using(data_dir):
    """Process ids of running programs whose command line names this data directory."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if os.fsencode(data_dir) in args and os.fsencode(BIN) == os.path.realpath(args[0]):
            found.append(int(entry))
    return found


class StartTest(unittest.TestCase):
    def test_webdriver_is_refused_unless_automation_is_allowed(self):
        # Only QUILLMERE_AUTOMATION=1 lets a driver in; anything else leaves the window to its
        # user. The driver starts the program either way.
        for value in ["", "0", "yes"]:
            with self.subTest(QUILLMERE_AUTOMATION=value):
                home = Home()
                try:
                    with self.assertRaises(WebDriverError):
                        Session(home, free_port(), automation=value).close()
                finally:
                    for pid in programs_using(home.data):
                        os.kill(pid, 15)
                    wait_for(lambda: not programs_using(home.data), what="the refused program's end")
                    home.remove()

    def test_first_run_enables_autostart_once(self):
        home = Home()
        try:
            session = Session(home, free_port())
            try:
                self.assertEqual(session.invoke("get_setting", {"key": "autostart_enabled"}),
                                 {"ok": "true"})
            finally:
                session.close()
            with open(home.autostart_entry) as f:
                entry = f.read()
            self.assertIn(f"\nExec={BIN}\n", entry)
            self.assertEqual(home.log().count("Autostart enabled on first run"), 1)

            # The user removed the login item: a later start leaves that alone.
            os.remove(home.autostart_entry)
            session = Session(home, free_port())
            try:
                self.assertEqual(session.invoke("get_setting", {"key": "autostart_enabled"}),
                                 {"ok": "true"})
            finally:
                session.close()
            self.assertFalse(os.path.exists(home.autostart_entry))
            self.assertEqual(home.log().count("Autostart enabled on first run"), 1)
        finally:
            home.remove()

    def test_unusable_data_directory_is_fatal(self):
        home = Home()
        try:
            blocker = os.path.join(home.root, "a-file")
            with open(blocker, "w") as f:
                f.write("not a directory")
            env = dict(os.environ, XDG_CONFIG_HOME=home.config, WEBKIT_DISABLE_COMPOSITING_MODE="1")
            result = subprocess.run(
                [BIN, "--data-dir", os.path.join(blocker, "data"), "--smtp", "127.0.0.1:0"],
                env=env, capture_output=True, text=True, timeout=60)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("Failed to create app data dir: ", result.stderr)
            self.assertFalse(os.path.exists(home.autostart_entry))
        finally:
            home.remove()


if __name__ == "__main__":
    if not os.environ.get("DISPLAY"):
        raise SystemExit("window_test.py needs an X display: run it under xvfb-run")
    unittest.main(verbosity=2)
