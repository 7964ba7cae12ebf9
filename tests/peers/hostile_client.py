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
  split       as burst, but all the calls' headers first, then their bodies,
              as nghttp sends them
The HTTP/2 modes open CONNECTIONS such connections at once (default 1).

The HTTP/2 modes write frames by hand (hyperframe, hpack), so they can ignore
the limits the service announces. They acknowledge its settings, as every
HTTP/2 client must; with "-noack" after the mode (burst-noack) they never do,
and gRPC 1.51 then never applies its stream limit to them.

Prints one line of counts, key=value, when done: connected (idle), answered
(calls that ended with a grpc-status) by status, refused (RST_STREAM), goaway.
"""
import socket
import sys
import threading
import time

from hpack import Decoder, Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame,
                              HeadersFrame, RstStreamFrame, SettingsFrame,
                              WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# kpdReset with dummy true, framed: not compressed, 2 bytes, 08 01.
REQUEST = b"\x00\x00\x00\x00\x02\x08\x01"


def request_headers(port):
    return [(":method", "POST"), (":scheme", "http"),
            (":path", "/kpdentry.KesPtzDriverEntry/kpdReset"),
            (":authority", f"localhost:{port}"),
            ("content-type", "application/grpc"), ("te", "trailers")]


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


def http2(mode, port, count, hold):
    ack = not mode.endswith("-noack")
    mode = mode.replace("-noack", "")
    sock = socket.create_connection(("127.0.0.1", port))
    # Room for every answer: the service must never wait on our windows.
    sock.sendall(PREFACE + SettingsFrame(0, settings={
        SettingsFrame.INITIAL_WINDOW_SIZE: (1 << 31) - 1}).serialize()
        + WindowUpdateFrame(0, window_increment=(1 << 31) - 1 - 65535).serialize())
    reader = Reader(sock, ack)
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
    if mode in ("burst", "split"):
        bodies = []
        for i in range(count):
            data = DataFrame(2 * i + 1, data=REQUEST)
            data.flags.add("END_STREAM")
            bodies.append(data)
        if mode == "split":
            frames += bodies
        else:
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
        if mode != "unfinished" and reader.answered() >= count:
            break
        time.sleep(0.05)
    sock.close()
    reader.join(2)
    counts = [f"answered={sum(reader.statuses.values())}"]
    counts += [f"status{k}={v}" for k, v in sorted(reader.statuses.items())]
    counts += [f"refused={reader.refused}", f"goaway={reader.goaway}"]
    return " ".join(counts)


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


def main():
    mode, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    connections = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    if mode == "idle":
        print(idle(port, count, hold), flush=True)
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
