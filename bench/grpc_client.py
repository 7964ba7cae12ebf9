#!/usr/bin/python3
"""The peer to compare ptzctl with: Python grpcio making the same unary calls,
one after another on one channel. Usage: grpc_client.py COUNT"""
import sys

import grpc

CALLS = [("kpdReset", b"\x08\x01"), ("kpdPan", b"\x08\x02"), ("kpdTilt", b""),
         ("kpdZoom", b"\x08\x01"), ("kpdLight", b"\x08\x01")]


def main():
    count = int(sys.argv[1])
    with grpc.insecure_channel("localhost:48057") as channel:
        for i in range(count):
            method, request = CALLS[i % len(CALLS)]
            # No serializers: requests and replies pass as raw bytes.
            channel.unary_unary(f"/kpdentry.KesPtzDriverEntry/{method}")(request, timeout=30)


if __name__ == "__main__":
    main()
