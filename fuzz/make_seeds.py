#!/usr/bin/env python3
# Writes the harnesses' seed inputs into fuzz/corpus/ (run from the repository root).
import struct

OK = b'\x00'


def rd(*bs):
    return OK + bytes(bs)


def wr():
    return OK


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


# A healthy sensor: identification, initialization, configuration, a few results.
s = wr() + rd(0x00) + rd(0x23, 0x10) + rd(0x12, 50, 2, 88, 156, 123)
s += rd(0) + wr() * 5 + rd(0x00) + rd(0x01, 0x00, 0xF0, 0x00)
s += rd(0) + wr() * 4 + wr()
for adc in (0x2000, 0x4000, 0x6000, 0x0800, 0xF800):
    s += rd(0x01) + rd(adc >> 8, adc & 255) + rd(0) + rd(0x00)
write('fuzz/corpus/driver_bus/bring_up_and_results', s)

# A busy sensor, then a failing status read during initialization.
s = wr() + rd(0x80) + wr() + rd(0x80) + wr() + rd(0x00) + rd(0x23, 0x10) + rd(0, 50, 2, 88, 156, 123)
s += rd(0) + wr() * 5 + b'\xf0\x05' + b'\x00'
write('fuzz/corpus/driver_bus/busy_then_failed_status', s)

# A wrong product, then status polls and a result read without a configuration.
s = wr() + rd(0x00) + rd(0x10, 0x23) + rd(1, 2, 3, 4, 5, 6) + rd(0x01) + rd(0x01) + rd(0x12, 0x34) + rd(0x07)
write('fuzz/corpus/driver_bus/wrong_product', s)

# The chain: driver-shaped falling and recovering resistance, then a zero.
c = b'\x01'
for r in [150000] * 20 + [120000, 90000, 70000, 50000, 30000] + [150000] * 10 + [0]:
    v = r // 100
    c += bytes([v >> 8, v & 255]) if r else b'\xff\x00'
write('fuzz/corpus/eval_chain/falling_then_clean', c)

# Raw values a replayed file may hold.
vals = [100000.0, 95000.0, float('nan'), -5.0, float('inf'), 0.0, 1e-40, 3e38, 80000.0]
write('fuzz/corpus/eval_chain/raw_specials', b'\x00' + b''.join(struct.pack('<f', x) for x in vals))

# Replay lines: numbers, a header, a comment, CSV with more fields, bad values.
import os
os.makedirs('fuzz/corpus/replay_line', exist_ok=True)
for name, line in [('plain', b'150000'), ('csv', b' 80000.5 ,12,x'), ('header', b'rmox,r_cda'),
                   ('comment', b'# recorded'), ('negative', b'-0'), ('exp', b'+1e10\r'),
                   ('tiny', b'1e-50'), ('huge', b'1e39'), ('nan', b'nan')]:
    write('fuzz/corpus/replay_line/' + name, line)

# Knobs: a mask of the set knobs, their values, then a resistance file's text.
os.makedirs('fuzz/corpus/sim_knobs', exist_ok=True)
names = ['TIME', 'KEYS', 'TIME_LIMIT', 'DEVICES', 'PRODUCT_ID', 'COEFF', 'BUSY_READS', 'STALL', 'RMOX',
         'FAULT_AT', 'FAIL', 'TRACE']


def knobs(values, text=b''):
    mask = 0
    body = b''
    for i, n in enumerate(names):
        if n in values:
            mask |= 1 << i
            body += values[n] + b'\0'
    return bytes([mask & 255, mask >> 8]) + body + text


write('fuzz/corpus/sim_knobs/typical', knobs({'TIME': b'virtual', 'KEYS': b'3', 'TIME_LIMIT': b'2.5',
                                             'FAIL': b'17:261', 'TRACE': b'/tmp/t'}, b'100000\n 5e4 \n\n0\n'))
write('fuzz/corpus/sim_knobs/devices', knobs({'DEVICES': b'Dual RS232-HS B,Dual RS232-HS A',
                                             'PRODUCT_ID': b'0x1023', 'COEFF': b'12,32,02,58,9c,7b'}))
write('fuzz/corpus/sim_knobs/malformed', knobs({'KEYS': b'0', 'STALL': b'2', 'FAULT_AT': b'x'}, b'-1\n'))

# The bridge engine: link answers in the order the library asks (see bridge_reply.cpp).
os.makedirs('fuzz/corpus/bridge_reply', exist_ok=True)


def reply(*bs):
    return bytes([len(bs)]) + bytes(bs)


s = OK * 5 + OK + OK + reply(0xFA, 0xAA)  # open: reset .. bitmode, then the sync probe
s += OK * 6  # set-up writes and the latency timer
s += bytes([0x01]) + OK + reply(0, 0, 0, 0x42)  # a one-byte read
s += bytes([0x06]) + OK + reply(0, 0, 0, 0)  # a two-byte write
s += bytes([0x10]) + OK  # a pin update
s += bytes([0x15]) + OK + reply(0, 0, 0, 1, 2, 3, 4, 5, 6)  # a six-byte read
write('fuzz/corpus/bridge_reply/healthy_chip', s)
s = OK * 5 + OK + OK + reply(0x11, 0xFA) + reply(0xAA) + OK * 6
s += bytes([0x01]) + OK + reply(0, 1, 0, 7)  # the register byte is not acknowledged
s += bytes([0x01]) + b'\xff' + OK + OK + reply(0xFA, 0xAA)  # a failed write, then the resync
write('fuzz/corpus/bridge_reply/nack_then_io_error', s)
