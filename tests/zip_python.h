// ZIP archives built in the tests with Python's zipfile, and byte patches
// of their headers for the hostile cases. The prelude defines, for the
// scripts that follow it:
//   info(name, data_method=DEFLATED, mode=None)  a ZipInfo of a fixed time,
//                                                 no Unix mode unless given
//   make(path, members, comment=b'', **zipfile_kwargs)
//                       members: (name, bytes) or (name, bytes, method, mode)
//   entries(path)       the central entries: dicts of at (entry offset),
//                       name, local (local header offset)
//   put(path, at, fmt, value)  struct-packs value at offset at
//   local_data(path, name)     offset of the member's data
//   raw(path, name)      the member's bytes from its local header to its data's end
#pragma once

#include <string>

inline const char kZipPrelude[] = R"PY(
import io, os, struct, sys, zipfile
STORED, DEFLATED = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
def info(name, method=DEFLATED, mode=None):
    i = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))
    i.compress_type = method
    if mode is not None:
        i.create_system = 3
        i.external_attr = mode << 16
    else:
        i.create_system = 0
        i.external_attr = 0
    return i
def make(path, members, comment=b'', **kwargs):
    with zipfile.ZipFile(path, 'w', **kwargs) as z:
        for m in members:
            z.writestr(info(m[0], *m[2:]), m[1])
        z.comment = comment
def entries(path):
    b = open(path, 'rb').read()
    e = b.rfind(b'PK\x05\x06')
    count, size, offset = struct.unpack('<HII', b[e + 10:e + 20])
    out, at = [], offset
    for _ in range(count):
        n, x, c = struct.unpack('<HHH', b[at + 28:at + 34])
        local = struct.unpack('<I', b[at + 42:at + 46])[0]
        out.append({'at': at, 'name': b[at + 46:at + 46 + n], 'local': local})
        at += 46 + n + x + c
    return out
def put(path, at, fmt, value):
    with open(path, 'r+b') as f:
        f.seek(at)
        f.write(struct.pack(fmt, value))
def local_data(path, name):
    b = open(path, 'rb').read()
    for e in entries(path):
        if e['name'] == name:
            n, x = struct.unpack('<HH', b[e['local'] + 26:e['local'] + 30])
            return e['local'] + 30 + n + x
def raw(path, name):
    b = open(path, 'rb').read()
    for e in entries(path):
        if e['name'] == name:
            size = struct.unpack('<I', b[e['at'] + 20:e['at'] + 24])[0]
            return b[e['local']:local_data(path, name) + size]
)PY";
