#!/usr/bin/env python3
# The kernel's entropy pool: WARN below 256 bits.
import os

with open("/proc/sys/kernel/random/entropy_avail") as f:
    bits = int(f.read())
status = "WARN" if bits < 256 else "OK"
print(f"{status}\t{os.environ['HIVREL_HOST']}\t\t{bits} bits")
