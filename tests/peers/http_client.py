#!/usr/bin/python3
"""A careless or hostile HTTP client of ptz-sim's control plane, over raw
sockets so that it can do what no library would. Bounded in time; prints
what it saw and exits 1 when the control plane did not hold.

  http_client.py trickle PORT CONNECTIONS SECONDS
      CONNECTIONS connections to each loopback address (127.0.0.1, and
      [::1] where the host has it) each send a header byte every 1.5 s
      while /api/health is asked every 0.25 s, on each address in turn;
      every answer must come within 1 s. Prints "trickling" once all are
      open; keeps them open SECONDS (ptz-sim closes them after 10 s, or to
      make room past its cap).
  http_client.py bombs PORT
      oversized headers, bodies over the bound (plain, chunked, announced),
      encoded bodies and form data: each refused, and nothing changed.
  http_client.py pipeline PORT
      three requests in one write: three answers, in order, each applied.
  http_client.py hangup PORT
      16 viewers' streams, one of them closed: a new viewer is let in
      within a second, its place given up at once. Then the same for 16
      waits for a call (the 17th refused): one hangs up, and a new wait is
      let in within a second.
"""
import json
import socket
import sys
import threading
import time

HOST = "127.0.0.1"


def connect(port, timeout=5.0, host=HOST):
    sock = socket.create_connection((host, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_answers(sock, count, deadline):
    """Up to `count` answers from `sock`: (status, body) each; fewer when the
    connection closes or the deadline passes."""
    data = b""
    answers = []
    while len(answers) < count and time.monotonic() < deadline:
        while b"\r\n\r\n" in data and len(answers) < count:
            head, rest = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split()[1])
            headers = {k.strip().lower(): v.strip() for k, v in
                       (line.split(":", 1) for line in lines[1:] if ":" in line)}
            if "content-length" in headers:
                length = int(headers["content-length"])
                if len(rest) < length:
                    break
                answers.append((status, rest[:length]))
                data = rest[length:]
            elif headers.get("transfer-encoding", "").lower() == "chunked":
                body, end = dechunk(rest)
                if end is None:
                    break
                answers.append((status, body))
                data = rest[end:]
            else:
                answers.append((status, rest))
                data = b""
        if len(answers) == count:
            break
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            more = sock.recv(65536)
        except (socket.timeout, ConnectionError):
            break
        if not more:
            break
        data += more
    return answers


def dechunk(data):
    body = b""
    at = 0
    while True:
        line_end = data.find(b"\r\n", at)
        if line_end < 0:
            return body, None
        size = int(data[at:line_end].split(b";")[0], 16)
        start = line_end + 2
        if len(data) < start + size + 2:
            return body, None
        body += data[start:start + size]
        at = start + size + 2
        if size == 0:
            return body, at


def request(method, path, body=b"", headers=()):
    lines = [f"{method} {path} HTTP/1.1", f"Host: localhost"]
    lines += list(headers)
    if body and not any(h.lower().startswith("transfer-encoding") for h in headers):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def ask(port, method, path, body=b"", headers=(), timeout=5.0, host=HOST):
    with connect(port, timeout, host) as sock:
        try:
            sock.sendall(request(method, path, body, headers))
        except OSError:
            pass  # refused midway: the answer may still be there to read
        answers = read_answers(sock, 1, time.monotonic() + timeout)
    return answers[0] if answers else (0, b"")


def trickle(port, connections, seconds):
    hosts = [HOST]
    try:
        connect(port, host="::1").close()
        hosts.append("::1")
    except OSError:
        pass  # no IPv6 here
    socks = [connect(port, host=host) for host in hosts for _ in range(connections)]
    print("trickling", flush=True)
    stop = time.monotonic() + seconds  # from when all are open
    worst = 0.0
    failures = []

    def drip():
        text = b"GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 4096
        at = 0
        while time.monotonic() < stop:
            for sock in socks:
                try:
                    sock.send(text[at % len(text):at % len(text) + 1])
                except OSError:
                    pass
            at += 1
            time.sleep(1.5)

    dripper = threading.Thread(target=drip, daemon=True)
    dripper.start()
    probes = 0
    while time.monotonic() < stop:
        host = hosts[probes % len(hosts)]
        asked = time.monotonic()
        try:
            status, body = ask(port, "GET", "/api/health", timeout=2.0, host=host)
        except OSError as error:
            status, body = 0, str(error).encode()
        took = time.monotonic() - asked
        worst = max(worst, took)
        probes += 1
        if status != 200 or took > 1.0:
            failures.append(f"health on {host} {status} in {took:.2f} s: {body[:80]!r}")
        time.sleep(0.25)
    print(json.dumps({"probes": probes, "worst_s": round(worst, 3), "failures": failures}),
          flush=True)
    # Left open for the caller's SIGTERM; closed as the process ends.
    time.sleep(3)
    return 0 if not failures and probes > 0 else 1


def bombs(port):
    chunk = b"x" * 65536
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for _ in range(160)) + b"0\r\n\r\n"
    gzip = bytes.fromhex("1f8b0800000000000003") + b"\x00" * 64
    cases = [
        # what, method, path, body, headers, statuses that hold
        ("20,000 header lines", "GET", "/api/health", b"",
         [f"X-Bomb-{i}: {i}" for i in range(20000)], {431, 0}),
        ("one header of 1 MiB", "GET", "/api/health", b"", ["X-Bomb: " + "b" * (1 << 20)], {431, 0}),
        ("a body over the bound", "PUT", "/api/faults/pan", b" " * (400 * 1024),
         ["Content-Type: application/json"], {413, 0}),
        ("a length announced over the bound", "PUT", "/api/faults/pan", b"",
         ["Content-Type: application/json", "Content-Length: 300000000"], {413, 0}),
        ("10 MiB chunked", "PUT", "/api/faults/pan", chunked,
         ["Content-Type: application/json", "Transfer-Encoding: chunked"], {413, 0}),
        ("a gzip body", "PUT", "/api/faults/pan", gzip,
         ["Content-Type: application/json", "Content-Encoding: gzip"], {415}),
        ("a brotli body", "PUT", "/api/faults/pan", b'{"code":14}',
         ["Content-Type: application/json", "Content-Encoding: br"], {415}),
        ("form data", "PUT", "/api/faults/pan", b"--x\r\n\r\ncode=14\r\n--x--\r\n",
         ["Content-Type: multipart/form-data; boundary=x"], {415}),
    ]
    failures = []
    for what, method, path, body, headers, holds in cases:
        try:
            status, answer = ask(port, method, path, body, headers, timeout=10.0)
        except OSError:
            status, answer = 0, b""
        print(f"{what}: {status} {answer[:100]!r}", flush=True)
        if status not in holds:
            failures.append(f"{what}: {status}, expected one of {sorted(holds)}")
    faults = ask(port, "GET", "/api/faults")
    if faults != (200, b"{}"):
        failures.append(f"something took: /api/faults is {faults}")
    if ask(port, "GET", "/api/health")[0] != 200:
        failures.append("health does not answer")
    for failure in failures:
        print("FAILED:", failure, flush=True)
    return 1 if failures else 0


def pipeline(port):
    json_type = ["Content-Type: application/json"]
    with connect(port) as sock:
        sock.sendall(request("PUT", "/api/faults/pan", b'{"code":14}', json_type) +
                     request("PUT", "/api/delays/tilt", b'{"ms":5}', json_type) +
                     request("GET", "/api/delays"))
        answers = read_answers(sock, 3, time.monotonic() + 5)
    print(answers, flush=True)
    expected = [200, 200, 200]
    if [status for status, _ in answers] != expected:
        print("FAILED: statuses", [status for status, _ in answers], flush=True)
        return 1
    if json.loads(answers[2][1]) != {"kpdTilt": {"ms": 5}}:
        print("FAILED: the delay was not applied before the third answer", flush=True)
        return 1
    if ask(port, "GET", "/api/faults")[1] == b"{}":
        print("FAILED: the fault was not applied", flush=True)
        return 1
    return 0


def open_stream(port):
    sock = connect(port)
    sock.sendall(request("GET", "/api/events"))
    sock.settimeout(5)
    head = sock.recv(4096)
    return sock, head.split(b"\r\n", 1)[0]


def open_wait(port):
    """A wait for the next call: its socket, and the status line if it was
    answered within 0.3 s (refused), else None (it waits)."""
    sock = connect(port)
    sock.sendall(request("GET", "/api/calls?since=0&wait_ms=60000"))
    sock.settimeout(0.3)
    try:
        head = sock.recv(4096)
    except socket.timeout:
        return sock, None
    return sock, head.split(b"\r\n", 1)[0]


def place_given_up(port, opened, open_one, let_in, what):
    """Closes the last of `opened` (all the places there are): a new one,
    opened with `open_one`, must be let in within a second."""
    opened.pop()[0].close()
    closed = time.monotonic()
    while time.monotonic() - closed < 1.0:
        sock, line = open_one(port)
        sock.close()
        if let_in(line):
            print(f"a {what} let in {time.monotonic() - closed:.2f} s after one hung up",
                  flush=True)
            return 0
        time.sleep(0.05)
    print(f"FAILED: no place for a new {what} 1 s after one hung up", flush=True)
    return 1


def hangup_viewer(port):
    streams = [open_stream(port) for _ in range(16)]
    lines = {line for _, line in streams}
    if lines != {b"HTTP/1.1 200 OK"}:
        print("FAILED: 16 viewers were not all let in:", lines, flush=True)
        return 1
    return place_given_up(port, streams, open_stream,
                          lambda line: line == b"HTTP/1.1 200 OK", "viewer")


def hangup_wait(port):
    waits = [open_wait(port) for _ in range(16)]
    if any(line is not None for _, line in waits):
        print("FAILED: 16 waits were not all let in:", [line for _, line in waits], flush=True)
        return 1
    sock, line = open_wait(port)
    sock.close()
    if line != b"HTTP/1.1 503 Service Unavailable":
        print("FAILED: a 17th wait was not refused:", line, flush=True)
        return 1
    return place_given_up(port, waits, open_wait, lambda line: line is None, "wait")


def hangup(port):
    if hangup_viewer(port) != 0:
        return 1
    return hangup_wait(port)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "trickle":
        return trickle(port, int(sys.argv[3]), float(sys.argv[4]))
    if mode == "bombs":
        return bombs(port)
    if mode == "pipeline":
        return pipeline(port)
    if mode == "hangup":
        return hangup(port)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
