#!/usr/bin/env python3
"""Writes the seed corpora in corpus/<target>/: a few inputs per fuzz target
that reach deep into what it parses (valid replies and messages, and the
usual ways they go wrong), so that fuzzing starts from there.

    python3 tests/fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- reply_read: [read][flags][# size] then the instrument's bytes --------
# read: 0 %t, 1 %#t, 2 %1023t, 3 %5t, 4 %T, 5 %#10t, 6 %s, 7 %#s, 8 %d,
# 9 %*t, 10 +%d,%*t, 11 the status byte; flags bit 0: hang up after.
def reply(name, read, data, hang_up=1, buffer_bits=0, sized=255):
    write("reply_read", name, bytes([read, hang_up | buffer_bits << 1, sized]) + data)


reply("no_error", 0, b'+0,"No error"\n+0,"No error"\n')
reply("sized_no_error", 1, b'+0,"No error"\n1\n')
reply("identity_then_state", 1, b"BENCHLAB,BL-7000,SN000123,MAIN 2.5.0\n1\n", buffer_bits=2)
reply("over_long", 0, b"X" * 3000 + b"\n1\n")
reply("over_long_small_buffer", 2, b"Y" * 1500 + b"\n+0\n", buffer_bits=1)
reply("no_terminator_quiet", 0, b"1", hang_up=0)
reply("no_terminator_hang_up", 1, b"BENCHLAB" * 200)
reply("nul_inside", 1, b"AB\0CD\n\0\n")
reply("format_directives", 0, b"%s%n%x%p%%%99999d\n%n\n")
reply("cr_lf", 4, b"1\r\n0\n")
reply("tiny_sized", 1, b"12345\n6\n", sized=1)
reply("width", 3, b"abcdefgh\nij\n")
reply("words", 6, b"  one two\n")
reply("number", 8, b"+123456789012345678901234\n")
reply("number_one_past_the_range", 8, b"9223372036854775808\n-9223372036854775809\n")
reply("error_entry", 10, b'-113,"Undefined header"\n')
reply("status_byte", 11, b"+16\r\n")
reply("status_byte_too_long", 11, b"1" * 100 + b"\n")

# ---- line_input: [ends|piece][flags][4 operations] then the bytes ---------
# ends: 0 line feed, 1 count only, 2 bit 7, 3 both; piece size = (byte >> 2) + 1.
# flags: bit 0 hang up after, bit 1 line errors, bits 2-7 waiting pattern.
# operation: bits 0-1 read (capacity (op >> 2) + 1), poll (bit 2 keep earlier
# input, bit 3 wait for quiet), drain, clear.
READ_ALL = 63 << 2  # a read of 64 bytes
POLL, POLL_KEEP, POLL_SETTLE = 1, 1 | 4, 1 | 8
DRAIN, CLEAR = 2, 3


def line(name, ops, data, ends=0, piece=64, flags=0):
    write("line_input", name, bytes([ends | (piece - 1) << 2, flags] + ops) + data)


line("replies", [READ_ALL, READ_ALL, READ_ALL, READ_ALL], b'first\nsecond\n+0,"No error"\n')
line("small_pieces", [4 << 2, READ_ALL, READ_ALL, READ_ALL], b"identity\nstate\n", piece=1)
line("poll_behind_reply", [POLL_KEEP, READ_ALL, POLL_KEEP, READ_ALL], b"reply\n16\nnext\n+4\r\n",
     flags=0xFC)
line("reply_begun", [2 << 2, POLL_KEEP, READ_ALL, READ_ALL], b"partial reply\n1\nrest\n", piece=3,
     flags=0xFC)
line("late_reply_settled", [POLL | 8, READ_ALL, POLL_SETTLE, READ_ALL], b"1\n16\n4\nafter\n")
line("poll_too_long", [POLL_KEEP, READ_ALL, READ_ALL, READ_ALL], b"9" * 100 + b"\nnext\n")
line("drain_then_read", [READ_ALL, DRAIN, READ_ALL, CLEAR], b"a\nb\nc\n", piece=2)
line("binary_count_only", [READ_ALL, READ_ALL, READ_ALL, READ_ALL], bytes(range(256)), ends=1)
line("last_bit", [READ_ALL, READ_ALL, READ_ALL, READ_ALL], b"ab\xe3cd\x80\n", ends=2)
line("line_errors_hang_up", [READ_ALL, POLL_KEEP, READ_ALL, READ_ALL], b"bad\n3\n", flags=3)

# ---- vxi11_reply: [operations][flags] then the server's RPC records -------
# Operations, two bits each from bit 0: 0 read "%#t", 1 status byte,
# 2 device clear, 3 write.


def record(body, fragments=1):
    """RPC record marking: the body in `fragments` pieces, the last marked."""
    out = b""
    step = max(1, -(-len(body) // fragments))
    pieces = [body[i:i + step] for i in range(0, len(body), step)] or [b""]
    for i, piece in enumerate(pieces):
        last = 0x80000000 if i == len(pieces) - 1 else 0
        out += struct.pack(">I", last | len(piece)) + piece
    return out


def accepted(xid, results, stat=0):
    # xid, REPLY, MSG_ACCEPTED, verifier AUTH_NONE (flavour, empty body), stat
    return record(struct.pack(">IIIIII", xid, 1, 0, 0, 0, stat) + results)


def opaque(data):
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def create_link(xid=1, error=0, max_recv=1024 * 1024):
    return accepted(xid, struct.pack(">iiII", error, 7, 0, max_recv))


def device_read(xid, data, reason=4, error=0):
    return accepted(xid, struct.pack(">ii", error, reason) + opaque(data))


def readstb(xid, stb, error=0):
    return accepted(xid, struct.pack(">iI", error, stb))


def generic(xid, error=0):
    return accepted(xid, struct.pack(">i", error))


def write_resp(xid, size, error=0):
    return accepted(xid, struct.pack(">iI", error, size))


def vxi(name, ops, records, flags=0):
    code = 0
    for i, op in enumerate(ops):
        code |= op << (2 * i)
    write("vxi11_reply", name, bytes([code, flags]) + b"".join(records))


no_error = b'+0,"No error"\n'
vxi("read_reply", [0, 0, 0, 0], [create_link(), device_read(2, no_error), generic(3)])
vxi("read_in_pieces", [0, 0, 0, 0],
    [create_link(), device_read(2, b"BENCH", reason=0), device_read(3, b"LAB\n", reason=4),
     generic(4)])
vxi("read_in_fragments", [0, 0, 0, 0],
    [create_link(), record(accepted(2, struct.pack(">ii", 0, 4) + opaque(no_error))[4:], 3)])
vxi("every_operation", [0, 1, 2, 3],
    [create_link(), device_read(2, b"1\n"), readstb(3, 16), generic(4), write_resp(5, 6),
     generic(6)], flags=1)
vxi("device_errors", [0, 1, 2, 3],
    [create_link(), device_read(2, b"", reason=0, error=15), readstb(3, 0, error=11),
     generic(4, error=17), write_resp(5, 0, error=4)])
vxi("stale_xid_first", [0, 0, 0, 0], [create_link(), device_read(1, b"old\n"),
                                      device_read(2, b"new\n"), generic(3)])
vxi("over_long_reply", [0, 0, 0, 0],
    [create_link(), device_read(2, b"X" * 3000 + b"\n"), device_read(3, b"1\n")], flags=2)
vxi("link_refused", [0, 0, 0, 0], [create_link(error=11)])
vxi("rpc_denied", [0, 0, 0, 0],
    [create_link(), record(struct.pack(">IIIIII", 2, 1, 1, 0, 2, 2))])
vxi("garbage_args", [0, 0, 0, 0], [create_link(), accepted(2, b"", stat=4)])
vxi("huge_record_mark", [0, 0, 0, 0], [create_link(), struct.pack(">I", 0xFFFFFFFF)])
vxi("huge_opaque", [0, 0, 0, 0],
    [create_link(), accepted(2, struct.pack(">iiI", 0, 4, 0x7FFFFFF0))])
vxi("small_max_recv", [3, 3, 3, 3],
    [create_link(max_recv=2), write_resp(2, 2), write_resp(3, 2), write_resp(4, 2)])

# ---- usbtmc_response: [operations][flags][read size] then chunks ---------
# Operations, two bits each from bit 0: 0 read, 1 status byte, 2 device
# clear, 3 read with the termination character on. Flags: bit 0 an
# Interrupt-IN endpoint, bit 1 the device offers TermChar, bits 2-3 the
# packet size (8, 16, 64, 512). A chunk: u16 length (bit 15: the bTag of
# the request or poll written into it) and its bytes.
def chunk(data, fix_tag=True):
    return struct.pack("<H", len(data) | (0x8000 if fix_tag else 0)) + data


def dev_dep_msg_in(data, eom=True, term_char=False, tag=0, size=None):
    size = len(data) if size is None else size
    head = struct.pack("<BBBBIBBH", 2, tag, ~tag & 0xFF, 0, size,
                       (1 if eom else 0) | (2 if term_char else 0), 0, 0)
    return head + data + b"\0" * (-len(data) % 4)


def usbtmc(name, ops, chunks, flags=2 | 3 << 2, read_size=255):
    code = 0
    for i, op in enumerate(ops):
        code |= op << (2 * i)
    write("usbtmc_response", name, bytes([code, flags, read_size]) + b"".join(chunks))


usbtmc("reply", [0, 0], [chunk(dev_dep_msg_in(b"BENCHLAB,BL-7000,SN000123,MAIN 2.5.0\n")),
                         chunk(dev_dep_msg_in(b"1\n"))])
usbtmc("reply_in_pieces", [0, 0], [chunk(dev_dep_msg_in(b"+0,", eom=False)),
                                   chunk(dev_dep_msg_in(b'"No error"\n'))], read_size=4)
usbtmc("term_char", [3, 3], [chunk(dev_dep_msg_in(b"a,b\nc\n", eom=False)),
                             chunk(dev_dep_msg_in(b"d\n", term_char=True))], flags=0)
usbtmc("wrong_tag_then_abort", [0, 0],
       [chunk(dev_dep_msg_in(b"old\n", tag=7), fix_tag=False), chunk(b"\x01\x07"),
        chunk(b""), chunk(b"\x01\x00\x00\x00\x00\x00\x00\x00"),
        chunk(dev_dep_msg_in(b"new\n"))])
usbtmc("short_header", [0, 0], [chunk(b"\x02\x01\xfe\x00\x05"), chunk(b"\x80\x00")])
usbtmc("size_lies", [0, 0], [chunk(dev_dep_msg_in(b"abc", size=0x7FFFFFFF)),
                             chunk(dev_dep_msg_in(b"abc", size=1))])
usbtmc("status_byte_control", [1, 1], [chunk(b"\x01\x02\x10"), chunk(b"\x01\x03\x04")])
usbtmc("status_byte_interrupt", [1, 1],
       [chunk(b"\x01\x02\x00"), chunk(b"\x81\x40", fix_tag=False), chunk(b"\x82\x10"),
        chunk(b"\x01\x03\x00"), chunk(b"\x83\x04")], flags=1 | 2 << 2)
usbtmc("clear_pending_with_data", [2, 0],
       [chunk(b"\x01"), chunk(b"\x02\x01"), chunk(b"x" * 64, fix_tag=False), chunk(b""),
        chunk(b"\x01\x00"), chunk(dev_dep_msg_in(b"1\n"))], flags=2 << 2)
usbtmc("overflowing_packet", [0, 0], [chunk(b"y" * 6000, fix_tag=False)], read_size=2)
usbtmc("timeout_then_abort", [0, 0], [])

# ---- program_parser: [piece size | END][drop after] then the messages -----
def program(name, data, piece=255, end=True, drop=0):
    write("program_parser", name, bytes([(piece & 0x7F) | (0x80 if end else 0), drop]) + data)


def block(data, digits=None):
    count = str(len(data))
    digits = digits or len(count)
    return b"#" + str(digits).encode() + count.zfill(digits).encode() + data


program("dialogue", b'*CLS\n:SYST:ERR?\n*IDN?\n:SYST:ERR?\n:DIAG:HW:HOST:FW:MAIN?\n')
program("several_units", b'*CLS;*IDN?;:syst:err?;:SYSTEM:ERROR:NEXT?\n')
program("download", b":DIAG:HW:HOST:FW:UPD:SUB " + block(b"ab\ncd\0ef", 9) + b"\n*OPC?\n",
        piece=3)
program("download_dropped", b":DIAG:HW:HOST:FW:UPD:MAIN " + block(b"x" * 300, 9) + b"\n",
        drop=100)
program("block_count_too_big", b":DIAG:HW:HOST:FW:UPD:SUB #9999999999abc\n")
program("block_count_short", b":DIAG:HW:HOST:FW:UPD:SUB #15abcdefgh\n*IDN?\n")
program("block_zero_digits", b":DIAG:HW:HOST:FW:UPD:SUB #0abc\n")
program("block_bad_digit", b":DIAG:HW:HOST:FW:UPD:SUB #3a12\n")
program("block_cut_by_end", b":DIAG:HW:HOST:FW:UPD:SUB #9000000100abc", end=True)
program("quoted", b':SYST:ERR? "a;b\'c";*IDN?\n\'unterminated\n')
program("two_blocks", b":DIAG:HW:HOST:FW:UPD:SUB #13abc,#12de\n", piece=1)
program("no_terminator", b"*IDN?", end=False)
program("long_header", b":" + b"A:" * 2000 + b"B?\n")

# ---- hislip_read: [operations][flags][async length, 2 bytes] then the
# asynchronous channel's bytes, then the synchronous channel's ------------
# operation: 0 read a reply, 1 status byte, 2 device clear, 3 write *IDN?
FIRST_ID = 0xFFFFFF00


def hs(kind, payload=b"", control=0, parameter=0, length=None):
    size = len(payload) if length is None else length
    return b"HS" + struct.pack(">BBIQ", kind, control, parameter, size) + payload


def session_async(lock=False, more=b""):
    return (hs(18, parameter=0x424C) + hs(16, struct.pack(">Q", 1 << 20)) +
            (hs(5, control=1) if lock else b"") + more)


def hislip(name, ops, sync, async_more=b"", lock=False, buffer_bits=0):
    code = sum(op << (2 * i) for i, op in enumerate(ops))
    asynchronous = session_async(lock, async_more)
    write("hislip_read", name, bytes([code, int(lock) | buffer_bits << 1]) +
          struct.pack(">H", len(asynchronous)) + asynchronous + sync)


INIT = hs(1, parameter=0x01000007)
hislip("reply", [3, 0, 3, 0], INIT + hs(7, b"BENCHLAB,BL-7000,SN000123,MAIN 2.5.0\n", parameter=FIRST_ID) +
       hs(7, b"1\n", parameter=FIRST_ID + 2), lock=True)
hislip("reply_in_pieces", [3, 0, 0, 0], INIT + hs(6, b"+0,", parameter=FIRST_ID) +
       hs(6, b'"No', parameter=FIRST_ID) + hs(7, b' error"\n', parameter=FIRST_ID), buffer_bits=2)
hislip("stale_then_fresh", [3, 0, 0, 0], INIT + hs(7, b"old\n", parameter=FIRST_ID - 2) +
       hs(200, b"vendor") + hs(13) + hs(7, b"new\n", parameter=0xFFFFFFFF))
hislip("errors", [3, 0, 3, 0], INIT + hs(3, b"too large", control=4) + hs(2, b"bye", control=0))
hislip("status_and_clear", [1, 2, 3, 0], INIT + hs(7, b"dropped\n", parameter=0xFFFFFFFF) +
       hs(13) + hs(9) + hs(7, b"1\n", parameter=FIRST_ID),
       async_more=hs(20) + hs(22, control=0x14) + hs(23))
hislip("overlapped_at_open", [3, 0, 1, 0], hs(1, control=1, parameter=0x01000003) + hs(9) +
       hs(7, b"x\n", parameter=FIRST_ID), async_more=hs(23) + hs(22, control=4))
hislip("malformed_header", [3, 0, 0, 0], INIT + b"XS" + b"\0" * 14)
hislip("truncated_header", [3, 0, 0, 0], INIT + hs(7, b"ab", parameter=FIRST_ID)[:9])
hislip("huge_length", [3, 0, 0, 0], INIT + hs(7, parameter=FIRST_ID, length=1 << 62))
hislip("fatal_at_open", [0, 0, 0, 0], hs(2, b"too many", control=4))

# ---- resource_expression: the expression, NUL, then the name --------------
def expression(name, expr, resource=b"ASRL1::INSTR"):
    write("resource_expression", name, expr + b"\0" + resource)


expression("everything", b"?*")
expression("instr", b"?*::INSTR", b"TCPIP0::10.0.0.5::inst0::INSTR")
expression("lists", b"USB[0-9]::0x[a-fA-F0-9]+::[^:]*::?*", b"USB0::0x1234::0x5678::SN1::INSTR")
expression("list_edges", b"ASRL[]1\\-]+|ASRL[\\\\-]", b"ASRL]-1")
expression("alternatives", b"(GPIB|ASRL|TCPIP)[0-9]*::?*|USB?*", b"gpib0::17::INSTR")
expression("escapes", b"TCPIP0::10\\.0\\.0\\.5::\\?*", b"TCPIP0::10.0.0.5::?x")
expression("empty_parts", b"(|ASRL)()*1::INSTR|")
expression("backtracking_bait", b"(?*?*?*)*!")
expression("nested_stars", b"(" * 40 + b"?*" + b")*" * 40 + b"!", b"x" * 255)
expression("deep_groups", b"(" * 300 + b"ASRL?::INSTR" + b")" * 300)
expression("over_the_bound", b"?" * 1025)
expression("attribute_expression", b"?*::INSTR{VI_ATTR_INTF_NUM==0}")
expression("unclosed", b"ASRL[0-9")
# ---- config_file: the library's configuration file, as it is ------------
def config(name, text):
    write("config_file", name, text)


config("full", b"# the bench\n[aliases]\nbench7 = TCPIP0::10.0.0.7::hislip0::INSTR\n"
       b"scope = tcpip::scope2\n\n[ASRL/dev/ttyUSB0::INSTR]\nbaud = 115200\ndata_bits = 7\n"
       b"parity = even\nstop_bits = 2\nflow_control = rts_cts,xon_xoff\nend_in = last_bit\n"
       b"end_out = termchar\n[ASRL2::INSTR]\nbaud = 921600\n[/dev/serial/by-id/x]\n")
config("crlf", b"[aliases]\r\nb = GPIB0::17::INSTR\r\n")
config("wrong_value", b"[ASRL1::INSTR]\nbaud = 115200\nparity = maybe\n")
config("key_outside", b"baud = 9600\n[aliases]\n")
config("duplicate_alias", b"[aliases]\nx = ASRL1::INSTR\nX = ASRL2::INSTR\n")
config("not_ascii", b"[aliases]\nb\xc3\xa9 = ASRL1::INSTR\n\0")
config("unclosed", b"[ASRL1::INSTR\nbaud = 9600")


# ---- mdns_reply: datagrams, each behind its length in two bytes ----------
def dns_name(*labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"


def rr(owner, rtype, data, rclass=0x8001, ttl=120):
    return owner + struct.pack(">HHIH", rtype, rclass, ttl, len(data)) + data


def dns_response(answers, additionals=(), flags=0x8400, msg_id=0):
    head = struct.pack(">HHHHHH", msg_id, flags, 0, len(answers), 0, len(additionals))
    return head + b"".join(answers) + b"".join(additionals)


def datagrams(*messages):
    return b"".join(struct.pack(">H", len(m)) + m for m in messages)


def mdns(name, *messages):
    write("mdns_reply", name, datagrams(*messages))


SERVICES = {t: dns_name(t, b"_tcp", b"local")
            for t in (b"_vxi-11", b"_hislip", b"_scpi-raw", b"_lxi")}


def announcement(service, instance, port, host, address):
    inst = bytes([len(instance)]) + instance + SERVICES[service]
    host_name = dns_name(host, b"local")
    answers = [rr(SERVICES[service], 12, inst, 1, 4500)]
    additionals = [rr(inst, 33, struct.pack(">HHH", 0, 0, port) + host_name),
                   rr(inst, 16, b"\x09txtvers=1"),
                   rr(host_name, 1 if len(address) == 4 else 28, address)]
    return answers, additionals


# A HiSLIP instrument's answer with its names shared through pointers.
mdns("hislip_compressed",
     bytes.fromhex("000084000000000100000003")
     + dns_name(b"_hislip", b"_tcp", b"local") + bytes.fromhex("000c00010000119400 0a".replace(" ", ""))
     + b"\x07Bench A\xc0\x0c"
     + bytes.fromhex("c02a002180010000007800 0f".replace(" ", "")) + bytes.fromhex("000000001310")
     + b"\x06benchA\xc0\x19"
     + bytes.fromhex("c02a0010800100001194000a") + b"\x09txtvers=1"
     + bytes.fromhex("c046000180010000007800040a000001"))
everything = ([], [])
for service, port in ((b"_vxi-11", 1024), (b"_hislip", 4881), (b"_scpi-raw", 5025), (b"_lxi", 80)):
    a, b = announcement(service, b"Bench B", port, b"benchB", bytes(range(16)))
    everything[0].extend(a)
    everything[1].extend(b)
mdns("every_type_ipv6", dns_response(*everything))
c_instance = b"\x07Bench C" + SERVICES[b"_vxi-11"]
mdns("piece_by_piece",
     dns_response([rr(SERVICES[b"_vxi-11"], 12, c_instance)]),
     dns_response([rr(c_instance, 33, struct.pack(">HHH", 0, 0, 1024) + dns_name(b"benchC", b"local"))]),
     dns_response([rr(dns_name(b"benchC", b"local"), 1, bytes([10, 0, 0, 3]))]))
mdns("link_local", b"",
     dns_response(*announcement(b"_hislip", b"Bench L", 4880, b"benchL",
                                bytes.fromhex("fe800000000000000000000000000001"))))
goodbye = announcement(b"_scpi-raw", b"Bench G", 5025, b"benchG", bytes([10, 0, 0, 7]))
goodbye[0][0] = rr(SERVICES[b"_scpi-raw"], 12, b"\x07Bench G" + SERVICES[b"_scpi-raw"], 1, 0)
mdns("goodbye", dns_response(*goodbye))
mdns("pointer_loop", bytes.fromhex("000084000000000100000000c00c00010001"))
mdns("huge_counts", bytes.fromhex("00008400ffffffffffffffff") + b"\0" * 40)
mdns("query_not_answer", dns_response(*announcement(b"_lxi", b"Q", 80, b"q", bytes([10, 0, 0, 9])),
                                      flags=0))

# ---- getport_reply: an RPC reply to the GETPORT call with XID 1 ------------
def getport(name, *words, tail=b""):
    write("getport_reply", name, struct.pack(">%dI" % len(words), *words) + tail)


getport("port", 1, 1, 0, 0, 0, 0, 1024)
getport("port_zero", 1, 1, 0, 0, 0, 0, 0)
getport("verifier", 1, 1, 0, 1, 8, 0xAABBCCDD, 0x11223344, 0, 111)
getport("other_xid", 2, 1, 0, 0, 0, 0, 1024)
getport("prog_unavail", 1, 1, 0, 0, 0, 1)
getport("prog_mismatch", 1, 1, 0, 0, 0, 2, 1, 1)
getport("denied", 1, 1, 1, 0, 2, 2)
getport("auth_error", 1, 1, 1, 1, 1)
getport("too_big_port", 1, 1, 0, 0, 0, 0, 0x10000)
getport("a_call", 1, 0, 2, 100000, 2, 3, 0, 0, 0, 0, 0x0607AF, 1, 6, 0)
