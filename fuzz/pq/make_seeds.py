#!/usr/bin/env python3
# make_seeds.py: writes the seed inputs of fuzz_pq_stream (well-formed server
# conversations for each operation) to fuzz/corpus/pq_stream/.
#   python3 fuzz/pq/make_seeds.py
# Input layout: [flags] [read-size seed] [operation count] [operations...] [server bytes]
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus", "pq_stream")


def msg(t, body=b""):
    return t.encode() + struct.pack("!i", len(body) + 4) + body


def cstr(s):
    return (s.encode() if isinstance(s, str) else s) + b"\0"


def auth(code, extra=b""):
    return msg("R", struct.pack("!i", code) + extra)


def param(name, value):
    return msg("S", cstr(name) + cstr(value))


def ready(status="I"):
    return msg("Z", status.encode())


def row_desc(cols):
    body = struct.pack("!h", len(cols))
    for name, oid, size, mod, fmt in cols:
        body += cstr(name) + struct.pack("!ihihih", 0, 0, oid, size, mod, fmt)
    return msg("T", body)


def data_row(values):
    body = struct.pack("!h", len(values))
    for v in values:
        if v is None:
            body += struct.pack("!i", -1)
        else:
            v = v.encode() if isinstance(v, str) else v
            body += struct.pack("!i", len(v)) + v
    return msg("D", body)


def complete(tag):
    return msg("C", cstr(tag))


def error(code="42P01", message="relation does not exist", severity="ERROR"):
    return msg("E", b"S" + cstr(severity) + b"C" + cstr(code) + b"M" + cstr(message) + b"\0")


def notice():
    return msg("N", b"SNOTICE\0C00000\0Mhello\0\0")


def notification():
    return msg("A", struct.pack("!i", 7) + cstr("chan") + cstr("payload"))


STARTUP = (auth(0) + param("server_version", "15.4 (Debian 15.4-1)") + param("TimeZone", "Europe/Berlin")
           + param("client_encoding", "UTF8") + msg("K", struct.pack("!ii", 1234, 5678)) + ready())

# Text columns of every decoded type, and rows that use them.
TYPED_COLS = [("i8", 20, 8, -1, 0), ("t", 25, -1, -1, 0), ("ts", 1184, 8, -1, 0), ("b", 17, -1, -1, 0),
              ("ok", 16, 1, -1, 0), ("f", 701, 8, -1, 0), ("d", 1082, 4, -1, 0), ("tm", 1083, 8, -1, 0),
              ("tz", 1266, 12, -1, 0), ("u", 2950, 16, -1, 0), ("n", 1700, -1, (10 << 16 | 2) + 4, 0),
              ("v", 1043, -1, 24, 0), ("ts0", 1114, 8, -1, 0)]
TYPED_ROWS = [
    ["42", "text\twith tab", "2021-03-30 12:34:56.5+02", "\\x00ff5c", "t", "1.5", "2021-03-30", "24:00:00",
     "12:00:00+02:30", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "12.34", "var", "1999-12-31 23:59:59.999999"],
    ["-9223372036854775808", "", "0001-01-01 00:00:00+00 BC", "a\\\\b\\001", "f", "-Inf", "infinity",
     "00:00:00", "00:00:00-12", "00000000-0000-0000-0000-000000000000", "NaN", None, "-infinity"],
    [None] * 13,
]


def typed_result(tag="SELECT 3"):
    out = row_desc(TYPED_COLS)
    for r in TYPED_ROWS:
        out += data_row(r)
    return out + complete(tag)


def binary_int8_result():
    cols = [("a", 20, 8, -1, 1), ("b", 23, 4, -1, 1), ("c", 21, 2, -1, 1), ("d", 17, -1, -1, 1),
            ("u", 2950, 16, -1, 1)]
    row = [struct.pack("!q", -5), struct.pack("!i", 7), struct.pack("!h", -1), b"\x00\x01", bytes(range(16))]
    return row_desc(cols), data_row(row)


def seed(flags, read_seed, ops, stream):
    return bytes([flags, read_seed, len(ops)]) + bytes(ops) + stream


def op(kind, count=0, bit6=False, bit7=False):
    return kind | (count << 3) | (0x40 if bit6 else 0) | (0x80 if bit7 else 0)


def seeds():
    s = {}
    # Simple query: typed rows, two result sets, an error, an empty statement.
    s["simple_typed"] = seed(0, 0, [op(0)], typed_result() + ready())
    s["simple_typed_split"] = seed(1, 1, [op(0)], STARTUP + typed_result() + ready())
    s["simple_two_sets"] = seed(0, 3, [op(0)], typed_result("SELECT 3") + row_desc([("x", 23, 4, -1, 0)])
                                + data_row(["1"]) + complete("SELECT 1") + ready())
    s["simple_error"] = seed(0, 0, [op(0), op(0)], error() + ready() + typed_result() + ready())
    s["simple_async"] = seed(0, 7, [op(0)], notice() + notification() + param("TimeZone", "UTC")
                             + typed_result() + notice() + ready())
    s["simple_error_mid_rows"] = seed(0, 0, [op(0)], row_desc(TYPED_COLS) + data_row(TYPED_ROWS[0])
                                      + error("57014", "canceling statement") + ready())
    # Extended protocol with arguments.
    desc, row = binary_int8_result()
    s["extended"] = seed(0, 0, [op(1, 1)], msg("1") + msg("t", struct.pack("!hi", 1, 20)) + desc + ready()
                         + msg("2") + row + complete("SELECT 1") + ready())
    s["extended_bytea_param"] = seed(8, 0, [op(1, 3)], msg("1") + msg("t", struct.pack("!hiii", 3, 20, 17, 1184))
                                     + row_desc(TYPED_COLS) + ready() + msg("2") + data_row(TYPED_ROWS[0])
                                     + complete("SELECT 1") + ready())
    s["extended_binary_parameters"] = seed(4, 0, [op(1, 2)], msg("1") + msg("2") + row_desc(TYPED_COLS)
                                           + data_row(TYPED_ROWS[0]) + complete("SELECT 1") + ready())
    s["extended_parse_error"] = seed(0, 0, [op(1, 1), op(0)], error("42601", "syntax error") + ready()
                                     + typed_result() + ready())
    # Exec in both protocols.
    s["exec"] = seed(0, 0, [op(2), op(3, 1)], complete("SET") + ready() + msg("1")
                     + msg("t", struct.pack("!hi", 1, 20)) + msg("n") + ready() + msg("2")
                     + complete("UPDATE 3") + ready())
    s["exec_insert_tag"] = seed(0, 0, [op(2)], complete("INSERT 0 5") + ready())
    # Prepared statement: prepare, query, exec, close.
    s["prepared"] = seed(0, 0, [op(4)], msg("1") + msg("t", struct.pack("!hi", 1, 20)) + desc + ready()
                         + msg("2") + row + complete("SELECT 1") + ready()
                         + msg("2") + complete("SELECT 1") + ready() + msg("3") + ready())
    # Transactions.
    s["tx_commit"] = seed(0, 0, [op(5, 2, bit7=True)], complete("BEGIN") + ready("T") + complete("COMMIT") + ready())
    s["tx_failed"] = seed(0, 0, [op(5, 6, bit6=True, bit7=True)], complete("BEGIN") + ready("E")
                          + complete("ROLLBACK") + ready())
    # Copy-in: begin, copy, rows, end, commit; and an error arriving mid-copy.
    s["copy"] = seed(0, 0, [op(6, 1)], complete("BEGIN") + ready("T") + msg("G", b"\0" + struct.pack("!hh", 1, 0))
                     + complete("COPY 401") + ready("T") + complete("COMMIT") + ready())
    s["copy_error_mid"] = seed(2, 0, [op(6, 7)], complete("BEGIN") + ready("T")
                               + msg("G", b"\0" + struct.pack("!hhh", 2, 0, 0)) + error("23505", "duplicate key")
                               + ready("E") + complete("ROLLBACK") + ready())
    s["copy_out_refused"] = seed(0, 0, [op(6)], complete("BEGIN") + ready("T") + msg("H", b"\0" + struct.pack("!h", 0))
                                 + msg("d", b"x\n") + msg("c") + complete("COPY 1") + ready("T")
                                 + complete("ROLLBACK") + ready())
    # Liveness.
    s["ping"] = seed(0, 0, [op(7)], msg("I") + ready())
    # Start-up with each password exchange.
    rest = param("server_version", "15.4") + msg("K", struct.pack("!ii", 1, 2)) + ready()
    s["startup_cleartext"] = seed(1, 0, [op(7)], auth(3) + auth(0) + rest + msg("I") + ready())
    s["startup_md5"] = seed(1, 0, [op(7)], auth(5, b"salt") + auth(0) + rest + msg("I") + ready())
    s["startup_scram"] = seed(1, 0, [], auth(10, cstr("SCRAM-SHA-256") + b"\0")
                              + auth(11, b"r=abc,s=c2FsdA==,i=4096") + auth(12, b"v=AAAA") + auth(0) + rest)
    s["startup_error"] = seed(1, 0, [], error("28P01", "password authentication failed", "FATAL"))
    s["startup_pgbouncer"] = seed(1, 0, [op(7)], auth(0) + param("server_version", "1.21.0/bouncer")
                                  + ready() + row_desc([("version", 25, -1, -1, 0)])
                                  + data_row(["PgBouncer 1.21.0"]) + complete("SHOW") + ready())
    return s


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print("wrote %d seeds to %s" % (len(seeds()), os.path.normpath(OUT)))


if __name__ == "__main__":
    main()
