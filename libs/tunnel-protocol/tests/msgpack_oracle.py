"""Independent MessagePack oracle for the tunnel codec tests (python3-msgpack).

usage: msgpack_oracle.py repack IN OUT   each line "label hex": unpack with
                                         msgpack, pack again (smallest forms,
                                         bin for bytes) and write "label hex"
       msgpack_oracle.py describe IN OUT each line "label hex": write "label
                                         kind count" (kind tag and element or
                                         entry count of the top-level value)
       msgpack_oracle.py produce OUT     payloads built here, one "label hex"
"""
import sys

import msgpack


def unpack(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def lines(path):
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                label, text = line.split(" ", 1)
                yield label, bytes.fromhex(text)


def repack(src, dst):
    with open(dst, "w") as out:
        for label, data in lines(src):
            out.write("%s %s\n" % (label, pack(unpack(data)).hex()))


def describe(src, dst):
    with open(dst, "w") as out:
        for label, data in lines(src):
            value = unpack(data)
            if isinstance(value, dict):
                kind = value["type"]
            else:
                kind = value[0]
            if isinstance(kind, bytes):
                kind = kind.decode()
            out.write("%s %s %d\n" % (label, kind, len(value)))


UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def produce(dst):
    cases = {}
    # Map forms with names, a bin tag, bin keys and integer positions.
    cases["open_map"] = pack({"type": "stream_open", "protocol_version": 1, "stream_id": 5,
                              "target_port": 443, "initial_window_bytes": 65536})
    cases["data_bin_tag"] = pack({b"type": b"stream_data", "protocol_version": 1, "stream_id": 7,
                                  "data": b"\x00\x01\xff"})
    cases["data_array"] = pack(["stream_data", 1, 7, [0, 1, 255]])
    cases["data_str"] = pack({"type": "stream_data", 0: 1, 1: 7, 2: "abc"})
    cases["reject_code_map"] = pack(["server_reject", 1, {3: None}, "no"])
    cases["extra_key"] = pack({"type": "stream_flush", "protocol_version": 1, "stream_id": 9,
                               "future": {"a": [1, 2]}})
    cases["ack_disposition_map"] = pack({"type": "resource_agent_ack", "protocol_version": 1,
                                         "desired_state_token": "0" * 64, "resource_id": UUID,
                                         "deployment_id": UUID.upper(), "deployment_generation": 2,
                                         "resource_revision_id": "{" + UUID + "}",
                                         "disposition": {"code": "tls_unavailable", "status": "deferred"}})
    # Non-canonical widths, built from msgpack pieces: the same values to
    # msgpack, but a position is taken only from fixint, uint 8 or uint 64.
    head = b"\x83" + pack("type") + pack("stream_flush")
    cases["key_fixint"] = head + b"\x00" + pack(1) + pack("stream_id") + pack(5)
    cases["key_uint8"] = head + b"\xcc\x00" + pack(1) + pack("stream_id") + pack(5)
    cases["key_uint64"] = head + b"\xcf" + b"\x00" * 8 + pack(1) + pack("stream_id") + pack(5)
    cases["key_uint16"] = head + b"\xcd\x00\x00" + pack(1) + pack("stream_id") + pack(5)
    cases["key_uint32"] = head + b"\xce\x00\x00\x00\x00" + pack(1) + pack("stream_id") + pack(5)
    # Values in wide forms are read by value.
    cases["wide_values"] = (b"\x95" + pack("stream_open") + b"\xcf" + b"\x00" * 7 + b"\x01"
                            + b"\xd3" + b"\x00" * 7 + b"\x05" + b"\xcf" + b"\x00" * 6 + b"\x01\xbb"
                            + b"\xce\x00\x01\x00\x00")
    cases["port_too_large"] = pack(["stream_open", 1, 5, 65536, 1])
    cases["bin_invalid_utf8"] = pack(["server_reject", 1, "auth_failed", b"\xff"])
    with open(dst, "w") as out:
        for label, data in cases.items():
            # Every produced payload is well-formed MessagePack to msgpack itself.
            unpack(data)
            out.write("%s %s\n" % (label, data.hex()))


def main(argv):
    mode = argv[1]
    if mode == "repack":
        repack(argv[2], argv[3])
    elif mode == "describe":
        describe(argv[2], argv[3])
    elif mode == "produce":
        produce(argv[2])
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
