#!/usr/bin/python3
"""Loads a gRPC service on this host the way a careless or hostile local
client would, and says what came back.

Usage: hostile_client.py MODE PORT COUNT [HOLD_SECONDS [CONNECTIONS]]
MODE one of:
  idle        COUNT TCP connections that never send a byte, held, then closed
  unfinished  one HTTP/2 connection with COUNT calls whose request never ends
              (headers sent, body never finished), held, then closed
  burst       one HTTP/2 connection with COUNT complete calls sent at once;
              waits (at most HOLD_SECONDS) until each has an answer
  noread      as burst, but never reads a byte of the answers; held, closed
  hangup      COUNT connections, each sends one complete call; all closed
              HOLD_SECONDS later, without waiting for the answers
  frames      one connection with COUNT calls, kpdPan and kpdFocus with a
              different argument each, every header block cut into HEADERS
              and CONTINUATION; the bytes written in pieces with pauses: one
              byte at a time, frame by frame, or each frame cut in two
              (CONNECTIONS picks which: 0, 1 or 2). Says each call it sent on
              a line "sent METHOD ARGUMENT" before the counts.
The HTTP/2 modes open CONNECTIONS such connections at once (default 1).

The HTTP/2 modes write frames with hyperframe and hpack, so they can ignore
the limits the service announces. They acknowledge its settings, as every
HTTP/2 client must; with "-noack" after the mode (burst-noack) they never do,
and gRPC 1.51 then never applies its stream limit to them.

Prints one line of counts, key=value, when done: connected (idle, hangup),
answered (calls that ended with a grpc-status) by status, refused
(RST_STREAM), goaway.
"""
import socket
import sys
import threading
import time

from hpack import Decoder, Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame,
                              HeadersFrame, PingFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# kpdReset with dummy true, framed: not compressed, 2 bytes, 08 01.
REQUEST = b"\x00\x00\x00\x00\x02\x08\x01"


def request_headers(port, method="kpdReset"):
    return [(":method", "POST"), (":scheme", "http"),
            (":path", f"/kpdentry.KesPtzDriverEntry/{method}"),
            (":authority", f"localhost:{port}"),
            ("content-type", "application/grpc"), ("te", "trailers")]


def varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        low, value = value & 0x7F, value >> 7
        out.append(low | (0x80 if value else 0))
        if not value:
            return bytes(out)


def framed(message):
    """A gRPC message: not compressed, its length, its bytes."""
    return b"\x00" + len(message).to_bytes(4, "big") + message


def frames_call(encoder, port, stream, i):
    """The frames of call i, with what it asks for: a kpdPan direction or a
    kpdFocus step count, different from call to call."""
    if i % 2 == 0:
        direction = (0, 1, 2, 3, -1)[(i // 2) % 5]
        names = {0: "nega", 1: "stop", 2: "posi"}
        method, argument = "kpdPan", names.get(direction, str(direction))
        message = b"\x08" + varint(direction) if direction else b""
    else:
        steps = (i * 7919) * (-1 if i % 4 == 1 else 1)
        method, argument = "kpdFocus", str(steps)
        message = b"\x08" + varint((steps << 1) ^ (steps >> 63))
    block = encoder.encode(request_headers(port, method))
    half = len(block) // 2
    headers = HeadersFrame(stream, data=block[:half])
    continuation = ContinuationFrame(stream, data=block[half:])
    continuation.flags.add("END_HEADERS")
    data = DataFrame(stream, data=framed(message))
    data.flags.add("END_STREAM")
    return [headers, continuation, data], f"{method} {argument}"


class Reader(threading.Thread):
    """Reads the service's frames and counts what they say."""

    def __init__(self, sock, ack):
        super().__init__(daemon=True)
        self.sock = sock
        self.ack = ack
        self.send_lock = threading.Lock()
        self.decoder = Decoder()
        self.decoder.max_allowed_table_size = 1 << 20
        self.statuses = {}
        self.refused = 0
        self.goaway = 0
        self.closed = False
        self.lock = threading.Lock()
        self.block = b""

    def read_exactly(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def headers_done(self, frame_flags):
        headers = dict(self.decoder.decode(self.block, raw=True))
        self.block = b""
        status = headers.get(b"grpc-status")
        if status is not None and "END_STREAM" in frame_flags:
            with self.lock:
                key = status.decode()
                self.statuses[key] = self.statuses.get(key, 0) + 1

    def run(self):
        flags = set()
        try:
            while True:
                frame, length = Frame.parse_frame_header(memoryview(self.read_exactly(9)))
                frame.parse_body(memoryview(self.read_exactly(length)))
                if isinstance(frame, HeadersFrame):
                    self.block, flags = frame.data, set(frame.flags)
                    if "END_HEADERS" in flags:
                        self.headers_done(flags)
                elif isinstance(frame, ContinuationFrame):
                    self.block += frame.data
                    if "END_HEADERS" in frame.flags:
                        self.headers_done(flags)
                elif isinstance(frame, SettingsFrame):
                    if self.ack and "ACK" not in frame.flags:
                        with self.send_lock:
                            self.sock.sendall(SettingsFrame(0, flags=["ACK"]).serialize())
                elif isinstance(frame, PingFrame) and "ACK" not in frame.flags:
                    with self.send_lock:
                        self.sock.sendall(PingFrame(0, opaque_data=frame.opaque_data,
                                                    flags=["ACK"]).serialize())
                elif isinstance(frame, RstStreamFrame):
                    with self.lock:
                        self.refused += 1
                elif isinstance(frame, GoAwayFrame):
                    with self.lock:
                        self.goaway += 1
        except (ConnectionError, OSError, ValueError):
            pass
        self.closed = True

    def answered(self):
        with self.lock:
            return sum(self.statuses.values()) + self.refused

    def counts(self):
        with self.lock:
            counts = [f"answered={sum(self.statuses.values())}"]
            counts += [f"status{k}={v}" for k, v in sorted(self.statuses.items())]
            counts += [f"refused={self.refused}", f"goaway={self.goaway}"]
        return " ".join(counts)


def pieces(data, frame_sizes, how):
    """data cut for writing: one byte at a time (0), frame by frame (1), or
    each frame cut in two inside its payload (2)."""
    if how == 0:
        return [data[i:i + 1] for i in range(len(data))]
    cuts, pos = [], 0
    for size in frame_sizes:
        if how == 2:
            cuts.append(pos + 9 + (size - 9) // 2)
        pos += size
        cuts.append(pos)
    return [data[a:b] for a, b in zip([0] + cuts, cuts) if b > a]


def frames(port, count, hold, how):
    """Calls written in pieces, with a pause after each; says what it sent."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = Reader(sock, True)
    encoder = Encoder()
    # What must reach the service unbroken by the reader's own frames: the
    # preface with the first settings, then each call.
    units = [(PREFACE + SettingsFrame(0).serialize(), [len(PREFACE) + 9])]
    sent = []
    for i in range(count):
        call, what = frames_call(encoder, port, 2 * i + 1, i)
        sent.append(what)
        data = [frame.serialize() for frame in call]
        units.append((b"".join(data), [len(d) for d in data]))
    pause = {0: 0.001, 1: 0.02, 2: 0.005}[how]
    for index, (data, sizes) in enumerate(units):
        with reader.send_lock:
            for piece in pieces(data, sizes, how):
                sock.sendall(piece)
                time.sleep(pause)
        # Nothing of the reader's (a settings ACK) may come before the preface.
        if index == 0:
            reader.start()
    give_up = time.monotonic() + hold
    while time.monotonic() < give_up and not reader.closed and reader.answered() < count:
        time.sleep(0.05)
    sock.close()
    reader.join(2)
    lines = [f"sent {what}" for what in sent]
    return "\n".join(lines + [reader.counts()])


def http2(mode, port, count, hold):
    ack = not mode.endswith("-noack")
    mode = mode.replace("-noack", "")
    sock = socket.create_connection(("127.0.0.1", port))
    # Room for every answer: the service must never wait on our windows.
    sock.sendall(PREFACE + SettingsFrame(0, settings={
        SettingsFrame.INITIAL_WINDOW_SIZE: (1 << 31) - 1}).serialize()
        + WindowUpdateFrame(0, window_increment=(1 << 31) - 1 - 65535).serialize())
    reader = Reader(sock, ack)
    if mode == "noread":
        # Nothing read, ever: what the service writes piles up on its side.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    else:
        reader.start()
    if ack:
        time.sleep(0.2)  # the service's settings, acknowledged, apply first
    encoder = Encoder()
    headers = request_headers(port)
    frames = []
    for i in range(count):
        frame = HeadersFrame(2 * i + 1, data=encoder.encode(headers))
        frame.flags.add("END_HEADERS")
        frames.append(frame)
    if mode in ("burst", "noread"):
        bodies = []
        for i in range(count):
            data = DataFrame(2 * i + 1, data=REQUEST)
            data.flags.add("END_STREAM")
            bodies.append(data)
        frames = [f for pair in zip(frames, bodies) for f in pair]
    out = bytearray()
    for frame in frames:
        out += frame.serialize()
        if len(out) > 1 << 16:
            with reader.send_lock:
                sock.sendall(out)
            out = bytearray()
    with reader.send_lock:
        sock.sendall(out)
    give_up = time.monotonic() + hold
    while time.monotonic() < give_up and not reader.closed:
        if mode == "burst" and reader.answered() >= count:
            break
        time.sleep(0.05)
    sock.close()
    reader.join(2)
    return reader.counts()


def idle(port, count, hold):
    sockets = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        sockets.append(sock)
    time.sleep(hold)
    for sock in sockets:
        sock.close()
    return f"connected={len(sockets)}"


def hangup(port, count, hold):
    """Each connection sends one whole call; all close before the answers."""
    sockets = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        headers = HeadersFrame(1, data=Encoder().encode(request_headers(port)))
        headers.flags.add("END_HEADERS")
        data = DataFrame(1, data=REQUEST)
        data.flags.add("END_STREAM")
        sock.sendall(PREFACE + SettingsFrame(0).serialize() + headers.serialize()
                     + data.serialize())
        sockets.append(sock)
    time.sleep(hold)
    for sock in sockets:
        sock.close()
    return f"connected={count}"


def main():
    mode, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    connections = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    if mode == "idle":
        print(idle(port, count, hold), flush=True)
        return
    if mode == "hangup":
        print(hangup(port, count, hold), flush=True)
        return
    if mode == "frames":
        print(frames(port, count, hold, connections), flush=True)
        return
    results = [None] * connections

    def one(i):
        try:
            results[i] = http2(mode, port, count, hold)
        except OSError as error:
            results[i] = f"error={error.__class__.__name__}"

    threads = [threading.Thread(target=one, args=(i,)) for i in range(connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if connections == 1:
        print(results[0], flush=True)
        return
    # Sums over the connections.
    totals = {}
    for result in results:
        for field in (result or "").split():
            key, _, value = field.partition("=")
            if value.isdigit():
                totals[key] = totals.get(key, 0) + int(value)
            else:
                totals[key + "=" + value] = totals.get(key + "=" + value, 0) + 1
    print(" ".join(f"{k}={v}" for k, v in sorted(totals.items())), flush=True)


if __name__ == "__main__":
    main()
