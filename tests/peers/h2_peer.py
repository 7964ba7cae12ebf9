#!/usr/bin/python3
"""An HTTP/2 server that answers gRPC calls wrongly at the protocol level.

Usage: h2_peer.py MODE PORT, MODE one of:
  rst       response headers, then RST_STREAM(INTERNAL_ERROR)
  goaway    GOAWAY instead of an answer, then closes the connection
  http503   HTTP status 503 with no grpc-status
  status42  a well-formed answer whose grpc-status is 42, outside the known codes

Says "listening" on stderr once it accepts connections, and exits by itself
after 30 s without a connection.
"""
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.errors

GRPC_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]


def answer(conn, stream_id, mode):
    """Returns False when the connection is to be dropped."""
    if mode == "rst":
        conn.send_headers(stream_id, GRPC_HEADERS)
        conn.reset_stream(stream_id, error_code=h2.errors.ErrorCodes.INTERNAL_ERROR)
    elif mode == "goaway":
        conn.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=0)
        return False
    elif mode == "http503":
        conn.send_headers(stream_id, [(":status", "503"), ("content-type", "text/plain")],
                          end_stream=True)
    elif mode == "status42":
        conn.send_headers(stream_id, GRPC_HEADERS)
        conn.send_data(stream_id, b"\x00\x00\x00\x00\x02\x08\x01")
        conn.send_headers(stream_id, [("grpc-status", "42"),
                                      ("grpc-message", "out of range")], end_stream=True)
    return True


def serve(sock, mode):
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, validate_inbound_headers=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    sock.settimeout(5)
    keep = True
    while keep:
        try:
            data = sock.recv(65535)
        except (socket.timeout, ConnectionError):
            return
        if not data:
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                keep = answer(conn, event.stream_id, mode) and keep
        sock.sendall(conn.data_to_send())


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    listener.settimeout(30)
    print("listening", file=sys.stderr, flush=True)
    while True:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            return
        with sock:
            try:
                serve(sock, mode)
            except Exception as error:  # a broken peer keeps serving
                print(f"h2_peer: {error!r}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
