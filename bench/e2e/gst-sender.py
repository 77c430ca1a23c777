#!/usr/bin/python3
"""A comparison sender built the usual GStreamer way, for the side-by-side benchmark.

One encoder (x264enc, zerolatency, ultrafast) feeds one webrtcbin per viewer through a
tee; the signaling glue speaks the room service's protocol (the same room API and WebSocket
messages as our sender). The picture is our own test pattern, drawn by
bench_pattern_frames, so that glass-to-glass is read the same way for both senders.

  gst-sender.py --server http://127.0.0.1:PORT --frames PATH/bench_pattern_frames [--x264 issue|ours]

Prints "Link da sala: URL", then "origin MS" (the pattern's frame 0, wall clock in ms).
"""
import argparse
import json
import signal
import socket
import subprocess
import sys
import urllib.request

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstSdp', '1.0')
gi.require_version('GstVideo', '1.0')
gi.require_version('GstWebRTC', '1.0')
gi.require_version('Soup', '3.0')
from gi.repository import GLib, Gst, GstSdp, GstVideo, GstWebRTC, Soup  # noqa: E402


# "issue": the usual GStreamer choice; "ours": what our sender gives libx264 (superfast,
# four sliced threads, a one-frame VBV, no periodic key frames), so that the CPU
# figures compare the same encoder work.
X264 = {
    'issue': 'speed-preset=ultrafast',
    'ours': 'speed-preset=superfast threads=4 sliced-threads=true vbv-buf-capacity={vbv} '
            'key-int-max=2147483647 option-string="scenecut=0:nal-hrd=none"',
}


def say(text):
    print(text, flush=True)


class Sender:
    def __init__(self, opts):
        self.opts = opts
        self.viewers = {}  # id -> (queue, webrtcbin, tee pad)
        self.mids = {}
        self.ws = None
        room = self.create_room()
        self.code = room['code']
        self.token = room['ownerToken']
        say(f"Link da sala: {opts.server}/#{self.code}")

        w, h, fps = opts.width, opts.height, opts.fps
        # Frames come over a packet socket, one whole frame per message, so that fdsrc
        # reads each in one go and rawvideoparse passes it on without gathering pieces;
        # through a pipe they arrived in 64 kB pieces that GStreamer copied together
        # again, a cost a real capture source does not have.
        frames, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        size = w * h * 4
        try:
            theirs.setsockopt(socket.SOL_SOCKET, getattr(socket, 'SO_SNDBUFFORCE', 32), 2 * size)
        except OSError:
            theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 2 * size)
        self.frames = subprocess.Popen([opts.frames, str(w), str(h), str(fps)], stdout=theirs.fileno(),
                                       stderr=subprocess.PIPE)
        theirs.close()
        self.frame_socket = frames
        first = self.frames.stderr.readline().decode().strip()
        say(first)  # "origin MS"
        self.pipeline = Gst.parse_launch(
            f"fdsrc name=src fd={frames.fileno()} blocksize={size} "
            f"! rawvideoparse name=parse width={w} height={h} format=bgra framerate={fps}/1 "
            "! videoconvert ! video/x-raw,format=I420 "
            f"! x264enc name=enc tune=zerolatency {X264[opts.x264].format(vbv=max(1, round(1000 / fps)))} bitrate={opts.kbps} "
            "! video/x-h264,profile=constrained-baseline "
            "! rtph264pay config-interval=-1 aggregate-mode=zero-latency "
            "! application/x-rtp,media=video,encoding-name=H264,payload=96 "
            "! tee name=t allow-not-linked=true")
        # rawvideoparse counts frames into timestamps; the helper skips frames it could not
        # write in time, so each frame is stamped with the moment it arrives instead, as a
        # live capture would be: the RTP timestamps then follow the wall clock.
        self.pipeline.get_by_name('parse').get_static_pad('src').add_probe(Gst.PadProbeType.BUFFER, self.stamp)
        self.tee = self.pipeline.get_by_name('t')
        self.encoder = self.pipeline.get_by_name('enc')
        # Frames out of the encoder, printed once a second as "encoded MS FPS" (wall
        # clock, rate over the second), as our sender logs its own rate.
        self.encoded = 0
        self.encoder.get_static_pad('src').add_probe(Gst.PadProbeType.BUFFER, self.count)
        self.counted = (GLib.get_real_time(), 0)
        GLib.timeout_add(1000, self.report)
        bus = self.pipeline.get_bus()
        bus.add_signal_watch()
        bus.connect('message::error', self.on_error)
        self.pipeline.set_state(Gst.State.PLAYING)
        self.connect()

    def count(self, _pad, _info):
        self.encoded += 1
        return Gst.PadProbeReturn.OK

    def report(self):
        now, encoded = GLib.get_real_time(), self.encoded
        then, before = self.counted
        self.counted = (now, encoded)
        if now > then:
            say(f"encoded {now / 1000:.0f} {(encoded - before) * 1e6 / (now - then):.1f}")
        return True

    def stamp(self, _pad, info):
        clock = self.pipeline.get_clock()
        if clock is not None:
            buffer = info.get_buffer()
            buffer.pts = clock.get_time() - self.pipeline.get_base_time()
            buffer.dts = buffer.pts
        return Gst.PadProbeReturn.OK

    def create_room(self):
        request = urllib.request.Request(f"{self.opts.server}/api/rooms", data=b'{}', method='POST',
                                         headers={'Content-Type': 'application/json'})
        with urllib.request.urlopen(request) as res:
            return json.loads(res.read())

    def on_error(self, _bus, message):
        err, debug = message.parse_error()
        say(f"Erro: {err.message} ({debug})")

    # ---- signaling ----
    def connect(self):
        url = self.opts.server.replace('http', 'ws', 1) + f"/ws?code={self.code}&token={self.token}"
        self.session = Soup.Session()
        message = Soup.Message.new('GET', url)
        self.session.websocket_connect_async(message, None, None, GLib.PRIORITY_DEFAULT, None, self.on_connected)

    def on_connected(self, session, result):
        self.ws = session.websocket_connect_finish(result)
        self.ws.set_max_incoming_payload_size(65536)
        self.ws.connect('message', self.on_message)
        self.send({'t': 'hello', 'v': 2, 'kind': 'exe', 'name': self.opts.name})

    def send(self, obj):
        if self.ws is not None:
            self.ws.send_text(json.dumps(obj, separators=(',', ':'), sort_keys=True))

    def on_message(self, _ws, _type, data):
        try:
            msg = json.loads(data.get_data().decode())
        except ValueError:
            return
        t = msg.get('t')
        if t == 'welcome':
            self.send({'t': 'publish'})
        elif t == 'pub' and msg.get('id'):
            say('Estado: AO VIVO')
        elif t == 'joined' and msg.get('id'):
            self.add_viewer(msg['id'])
        elif t == 'left':
            self.remove_viewer(msg.get('id'))
        elif t == 'answer' and msg.get('from') in self.viewers:
            ok, sdp = GstSdp.SDPMessage.new_from_text(msg['sdp'])
            answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
            self.viewers[msg['from']][1].emit('set-remote-description', answer, None)
        elif t == 'cand' and msg.get('from') in self.viewers and msg.get('cand'):
            self.viewers[msg['from']][1].emit('add-ice-candidate', 0, msg['cand'])

    # ---- viewers ----
    def add_viewer(self, vid):
        self.remove_viewer(vid)
        queue = Gst.ElementFactory.make('queue')
        webrtc = Gst.ElementFactory.make('webrtcbin')
        webrtc.set_property('bundle-policy', GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.pipeline.add(queue)
        self.pipeline.add(webrtc)
        queue.link(webrtc)
        caps = Gst.Caps.from_string('application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000')
        for transceiver in self.transceivers(webrtc):
            transceiver.set_property('direction', GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
            transceiver.set_property('codec-preferences', caps)
        webrtc.connect('on-negotiation-needed', self.on_negotiation_needed, vid)
        webrtc.connect('on-ice-candidate', self.on_ice_candidate, vid)
        webrtc.connect('notify::ice-connection-state', self.on_ice_state, vid)
        teepad = self.tee.request_pad_simple('src_%u')
        self.viewers[vid] = (queue, webrtc, teepad)
        queue.sync_state_with_parent()
        webrtc.sync_state_with_parent()
        teepad.link(queue.get_static_pad('sink'))

    @staticmethod
    def transceivers(webrtc):
        out = []
        for i in range(8):
            t = webrtc.emit('get-transceiver', i)
            if t is None:
                break
            out.append(t)
        return out

    def remove_viewer(self, vid):
        entry = self.viewers.pop(vid, None)
        if not entry:
            return
        queue, webrtc, teepad = entry
        teepad.unlink(queue.get_static_pad('sink'))
        self.tee.release_request_pad(teepad)
        for element in (queue, webrtc):
            element.set_state(Gst.State.NULL)
            self.pipeline.remove(element)

    def on_negotiation_needed(self, webrtc, vid):
        promise = Gst.Promise.new_with_change_func(self.on_offer_created, webrtc, vid)
        webrtc.emit('create-offer', None, promise)

    def on_offer_created(self, promise, webrtc, vid):
        reply = promise.get_reply()
        offer = reply.get_value('offer') if reply is not None and reply.has_field('offer') else None
        if offer is None:
            return
        webrtc.emit('set-local-description', offer, None)
        text = offer.sdp.as_text()
        self.mids[vid] = next((line[6:].strip() for line in text.splitlines() if line.startswith('a=mid:')), '0')
        GLib.idle_add(self.send, {'t': 'offer', 'to': vid, 'sdp': text})

    def on_ice_candidate(self, _webrtc, _mline, candidate, vid):
        GLib.idle_add(self.send, {'t': 'cand', 'to': vid, 'cand': candidate, 'mid': self.mids.get(vid, '0')})

    def on_ice_state(self, webrtc, _pspec, vid):
        state = webrtc.get_property('ice-connection-state')
        if state == GstWebRTC.WebRTCICEConnectionState.CONNECTED:
            # A key frame for the newcomer, as our sender asks for one.
            event = GstVideo.video_event_new_upstream_force_key_unit(Gst.CLOCK_TIME_NONE, True, 0)
            self.encoder.get_static_pad('src').send_event(event)

    def stop(self):
        self.pipeline.set_state(Gst.State.NULL)
        self.frames.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--frames', required=True, help='path of bench_pattern_frames')
    parser.add_argument('--name', default='GStreamer')
    parser.add_argument('--width', type=int, default=1280)
    parser.add_argument('--height', type=int, default=720)
    parser.add_argument('--fps', type=int, default=60)
    parser.add_argument('--kbps', type=int, default=4000)
    parser.add_argument('--x264', choices=sorted(X264), default='issue')
    opts = parser.parse_args()
    Gst.init(None)
    loop = GLib.MainLoop()
    sender = Sender(opts)
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    try:
        loop.run()
    finally:
        sender.stop()
    return 0


if __name__ == '__main__':
    sys.exit(main())
