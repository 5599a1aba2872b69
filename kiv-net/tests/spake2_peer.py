#!/usr/bin/env python3
"""The other side of a SPAKE2 exchange, played by python3-spake2.

    spake2_peer.py elements
        prints the hex of its blinding elements M and N, one a line
    spake2_peer.py message SIDE PW IDA IDB ENTROPY
        prints the hex of its outbound message (side byte first)
    spake2_peer.py key SIDE PW IDA IDB ENTROPY INBOUND
        prints the hex of the shared key, or "error: <name>" when the
        library refuses the inbound message

SIDE is A or B; PW, IDA, IDB, ENTROPY and INBOUND are hex. ENTROPY is the
64 bytes the library draws its secret scalar from, so the two calls of one
exchange play the same side with the same scalar.
"""
import sys
from binascii import hexlify, unhexlify

from spake2 import SPAKE2_A, SPAKE2_B
from spake2.ed25519_group import Ed25519Group


def hexs(b):
    return hexlify(b).decode("ascii")


def side_for(args):
    side, pw, ida, idb, entropy = args[:5]
    pool = unhexlify(entropy)
    cls = SPAKE2_A if side == "A" else SPAKE2_B
    return cls(unhexlify(pw), idA=unhexlify(ida), idB=unhexlify(idb),
               entropy_f=lambda n: pool[:n])


def main(argv):
    if argv[0] == "elements":
        print(hexs(Ed25519Group.arbitrary_element(b"M").to_bytes()))
        print(hexs(Ed25519Group.arbitrary_element(b"N").to_bytes()))
        return 0
    s = side_for(argv[1:])
    msg = s.start()
    if argv[0] == "message":
        print(hexs(msg))
        return 0
    try:
        print(hexs(s.finish(unhexlify(argv[6]))))
    except Exception as e:  # the library's refusal, by name
        print("error: " + type(e).__name__)
    return 0


sys.exit(main(sys.argv[1:]))
