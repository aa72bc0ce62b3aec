#!/usr/bin/env python3
"""Viewers of a running block answer a question whose answer names a mail template: the mail
reaches the SMTP server that vessikd was given, with the template's From (a quoted display name
with a comma), Reply-To, Subject and bodies, addressed to the viewer's e-mail; an address that
tries to add a header or a recipient sends nothing."""
import sys
import time
import unittest

from smtp_sink import SmtpSink
from vessik_e2e import WAIT, Server, block_service, log_in_when_running, next_matching, utc_text

SCRIPT = """
var s = new EventState();
s.BlockUntil(2000);
s.SendContent(9, 3);
while (s.GetMode() != 9) s.BlockUntil(600000);
"""


def block_document(start):
    return f"""<block block-id="42" block-name="Mail Quiz" start-time="{utc_text(start)}">
  <playtimes>
    <playtime playtime-id="345" event-id="12" playtime-name="Only" default-mode="1">
      <event-script><![CDATA[{SCRIPT}]]></event-script>
      <content>
        <question cid="3" text="Q"><question-choices><answer number="1" text="A"/>
        <answer number="2" text="B" email="77"/></question-choices></question>
      </content>
      <email>
        <template mid="77" from="&quot;Quiz, Night&quot; &lt;quiz@example.com&gt;"
          replyto="answers@example.com" subject="Your answer">
          <text-body>Thanks for answering B.</text-body>
          <html-body><![CDATA[<p>Thanks for answering <b>B</b>.</p>]]></html-body>
        </template>
      </email>
    </playtime>
  </playtimes>
</block>
""".encode()


ANSWER_B = "<message type='104'><props id='3' answer='2' points='10' time='100'/></message>"


class MailTest(unittest.TestCase):
    def setUp(self):
        self.sink = SmtpSink()
        self.addCleanup(self.sink.close)
        self.start = time.time() + 7.0
        self.service = block_service(block_document(self.start))
        self.addCleanup(self.service.close)
        host = Server(self, 1, self.service.port,
                      vessikd_args=("--smtp-relay", f"127.0.0.1:{self.sink.port}"))
        self.comm_port = host.ports["comm"]

    def viewer(self, name, email):
        viewer, _ = log_in_when_running(self.comm_port, 42, name, self.start + WAIT, email)
        self.assertIsNotNone(viewer, "the block never started")
        self.addCleanup(viewer.close)
        return viewer

    def test_an_answer_that_names_a_template_mails_the_viewer(self):
        eve = self.viewer("eve", "eve@example.net&#13;&#10;Bcc: victim@example.org")
        ann = self.viewer("ann", "ann@example.net")
        for viewer in (eve, ann):
            next_matching(viewer, 'itemID="3"')
        # In order on the mailer's thread: eve's refused mail comes before ann's.
        eve.send(ANSWER_B)
        time.sleep(0.5)
        ann.send(ANSWER_B)
        messages = self.sink.wait_for(1, WAIT)
        self.assertIsNotNone(messages, "no mail arrived")
        time.sleep(1.0)
        self.assertEqual(len(self.sink.messages), 1)
        mail = messages[0]
        self.assertEqual(mail.rcpt_tos, ["ann@example.net"])
        self.assertEqual(mail.mail_from, "quiz@example.com")
        self.assertEqual(mail.parsed["To"], "ann@example.net")
        # A comma in the quoted display name is part of the name.
        self.assertEqual(mail.parsed["From"], '"Quiz, Night" <quiz@example.com>')
        self.assertEqual(mail.parsed["Reply-To"], "answers@example.com")
        self.assertEqual(mail.parsed["Subject"], "Your answer")
        self.assertNotIn("victim", mail.data.decode("latin-1"))
        self.assertEqual(mail.parts(), [
            ("text/plain", b"Thanks for answering B."),
            ("text/html", b"<p>Thanks for answering <b>B</b>.</p>"),
        ])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
