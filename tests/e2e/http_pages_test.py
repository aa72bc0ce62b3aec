#!/usr/bin/env python3
"""HTTP pages: a running block (started from a configuration service) serves a page file and
the pages its content-generation script made to real HTTP clients; an HTTP viewer logs in,
answers and pulls content through its forms and gets its fields and session id in the page;
missing pages and malformed names get their texts."""
import os
import shutil
import signal
import subprocess
import sys
import types
import time
import unittest
import urllib.parse
import urllib.request

from vessik_e2e import FORM_TYPE, WAIT, Server, block_service, request, utc_text

GENERATOR = """
function ProcessAllContent(collection, elements) {
  var q = collection.retrieveMessage(9, 3);
  SubmitContent('question', 'Q: ' + q.Question + ' of ' + elements.length, 'text/plain');
}
"""

# Keeps the playtime current and puts the text block into the pulled content store.
EVENT_SCRIPT = """
var s = new EventState();
s.AssignPulledContent('clip', 12, 8);
while (true) s.BlockUntil(600000);
"""

FORM = ("text/html\nid=<!--HVN.SessionID--> block=<!--HVN.Block--> show=<!--HVN.Show-->"
        " text=<!-- HVN.Text --> err=<!--HVN.ErrorCode-->")
NOT_FOUND = ("Unable to find file {}.hvn for show {} in block 42\n"
             "and no FileNotFoundError.hvn file exists.")


def block_document(start):
    return f"""<block block-id="42" block-name="E2E Pages" start-time="{utc_text(start)}">
  <loginresponse>welcome</loginresponse>
  <playtimes>
    <playtime playtime-id="345" event-id="12" playtime-name="First" default-mode="1">
      <event-script><![CDATA[{EVENT_SCRIPT}]]></event-script>
      <content-generation-script><![CDATA[{GENERATOR}]]></content-generation-script>
      <content>
        <textblock cid="8" text="first text"/>
        <question cid="3" text="Which one?"><question-choices><answer number="1" text="A"/>
        </question-choices></question>
      </content>
    </playtime>
  </playtimes>
</block>
""".encode()


class HttpPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The server asks for its list five seconds after it starts; the block starts after that.
        start = time.time() + 7.0
        cls.service = block_service(block_document(start))
        cls.addClassCleanup(cls.service.close)
        # One server for the class: its cleanups run once the class is done.
        cls.host = Server(types.SimpleNamespace(addCleanup=cls.addClassCleanup), 1,
                          cls.service.port)
        cls.port = cls.host.process.port
        pages = os.path.join(cls.host.dir, "atvef")
        cls.write(pages, "42/345/static.hvn", "text/plain\r\nline one\nline two")
        cls.write(pages, "42/345/form.hvn", FORM)
        cls.write(pages, "42/345/FileNotFoundError.hvn", "text/html\nno such page here")
        cls.write(pages, "42/345/InternalServerError.hvn", "text/html\nthe server did not answer")
        cls.write(cls.host.dir, "secret.hvn", "text/plain\nsecret")
        os.symlink(os.path.join(cls.host.dir, "secret.hvn"), os.path.join(pages, "42/345/out.hvn"))
        deadline = start + WAIT
        while time.time() < deadline:
            if cls.get("/42/345/question.hvn")[0] == 200:
                return
            time.sleep(0.2)
        raise AssertionError("the generated page never appeared")

    @staticmethod
    def write(directory, relative, text):
        path = os.path.join(directory, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", newline="") as f:
            f.write(text)

    @classmethod
    def get(cls, path, body=None):
        """(status, content type, body) through http.client; a body makes it a form POST."""
        return request(cls.port, path, body, {"Content-Type": FORM_TYPE} if body else {})

    def login(self, name):
        status, _, page = self.get(f"/42/345/form.hvn?type=5&name={name}")
        self.assertEqual(status, 200)
        session = int(page.split()[0][3:])
        self.assertNotEqual(session, 0, page)
        return session, page

    def test_a_page_file_and_a_generated_page_reach_real_clients(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/42/345/static.hvn",
                                    timeout=WAIT) as response:
            self.assertEqual(response.headers["Content-Type"], "text/plain")
            self.assertEqual(response.read(), b"line one\nline two")
        # A generated page serves every playtime of its block, in any letter case.
        self.assertEqual(self.get("/42/999/QUESTION.hvn"),
                         (200, "text/plain", "Q: Which one? of 2"))
        curl = shutil.which("curl")
        if curl:
            out = subprocess.run([curl, "-s", "-i", f"http://127.0.0.1:{self.port}/42/345/question.hvn"],
                                 capture_output=True, timeout=WAIT, check=True).stdout.decode()
            self.assertIn("content-type: text/plain\r\n", out.lower())
            self.assertTrue(out.endswith("Q: Which one? of 2"), out)

    def test_viewers_log_in_answer_and_pull_content(self):
        """Last, since it ends with the server's shut-down, which closes the event log."""
        session, page = self.login("ann")
        self.assertEqual(page, f"id={session} block=42 show=345 text=<!-- HVN.Text --> "
                               "err=<!--HVN.ErrorCode-->")
        self.assertNotEqual(self.login("bob")[0], session)
        # An answer posted as a form; the query string's fields would win over the body's.
        status, _, _ = self.get("/42/345/form.hvn?Points=25",
                                f"type=10&QuestionID=3&Response=1&Points=7&sessionid={session}")
        self.assertEqual(status, 200)
        # Pulled content: the item's fields, or the error's.
        status, _, page = self.get(f"/42/345/form.hvn?type=27&ContentName=clip&sessionid={session}")
        self.assertEqual((status, page),
                         (200, f"id={session} block=<!--HVN.Block--> show=<!--HVN.Show--> "
                               "text=first text err=<!--HVN.ErrorCode-->"))
        page = self.get(f"/42/345/form.hvn?type=27&ContentName=none&sessionid={session}")[2]
        self.assertTrue(page.endswith("err=1"), page)
        # A blocking submission with no session gets no answer.
        self.assertEqual(self.get("/42/345/form.hvn?type=27&ContentName=clip&sessionid=1"),
                         (200, "text/html", "the server did not answer"))
        # The shut-down ends the event with its HTTP sessions and closes its log, which holds
        # the answer as the event scored it.
        self.assertEqual(self.host.process.stop(signal.SIGTERM), 0)
        self.assertTrue(self.logged(' t="10" ', f' c="1" cp="25" sp="25" rp="25" ap="25"'))

    def logged(self, *parts):
        return any(all(part in line for part in parts)
                   for text in self.host.event_logs() for line in text.split("\n"))

    def test_missing_pages_and_malformed_names_get_their_texts(self):
        self.assertEqual(self.get("/42/345/nothing.hvn"), (404, "text/html", "no such page here"))
        self.assertEqual(self.get("/42/346/nothing.hvn"),
                         (404, "text/html", NOT_FOUND.format("nothing", 346)))
        for path in ("/42/345/..%2F..%2Fsecret.hvn", "/42/345/%2e%2e/%2e%2e/secret.hvn",
                     "/42/345/out.hvn", "/42/345/a%5Cb.hvn", "/42/345/%2Fetc%2Fpasswd.hvn",
                     "/42/345/" + urllib.parse.quote("a\x01b") + ".hvn"):
            self.assertEqual(self.get(path), (404, "text/html", "no such page here"), path)
        status, _, text = self.get("/42/345/a%00b.hvn")
        self.assertEqual(status, 404, text)
        self.assertNotIn("secret", text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
