#!/usr/bin/env python3
"""A playtime's event script is planned when its configuration is read: when the playtime
begins, UDP viewers of the block receive its image list, the media of the content the script
will send (as "<first five characters of the asset>/<its id>"), each under its planned step and
second, in planned order; media of content the script never sends are not in it. A playtime
updated with a new script is planned afresh."""
import sys
import time
import unittest

from vessik_e2e import DATA, WAIT, Server, UdpViewer, block_service, console, utc_text

IMAGE_LIST = 33
# Waits for the operator's mode 2, which ends the playtime.
FIRST_SCRIPT = """
var s = new EventState();
while (s.GetMode() == 1) s.BlockUntil(999999999);
"""
# Configured for the second playtime, and replaced before it begins.
OLD_SCRIPT = """
var s = new EventState();
s.SendContent(12, 23);
s.BlockUntil(999999999);
s.SendContent(12, 20);
"""
# Planned: text 20 at step 0, second 0; text 21 at step 0, second 3; text 22 at step 1.
SECOND_SCRIPT = """
var s = new EventState();
s.SendContent(12, 20);
s.BlockUntil(3000);
s.SendContent(12, 21);
s.BlockUntil(999999999);
s.SendContent(12, 22);
"""


def text_with_media(cid, *assets):
    media = "".join(f'<medium asset="{asset}" url="http://media.example/{cid}/{n}"/>'
                    for n, asset in enumerate(assets))
    return f'<textblock cid="{cid}" text="text {cid}"><media>{media}</media></textblock>'


def block_document(start):
    return f"""<block block-id="42" block-name="Planned" start-time="{utc_text(start)}">
  <loginresponse>welcome</loginresponse>
  <playtimes>
    <playtime playtime-id="345" event-id="12" playtime-name="First" default-mode="1">
      <event-script><![CDATA[{FIRST_SCRIPT}]]></event-script>
    </playtime>
    <playtime playtime-id="346" event-id="12" playtime-name="Second" default-mode="1">
      <event-script><![CDATA[{OLD_SCRIPT}]]></event-script>
      <content>{text_with_media(20, "IMAGE 101", "IMAGE 102")}{text_with_media(21, "IMAGE 103")}
      {text_with_media(22, "MOVIE 104")}{text_with_media(23, "IMAGE 999")}</content>
    </playtime>
  </playtimes>
</block>
""".encode()


def decode_image_list(payload):
    """The (first, second, name) entries of an image list's binary form."""
    kind, count = int.from_bytes(payload[0:2], "big"), int.from_bytes(payload[2:4], "big")
    assert kind == IMAGE_LIST, payload
    entries, at = [], 4
    for _ in range(count):
        first = int.from_bytes(payload[at:at + 2], "big", signed=True)
        second = int.from_bytes(payload[at + 2:at + 4], "big", signed=True)
        end = payload.index(b"\0", at + 4)
        entries.append((first, second, payload[at + 4:end].decode("latin-1")))
        at = end + 1
    assert len(payload) == at + 4, payload  # the two stamps
    return entries


class PlaylistTest(unittest.TestCase):
    def setUp(self):
        self.start = time.time() + 7.0
        self.service = block_service(block_document(self.start))
        self.addCleanup(self.service.close)
        host = Server(self, 1, self.service.port)
        self.comm_port, self.http_port = host.ports["comm"], host.process.port

    def test_viewers_receive_the_image_list_of_a_playtime_as_it_begins(self):
        viewer = UdpViewer(self.comm_port)
        self.addCleanup(viewer.close)
        self.assertIsNotNone(viewer.login(42, "ann", time.monotonic() + 7.0 + WAIT),
                             "the block never started")
        # The update has no reply: the console answers that after its wait.
        console(self.http_port, "/42/do.tdi", "<playtime playtime-id='346'><event-script>"
                f"<![CDATA[{SECOND_SCRIPT}]]></event-script></playtime>")
        status, _, reply = console(self.http_port, "/42/do.tdi", "<change-mode mode='2'/>")
        self.assertEqual(status, 200, reply)
        self.assertIn('success="true"', reply)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            packet = viewer.next_packet(deadline - time.monotonic())
            if packet.kind != DATA:
                continue
            viewer.ack(packet.value)
            if int.from_bytes(packet.payload[0:2], "big") == IMAGE_LIST:
                break
        else:
            self.fail("no image list arrived")
        self.assertEqual(decode_image_list(packet.payload), [
            (0, 0, "IMAGE/101"), (0, 0, "IMAGE/102"), (0, 3, "IMAGE/103"), (1, 0, "MOVIE/104")])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
