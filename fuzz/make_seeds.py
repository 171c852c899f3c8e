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
