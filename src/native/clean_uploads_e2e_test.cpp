// purgex clean against the uploads a hostile uploader makes and the
// archives real archivers write, each checked beside an independent reader
// (unzip and Python's zipfile, 7z, lhasa, arj, GNU tar and Python's
// tarfile): what clean does with the upload (refuses it, removes the ad,
// tells a member not examined, or reads it) and what the reader sees in the
// file afterwards. One table a group of faults; each row builds its own
// upload (Python, jlha, arj, 7z, GNU tar, or bytes by hand where no writer
// is at hand: RAR, LHA levels 2 and 3, WinZip AES).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "clean_content.h"
#include "e2e_support.h"

namespace {

// Defines, for the scripts that follow it (every builder returns bytes):
//   put(data)                 writes the row's upload, the file at P
//   lzh, arj, sevenz          the archive of (name, bytes) members, made by
//                             jlha (header level), arj (options), 7z (options)
//   tar(members, mode, links, fmt)   Python's tarfile; links: (name, target)
//   zipb(members, comment)    Python's zipfile: (name, bytes[, method[, attributes]])
//   rar4, rar5, lha_of, arc_of, aes_zip, v7   written byte by byte
//   lha_patch, arj_patch      a header field set, its checksum made again
//   readers: zip_names, zip_test, lzh_names, lzh_test, arj_names, arj_test,
//            sevenz_names, tar_names (each a line of what the reader sees)
const char kPrelude[] = R"PY(
import io, os, random, shutil, struct, subprocess, tarfile, zipfile, zlib
STORED, DEFLATED = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
KEYS = b'alpha beta gamma delta omega' + b'x' * 92
FINGER = b'f' * 300
BIG = b'g' * 6000
EOCD = b'PK\x05\x06' + b'\0' * 18
def put(data):
    os.makedirs(os.path.dirname(P), exist_ok=True)
    open(P, 'wb').write(data)
def run(args, cwd='.'):
    r = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert r.returncode == 0, (args, r.stdout)
    return r.stdout
def quiet(args):
    return subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
def tree(src, members):
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    for n, d in members:
        p = os.path.join(src, n)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, 'wb').write(d)
        os.utime(p, (1577934246, 1577934246))
def tool_archive(command, members, suffix=''):
    src, out = os.path.abspath('src.tmp'), os.path.abspath('out.tmp' + suffix)
    tree(src, members)
    if os.path.exists(out): os.remove(out)
    run(command + [out] + [n for n, _ in members], src)
    shutil.rmtree(src)
    b = open(out, 'rb').read()
    os.remove(out)
    return b
def lzh(members, level=2): return tool_archive(['jlha', '-c%do5' % level], members)
def arj(members, *opts): return tool_archive(['arj', 'a', '-y', '-m1'] + list(opts), members)
def sevenz(members, *opts): return tool_archive(['7z', 'a', '-bd'] + list(opts), members, '.7z')
def tar(members, mode='w', links=(), fmt=tarfile.GNU_FORMAT):
    f = io.BytesIO()
    with tarfile.open(fileobj=f, mode=mode, format=fmt) as t:
        for n, d in members:
            i = tarfile.TarInfo(n); i.size = len(d); i.mtime = 1577934246
            t.addfile(i, io.BytesIO(d))
        for n, target in links:
            i = tarfile.TarInfo(n); i.type = tarfile.SYMTYPE; i.linkname = target
            t.addfile(i)
    return f.getvalue()
def zipb(members, comment=b''):
    f = io.BytesIO()
    with zipfile.ZipFile(f, 'w') as z:
        for m in members:
            i = zipfile.ZipInfo(m[0], (2020, 1, 2, 3, 4, 6))
            i.compress_type = m[2] if len(m) > 2 else DEFLATED
            i.create_system = 0
            if len(m) > 3: i.external_attr = m[3]
            z.writestr(i, m[1])
        z.comment = comment
    return f.getvalue()
def unix_made(z):
    # every directory record marked made on Unix (its attributes' high half a mode)
    b, at = bytearray(z), z.find(b'PK\x01\x02')
    while at != -1:
        b[at + 5] = 3
        at = z.find(b'PK\x01\x02', at + 4)
    return bytes(b)
def zip64_end(z):
    # a Zip64 end record and locator, the classic end record all 0xFFFF (as 3MF writers do)
    e = z.rfind(b'PK\x05\x06')
    count, size, offset = struct.unpack('<HII', z[e + 10:e + 20])
    rec = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, size, offset)
    loc = struct.pack('<IIQI', 0x07064b50, 0, e, 1)
    return z[:e] + rec + loc + struct.pack('<IHHHHIIH', 0x06054b50, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
def aes_zip(members):
    # WinZip AES (AE-2: CRC 0) members: salt, check value, the bytes as given, authentication code
    body, central = b'', b''
    for name, data in members:
        n = name.encode()
        payload = b's' * 16 + b'vv' + data + b'a' * 10
        extra = struct.pack('<HHH', 0x9901, 7, 2) + b'AE' + bytes([3]) + struct.pack('<H', 8)
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 51, 51, 1, 99, 0, 0x21, 0, len(payload), len(data),
                               len(n), len(extra), 0, 0, 0, 0, len(body)) + n + extra
        body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 51, 1, 99, 0, 0x21, 0, len(payload), len(data), len(n),
                            len(extra)) + n + extra + payload
    return body + central + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(members), len(members), len(central), len(body), 0)
def drop_central(z, index):
    # the ZIP with the index-th directory record left out (its local entry stays)
    cd, e = z.find(b'PK\x01\x02'), z.rfind(b'PK\x05\x06')
    recs, at = [], cd
    while at < e:
        n, x, c = struct.unpack('<HHH', z[at + 28:at + 34])
        recs.append(z[at:at + 46 + n + x + c]); at += 46 + n + x + c
    del recs[index]
    end = bytearray(z[e:])
    struct.pack_into('<HHI', end, 8, len(recs), len(recs), sum(map(len, recs)))
    return z[:cd] + b''.join(recs) + bytes(end)
def v7(tar_bytes):
    # the ustar headers made v7: magic, owner names and prefix cleared, checksums made again
    b, at = bytearray(tar_bytes), 0
    while at + 512 <= len(b) and any(b[at:at + 512]):
        h = b[at:at + 512]
        h[257:500] = b'\0' * 243
        h[148:156] = b' ' * 8
        h[148:156] = b'%06o\0 ' % sum(h)
        b[at:at + 512] = h
        at += 512 + (int(h[124:136].strip(b'\0 ') or b'0', 8) + 511) // 512 * 512
    return bytes(b)
def vint(n):
    out = b''
    while n >= 0x80:
        out += bytes([0x80 | (n & 0x7F)]); n >>= 7
    return out + bytes([n])
def rar5_block(kind, flags, body, data=b''):
    fields = vint(kind) + vint(flags | (2 if data else 0)) + (vint(len(data)) if data else b'') + body
    h = vint(len(fields)) + fields
    return struct.pack('<I', zlib.crc32(h)) + h + data
def rar5(members):
    # RAR 5 members made on Unix: (name, data) stored, or (name, data, compression info, size, CRC)
    out = b'Rar!\x1a\x07\x01\x00' + rar5_block(1, 0, vint(0))
    for m in members:
        name, data = m[0].encode(), m[1]
        comp, size, crc = m[2:] if len(m) > 2 else (0, len(data), zlib.crc32(data))
        body = vint(0x6) + vint(size) + vint(0o100644) + struct.pack('<II', 1577934246, crc)
        out += rar5_block(2, 0, body + vint(comp) + vint(1) + vint(len(name)) + name, data)
    return out + rar5_block(5, 0, vint(0))
def rar4_block(kind, flags, body, add=b''):
    h = bytes([kind]) + struct.pack('<HH', flags, 7 + len(body)) + body
    return struct.pack('<H', zlib.crc32(h) & 0xFFFF) + h + add
def rar4(members):
    # RAR 4 stored members: (name bytes, data); a name holding a NUL gets the Unicode flag
    out = b'Rar!\x1a\x07\x00' + rar4_block(0x73, 0, b'\0' * 6)
    for name, data in members:
        body = struct.pack('<IIBIIBBHI', len(data), len(data), 2, zlib.crc32(data), 0x50213061, 20, 0x30, len(name), 0x20)
        out += rar4_block(0x74, 0x8000 | (0x200 if b'\0' in name else 0), body + name, data)
    return out + rar4_block(0x7b, 0x4000, b'')
def crc16(data, crc=0):
    for c in data:
        crc ^= c
        for _ in range(8): crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc
def lha_member(name, data, level, os_id=b'M', short=0):
    # one stored (-lh0-) member at header level 0 to 3; short: a level 2 size field that much short
    crc = crc16(data)
    if level < 2:
        h = b'-lh0-' + struct.pack('<IIIBB', len(data), len(data), 0x50213061, 0x20, level) + bytes([len(name)]) + name
        h += struct.pack('<H', crc) + (os_id + struct.pack('<H', 0) if level == 1 else b'')
        return bytes([len(h), sum(h) & 0xFF]) + h + data
    width = 2 if level == 2 else 4
    word = lambda n: struct.pack('<H' if width == 2 else '<I', n)
    name_ext, crc_ext = bytes([1]) + name, bytes([0]) + b'\0\0'
    chain = name_ext + word(len(crc_ext) + width) + crc_ext + word(0)
    fields = struct.pack('<IIIBBH', len(data), len(data), 1577934246, 0x20, level, crc) + os_id
    if level == 2:
        size = 7 + len(fields) + 2 + len(chain)
        h = bytearray(struct.pack('<H', size - short) + b'-lh0-' + fields + word(len(name_ext) + width) + chain)
    else:
        size = 7 + len(fields) + 8 + len(chain)
        h = bytearray(struct.pack('<H', 4) + b'-lh0-' + fields + struct.pack('<I', size) + word(len(name_ext) + width) + chain)
    crc_at = len(h) - width - 2
    struct.pack_into('<H', h, crc_at, crc16(bytes(h)))
    return bytes(h) + data
def lha_of(members, level, os_id=b'M', short=0):
    return b''.join(lha_member(n, d, level, os_id, short) for n, d in members) + b'\0'
def lha_headers(b):
    # (offset, level) of each level 0 or 1 header
    out, at = [], 0
    while at < len(b) and b[at] != 0:
        size, level = b[at] + 2, b[at + 20]
        packed = struct.unpack('<I', b[at + 7:at + 11])[0]
        ext = 0
        if level == 1:
            e = at + size - 2
            while struct.unpack('<H', b[e:e + 2])[0]:
                s = struct.unpack('<H', b[e:e + 2])[0]; ext += s; e += s
            packed -= ext
        out.append((at, level)); at += size + ext + packed
    return out
def lha_patch(b, index, offset, fmt, value):
    b = bytearray(b)
    at, _ = lha_headers(b)[index]
    struct.pack_into(fmt, b, at + offset, value)
    b[at + 1] = sum(b[at + 2:at + 2 + b[at]]) & 0xFF
    return bytes(b)
def arj_headers(b):
    # offsets of each ARJ header, the main header first
    out, at = [], b.find(b'\x60\xea')
    while True:
        size = struct.unpack('<H', b[at + 2:at + 4])[0]
        if size == 0: return out
        out.append(at)
        e = at + 4 + size + 4
        while True:
            x = struct.unpack('<H', b[e:e + 2])[0]; e += 2
            if x == 0: break
            e += x + 4
        at = e + (struct.unpack('<I', b[at + 16:at + 20])[0] if out[1:] else 0)
def arj_patch(b, index, offset, fmt, value):
    # a field of the index-th file header's basic header set, its header CRC made again
    b = bytearray(b)
    at = arj_headers(b)[index + 1]
    struct.pack_into(fmt, b, at + 4 + offset, value)
    size = struct.unpack('<H', b[at + 2:at + 4])[0]
    struct.pack_into('<I', b, at + 4 + size, zlib.crc32(b[at + 4:at + 4 + size]))
    return bytes(b)
def arc_of(members):
    # an ARC archive of stored (method 2) members
    out = b''
    for name, data in members:
        out += b'\x1a\x02' + name.ljust(13, b'\0') + struct.pack('<IHHHI', len(data), 0x5021, 0x3061, crc16(data), len(data)) + data
    return out + b'\x1a\x00'
def flip(b, at):
    b = bytearray(b); b[at] ^= 1
    return bytes(b)
def stub(size):
    return b'MZ' + random.Random(size).randbytes(size - 2)
def listing(path):
    out = []
    for root, _, files in os.walk(path):
        out += [os.path.relpath(os.path.join(root, f), path) for f in files]
    shutil.rmtree(path)
    return ' '.join(sorted(out))
def zip_names(p):
    z = zipfile.ZipFile(p)
    assert z.testzip() is None
    return ' '.join(z.namelist()) + ('' if quiet(['unzip', '-tqq', p]) == 0 else ' (unzip refuses)')
def zip_test(p): return 'unzip refuses' if quiet(['unzip', '-tqq', p]) else 'unzip takes'
def lzh_names(p, skip=0):
    a = os.path.abspath(p + '.lzh')
    open(a, 'wb').write(open(p, 'rb').read()[skip:])
    shutil.rmtree('x.tmp', ignore_errors=True); os.makedirs('x.tmp')
    run(['lhasa', '-xqw=' + os.path.abspath('x.tmp'), a])
    os.remove(a)
    return listing('x.tmp').lower()
def lzh_test(p): return 'lhasa refuses' if quiet(['lhasa', 't', p]) else 'lhasa takes'
def arj_names(p, *opts):
    shutil.rmtree('x.tmp', ignore_errors=True); os.makedirs('x.tmp')
    run(['arj', 'x', '-y'] + list(opts) + [os.path.abspath(p), os.path.abspath('x.tmp') + '/'])
    return listing('x.tmp')
def arj_test(p): return 'arj refuses' if quiet(['arj', 't', '-y', p]) else 'arj takes'
def sevenz_names(p):
    out = subprocess.run(['7z', 'l', '-slt', '-ba', p], stdout=subprocess.PIPE).stdout.decode()
    return ' '.join(l[7:] for l in out.splitlines() if l.startswith('Path = '))
def tar_names(p): return ' '.join(tarfile.open(p).getnames())
)PY";

// One upload together with what clean must do and say about it. The tables fill it by brace
// initialization in member order, so a field added or moved here means going through every table,
// and two text fields swapped by mistake would still compile.
struct Row {
  // Goes just into the trace message of a failure; "own" marks the rows that have no number in
  // that list.
  const char* item;                // the fault's number in the list reported
  const char* what;
  // Many rows share a name such as t.zip; path_of puts each row's upload into a directory of its
  // own, so they do not overwrite each other.
  const char* file;                // the upload's name
  // All rows of a table are built by one interpreter after kPrelude, so a name bound at top level
  // here (z, g, u) lives on into the rows after it. A row must therefore bind what it uses and
  // must not rebind a helper such as put or lzh. P is set just before the row's code runs.
  std::string build;               // Python writing the upload with put()
  // They land between "clean -c p.cfg" and the path: {"--strict"} gives "clean -c p.cfg --strict
  // up/1/t.lzh".
  std::vector<std::string> args;   // clean's options before the upload's path
  // The tables use 0 for an upload that was read, whether or not something was removed, and 2 for
  // a refusal. A 2 also makes check_rows compare the file with its bytes from before the run.
  int status;                      // clean's exit status
  // Each entry is looked for as a substring, so it may stop early where the rest of the line does
  // not matter. An empty list leaves the exit status and, for a refusal, the unchanged bytes as
  // the checks. Every percent sign is replaced, so a literal one cannot be expected.
  std::vector<std::string> says;   // what clean prints (stdout or stderr), "%" the upload's path
  // Must give a string of one line, since it is joined to the row's marker and read back up to the
  // next newline. Empty means that no reader is asked, and sees is then not looked at.
  std::string reader;              // a Python expression: what the reader sees in P afterwards
  // Compared in full, unlike says. A reader that raises an exception shows up here as "error: "
  // and the exception's text.
  std::string sees;
};

// The scratch directory in which the programs of a test run: the uploads under up, the stored
// copies under store, and the database, name list and configuration that clean reads. The
// constructor lays all of it out, so a new object starts with an empty store and the copies are
// numbered from 001 again.
struct CleanDir {
  ScratchDir dir;
  CleanDir() {
    make_dir(dir / "up");
    make_dir(dir / "store");
    // The garbled ARJ row expects a fingerprint match for known.bin, whose content is FINGER in
    // the Python prelude, so that content has to stay known to this database.
    put_file(dir / "ads.db", database_of({kFingerprinted, kBigKnown}));
    // The one listed name. The tables give members of this name bodies without the keywords, such
    // as b'short ad', so that the verdict on them can come from the name alone.
    put_file(dir / "names.lst", "GOLDBBS.NFO\r\n");
    // KEYS in the prelude holds all five keywords, which is what makes ad.txt a "keyword match
    // (set 1)". Each of the three kinds of match is set to Store, so a removal by any of them
    // writes a copy to store/ and uses up a BBS_AD number; the numbers expected in the tables rest
    // on that.
    put_file(dir / "p.cfg", "ADS_DB ads.db\nNAME_LIST names.lst\nKEYWORDS alpha,beta,gamma,delta,omega\n"
                            "STORAGE_DIR store/\nDB_DISP Store\nNAME_DISP Store\nKEYWORD_DISP Store\n");
  }
  // Takes args by value because the common options are inserted in front of them. The program runs
  // inside the scratch directory, so p.cfg and the upload paths can be relative, and the paths it
  // prints are the short ones the tables expect.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"clean", "-c", "p.cfg"});
    return run_program_in(native_binary(), args, dir.path);
  }
  // Each call puts the prelude in front again, so the helpers are there but no variable of an
  // earlier script is. What a build run hands to the reader run is the files in the scratch
  // directory.
  std::string python(const std::string& script) { return run_python(dir.path, kPrelude + script); }
};

// Row 0 with t.lzh gives up/0/t.lzh. The numbered directory does not exist beforehand: put() in
// the prelude creates it, and the row that runs arj itself does so on its own.
std::string path_of(size_t index, const Row& row) { return "up/" + std::to_string(index) + "/" + row.file; }

// Fills the upload's path into an expected line: with up/0/t.lzh, "%: 22 bytes after" becomes
// "up/0/t.lzh: 22 bytes after".
std::string replaced(std::string text, const std::string& path) {
  // The search goes on behind the path just inserted, so a percent sign inside a path would not be
  // replaced again and the loop ends.
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + path.size()))
    text.replace(at, 1, path);
  return text;
}

// Builds every row's upload in one Python run, runs clean on each, then
// asks the reader of each in one more run: a refused upload must be left
// byte for byte, and every line the row names printed.
void check_rows(const std::vector<Row>& rows) {
  // One directory serves the whole table, so the stored copies pile up over its rows. The first
  // three removals of a table are stored as 001, 002 and 003, and a row that stores a copy,
  // inserted above others, shifts the numbers those expect.
  CleanDir c;
  std::string build, read;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Both scripts get the same assignment, so the helper put() and the reader's expression refer
    // to one file.
    const std::string p = "P = '" + path_of(i, rows[i]) + "'\n";
    // A builder has no guard of its own: an exception in one ends the script, and the uploads of
    // the rows after it are not written.
    build += p + rows[i].build + "\n";
    // Row 0 becomes print('@@ 0 ' + the reader's string), since % binds tighter than + in Python.
    // The parentheses keep a longer expression in one piece. The try makes a reader that fails
    // print its error under the same marker, so one broken row does not silence the readers after
    // it.
    if (!rows[i].reader.empty())
      read += p + "try: print('@@ %d ' % " + std::to_string(i) + " + (" + rows[i].reader +
              "))\nexcept Exception as e: print('@@ %d error: %s' % (" + std::to_string(i) + ", e))\n";
  }
  // All uploads have to exist before the first run of clean, as the loop below takes each one's
  // bytes first.
  c.python(build);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.item) + ": " + row.what);
    const std::string path = path_of(i, row);
    // Taken before the run because clean puts a new archive in place under the same name.
    const std::string before = get_file(c.dir / path);
    std::vector<std::string> args = row.args;
    args.push_back(path);
    const RunResult r = c.run(args);
    // An EXPECT lets the lines and the bytes of this row, and the rows after it, be checked even
    // when the status is wrong; the program's output is printed along with the failure.
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    // Output and errors are searched as one text because findings and refusals need not come on
    // the same stream. The order of the lines is not checked, and further lines do not fail the
    // row.
    for (const std::string& line : row.says)
      EXPECT_NE((r.out + r.err).find(replaced(line, path)), std::string::npos)
          << replaced(line, path) << "\n--- printed:\n" << r.out << r.err;
    // A refused upload must not be touched at all. Uploads with status 0 are judged through their
    // reader instead, since a rewrite changes their bytes.
    if (row.status == 2) {
      EXPECT_EQ(get_file(c.dir / path), before);
    }
  }
  // Runs after clean has gone over every row, so each reader sees the final file. The script is
  // skipped when no row asks for a reader.
  const std::string seen = read.empty() ? "" : c.python(read);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].reader.empty()) continue;
    SCOPED_TRACE(std::string(rows[i].item) + ": " + rows[i].what);
    // The blank at the end keeps row 1 from finding the line of row 10: "@@ 1 " does not occur in
    // "@@ 10 ".
    const std::string mark = "@@ " + std::to_string(i) + " ";
    const size_t at = seen.find(mark);
    // Without the marker there is nothing to cut out. The ASSERT leaves check_rows here, so the
    // readers of the rows after this one are not compared.
    ASSERT_NE(at, std::string::npos) << seen;
    const size_t end = seen.find('\n', at);
    // For "@@ 0 keep.txt" at offset 0 the marker is 5 long and the newline is at 13, so 13 - 0 - 5
    // = 8 characters are taken: "keep.txt".
    EXPECT_EQ(seen.substr(at + mark.size(), end - at - mark.size()), rows[i].sees);
  }
}

// A Python list in source form, pasted into calls such as lzh(...) or zipb(...). The first member
// goes by its name and the second stays, so a reader that sees just keep.txt afterwards proves the
// removal.
const std::string kAdAndKeep = "[('GOLDBBS.NFO', b'short ad'), ('keep.txt', b'k' * 40)]";

// 1 and beside it: an empty ZIP end record after another format's archive
// leaves it that format (read, the end record kept as trailing bytes); a
// whole ZIP after one is a second reading of the file, refused.
TEST(CleanUploadsE2e, AnotherFormatWithZipBytesAppended) {
  // A single member with the keywords. In this table it stands in one of two archives joined into
  // one file, and as those files are refused, the reader afterwards still finds ad.txt.
  const std::string keep_ad = "[('ad.txt', KEYS)]";
  // EOCD is the 4-byte signature and 18 zero bytes, so it is 22 bytes long and announces no
  // members; hence the "22 bytes after the archive's end". LHA and ARJ are rewritten and take
  // copies 001 to 003, while 7z and tar are just reported and take none. The tar.gz with a link
  // shows that the appended record does not hide the link from the check. In the joined files,
  // zipfile reads the ZIP at the end while unzip -t returns an error for it, which zip_names
  // reports as "(unzip refuses)".
  check_rows({
      {"1", "an LHA with an empty end record", "t.lzh", "put(lzh(" + kAdAndKeep + ") + EOCD)", {}, 0,
       {"%:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.001)", "%: 22 bytes after the archive's end kept as they are"},
       "lzh_names(P) + (' end record kept' if open(P, 'rb').read()[-22:] == EOCD else '')", "keep.txt end record kept"},
      {"1", "the same under --strict", "t.lzh", "put(lzh(" + kAdAndKeep + ") + EOCD)", {"--strict"}, 0,
       {"%:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.002)"}, "lzh_names(P)", "keep.txt"},
      {"1", "an ARJ with an empty end record", "t.arj", "put(arj(" + kAdAndKeep + ") + EOCD)", {}, 0,
       {"%:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.003)"}, "arj_names(P)", "keep.txt"},
      {"1", "a 7z with an empty end record", "t.7z", "put(sevenz(" + kAdAndKeep + ") + EOCD)", {}, 0,
       {"%:GOLDBBS.NFO: filename match, reported (a 7z archive is never rewritten)"}, "sevenz_names(P)",
       "GOLDBBS.NFO keep.txt"},
      {"1", "a tar.gz with an empty end record", "t.tgz", "put(tar(" + kAdAndKeep + ", 'w:gz') + EOCD)", {}, 0,
       {"%:GOLDBBS.NFO: filename match, reported (a tar archive is never rewritten)"}, "zip_test(P)", "unzip refuses"},
      {"1", "a tar.gz with a link and an empty end record", "t.tgz",
       "put(tar(" + kAdAndKeep + ", 'w:gz', links=[('evil', '/etc/passwd')]) + EOCD)", {}, 2,
       {"purgex: %: refused: unsafe: member \"evil\" is a link"}, "", ""},
      {"own", "a 7z with a ZIP appended", "t.7z", "put(sevenz(" + keep_ad + ") + zipb(" + kAdAndKeep + "))", {}, 2,
       {"purgex: %: refused: unsafe: ambiguous: the file reads as a 7z archive and as a ZIP archive, and readers "
        "differ on which"},
       "sevenz_names(P) + ' / ' + zip_names(P)", "ad.txt / GOLDBBS.NFO keep.txt (unzip refuses)"},
      {"own", "a tar.gz with a ZIP appended", "t.tgz", "put(tar(" + keep_ad + ", 'w:gz') + zipb(" + kAdAndKeep + "))",
       {}, 2, {"purgex: %: refused: unsafe: ambiguous: the file reads as a tar archive and as a ZIP archive, and readers "
               "differ on which"},
       "tar_names(P) + ' / ' + zip_names(P)", "ad.txt / GOLDBBS.NFO keep.txt (unzip refuses)"},
      {"own", "a tar.bz2 with a ZIP appended", "t.tbz", "put(tar(" + keep_ad + ", 'w:bz2') + zipb(" + kAdAndKeep + "))",
       {}, 2, {"purgex: %: refused: unsafe: ambiguous: the file reads as a tar archive and as a ZIP archive, and readers "
               "differ on which"},
       "", ""},
      {"own", "a RAR with a ZIP appended", "t.rar", "put(rar5(" + keep_ad + ") + zipb(" + kAdAndKeep + "))", {}, 2,
       {"purgex: %: refused: unsafe: ambiguous: the file reads as a RAR archive and as a ZIP archive, and readers "
        "differ on which"},
       "sevenz_names(P)", "ad.txt"},
      {"own", "an ARC with a ZIP appended", "t.arc", "put(arc_of([(b'KEEP.TXT', b'k' * 40)]) + zipb(" + keep_ad + "))",
       {}, 2, {"purgex: %: refused: unsafe: ambiguous: the file reads as an ARC archive and as a ZIP archive, and "
               "readers differ on which"},
       "zip_names(P)", "ad.txt (unzip refuses)"},
      {"own", "an LHA with a ZIP appended", "t.lzh", "put(lzh([('keep.txt', b'k' * 40)]) + zipb(" + keep_ad + "))", {},
       2, {"purgex: %: refused: unsafe: ambiguous: the file reads as an LHA archive and as a ZIP archive, and readers "
           "differ on which"},
       "zip_names(P)", "ad.txt (unzip refuses)"},
      {"own", "an ARJ with a ZIP appended", "t.arj", "put(arj([('keep.txt', b'k' * 40)]) + zipb(" + keep_ad + "))", {},
       2, {"purgex: %: refused: unsafe: ambiguous: the file reads as an ARJ archive and as a ZIP archive, and readers "
           "differ on which"},
       "zip_names(P)", "ad.txt (unzip refuses)"},
  });
}

// 2, 3, 4 and beside them: ZIP bytes that some reader takes for members are
// refused; members a reader extracts as files are judged whatever marks
// them directories; a member is judged under its Unicode Path name too.
TEST(CleanUploadsE2e, ZipBytesOutsideWhatTheDirectoryShows) {
  // Two complete ZIP files of one member each. Joined, the first lies before the first member of
  // the second: it is 141 bytes long and ends in a 22-byte end record, which therefore starts at
  // 141 - 22 = 119, the offset the refusal names.
  const std::string ad = "zipb([('ad.txt', KEYS)])", game = "zipb([('game.exe', b'MZ' + b'q' * 300)])";
  // With its directory record dropped, ad.txt leaves its local entry behind: a 30-byte header, 6
  // bytes of name and 31 bytes of deflated data make the 67 bytes the refusal counts. In the row
  // with the entry in between, keep1.txt takes 30 + 9 + 6 bytes, so the unlisted header is at 45.
  const std::string two = "zipb([('ad.txt', KEYS), ('keep.txt', b'k' * 40)])";
  // The common start of a refusal, to which a row adds what differs. It has to stay a std::string,
  // as the rows build their expected line with +.
  const std::string ambiguous_stub = "purgex: %: refused: unsafe: ambiguous: the ";
  // Replacing the last two bytes of the end record by 22 declares a comment of that length, and
  // the appended EOCD becomes that comment. A reader that starts from the file's end meets the
  // empty record first, so zipfile lists nothing, while 7z lists both members. In the rows on
  // disagreeing headers, replace(..., 1) changes the local name but not the one in the directory,
  // and z[8] = 0 turns the local method to stored. The name with one backslash is expected with
  // two, as clean prints it escaped.
  check_rows({
      {"2", "cat ad.zip game.zip", "t.zip", "put(" + ad + " + " + game + ")", {}, 2,
       {ambiguous_stub + "141 bytes before the first member hold another ZIP archive (its end record at 119)"},
       "zip_names(P)", "game.exe (unzip refuses)"},
      {"2", "a local entry the directory does not list, first", "t.zip", "put(drop_central(" + two + ", 0))", {}, 2,
       {"purgex: %: refused: unsafe: ambiguous: the 67 bytes before the first member hold a ZIP record at 0 that the "
        "central directory does not list, which a reader going by local headers takes for a member"},
       "zip_names(P)", "keep.txt"},
      {"2", "a local entry the directory does not list, between", "t.zip",
       "put(drop_central(zipb([('keep1.txt', b'j' * 40), ('ad.txt', KEYS), ('keep.txt', b'k' * 40)]), 1))", {}, 2,
       {"purgex: %: refused: unsafe: the bytes between members hold a local header at 45 that the central directory "
        "does not list, which a reader going by local headers takes for a member"},
       "zip_names(P)", "keep1.txt keep.txt"},
      {"2", "a comment ending in an empty end record", "t.zip", "z = " + two + "\nput(z[:-2] + struct.pack('<H', 22) + EOCD)",
       {}, 2, {}, "zip_names(P) + ' / ' + sevenz_names(P)", " (unzip refuses) / ad.txt keep.txt"},
      {"2", "a comment ending in an empty end record, a link member", "t.zip",
       "z = unix_made(zipb([('keep.txt', b'k' * 40), ('link', b'/etc/passwd', STORED, 0o120777 << 16)]))\n"
       "put(z[:-2] + struct.pack('<H', 22) + EOCD)",
       {}, 2, {}, "sevenz_names(P)", "keep.txt link"},
      {"2", "a second ZIP in the comment", "t.zip", "put(zipb([('keep.txt', b'k' * 40)], comment=" + ad + "))", {}, 2, {},
       "zip_names(P)", "ad.txt (unzip refuses)"},
      {"2", "a second ZIP and text in the comment", "t.zip",
       "put(zipb([('keep.txt', b'k' * 40)], comment=" + ad + " + b' uploaded at our BBS'))", {}, 2, {}, "zip_names(P)",
       "ad.txt (unzip refuses)"},
      {"2", "a local header signature in the comment", "t.zip",
       "put(zipb([('keep.txt', b'k' * 40)], comment=b'see PK\\x03\\x04 here'))", {}, 2,
       {"purgex: %: refused: unsafe: ambiguous: the archive comment holds a ZIP record signature at 4 bytes in, and "
        "readers differ on where the archive ends"},
       "", ""},
      {"3", "DOS directory attribute on data", "t.zip", "put(zipb([('ad.txt', KEYS, DEFLATED, 0x10), ('keep.txt', b'k' * 40)]))",
       {}, 0, {"%:ad.txt: keyword match (set 1), removed (stored as BBS_AD.001)"}, "zip_names(P)", "keep.txt"},
      {"3", "a Unix directory mode on data", "t.zip",
       "put(unix_made(zipb([('ad.txt', KEYS, DEFLATED, 0o40755 << 16), ('keep.txt', b'k' * 40)])))", {}, 0,
       {"%:ad.txt: keyword match (set 1), removed (stored as BBS_AD.002)"}, "zip_names(P)", "keep.txt"},
      {"3", "a name ending in a slash, with data", "t.zip", "put(zipb([('ad/', KEYS), ('keep.txt', b'k' * 40)]))", {}, 0,
       {"%:ad/: keyword match (set 1), removed (stored as BBS_AD.003)"}, "zip_names(P)", "keep.txt"},
      {"3", "a name ending in a backslash, with data", "t.zip",
       "put(zipb([('ad.txt\\\\', KEYS, DEFLATED, 0x10), ('keep.txt', b'k' * 40)]))", {}, 0,
       {"%:ad.txt\\\\: keyword match (set 1), removed (stored as BBS_AD.004)"}, "zip_names(P)", "keep.txt"},
      {"4", "Unicode Path GOLDBBS.NFO over NOTE.TXT", "t.zip",
       "u = b'GOLDBBS.NFO'\ni = zipfile.ZipInfo('NOTE.TXT', (2020, 1, 2, 3, 4, 6))\n"
       "i.extra = struct.pack('<HHBI', 0x7075, 5 + len(u), 1, zlib.crc32(b'NOTE.TXT')) + u\n"
       "f = io.BytesIO()\nwith zipfile.ZipFile(f, 'w') as z:\n"
       "    z.writestr(i, b'short ad')\n    z.writestr('keep.txt', b'k' * 40)\nput(f.getvalue())",
       {}, 0, {"%:NOTE.TXT: filename match, removed (stored as BBS_AD.005)"}, "zip_names(P)", "keep.txt"},
      {"own", "the two headers disagree on the name", "t.zip", "put(" + two + ".replace(b'ad.txt', b'GO.txt', 1))", {}, 2,
       {"purgex: %: refused: damaged: member \"ad.txt\": local header has another name"}, "zip_test(P)",
       "unzip refuses"},
      {"own", "the two headers disagree on the method", "t.zip", "z = bytearray(" + two + ")\nz[8] = 0\nput(bytes(z))",
       {}, 2, {"purgex: %: refused: damaged: member \"ad.txt\": local header has another method"}, "", ""},
  });
}

// 5, 6, 11, 12: self-extractors with long stubs; sizes and CRCs that the
// data does not bear out (the readers refuse those too); Zip64 end records
// of 3MF files; stray bytes after the end, kept in the rewrite.
TEST(CleanUploadsE2e, StubsSizesAndTheEnd) {
  // The order matters because the rows patch by position: index 0 is known.bin and index 1 is
  // big.bin. In a level 0 LHA header the original size is at 11 and the name starts at 22, so the
  // CRC-16 of big.bin is at 22 + 7. The ARJ rows set the original size at 16 and the CRC-32 at 20.
  // The ZIP rows change both the local header and the directory record, so that the two still
  // agree and the data alone contradicts them.
  const std::string members = "[('known.bin', FINGER), ('big.bin', BIG), ('keep.txt', b'k' * 40)]";
  // data.bin comes last and ends in 100,000 random bytes, which hardly compress. A byte 50,000
  // before the end of the archive therefore falls inside its packed data in ZIP, LHA and ARJ
  // alike. The fixed seed makes the same bytes on each run.
  const std::string large = "[('keep.txt', b'k' * 40), ('data.bin', bytes(range(256)) * 400 + random.Random(1).randbytes(100000))]";
  // Ends in a colon and a blank, ready for the decoder's reason. The ZIP row cuts these two
  // characters off and so accepts whatever follows the member's name.
  const std::string damaged_known = "purgex: %: refused: damaged: member \"known.bin\": ";
  // stub() seeds its random bytes with the size, so the reader script can make the same stub again
  // and compare it with the start of the rewritten file; the trailing bytes are checked in the
  // same way. lhasa gets the file with the stub cut off. Refused rows store nothing, so the
  // numbers run 001 to 004 for the stubs, 005 for the 3MF file and 006 for the single stray byte.
  // The row with 300 bytes takes 007 without asking for it, and the LHA after it expects 008.
  check_rows({
      {"5", "an LHA after a 70 KB stub", "t.exe", "put(stub(70000) + lzh(" + kAdAndKeep + "))", {}, 0,
       {"%:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.001)"},
       "lzh_names(P, 70000) + (' stub kept' if open(P, 'rb').read()[:70000] == stub(70000) else '')", "keep.txt stub kept"},
      {"5", "an LHA after a 300 KB stub", "t.exe", "put(stub(300000) + lzh(" + kAdAndKeep + "))", {}, 0,
       {"%:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.002)"}, "lzh_names(P, 300000)", "keep.txt"},
      {"5", "an ARJ after a 70 KB stub", "t.exe", "put(stub(70000) + arj(" + kAdAndKeep + "))", {}, 0,
       {"%:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.003)"}, "arj_names(P)", "keep.txt"},
      {"5", "an ARJ after a 300 KB stub", "t.exe", "put(stub(300000) + arj(" + kAdAndKeep + "))", {}, 0,
       {"%:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.004)"}, "arj_names(P)", "keep.txt"},
      {"6", "ZIP: a 300-byte ad said to be 70,000 (unzip goes by the CRC)", "t.zip",
       "z = bytearray(zipb(" + members + "))\nstruct.pack_into('<I', z, 22, 70000)\n"
       "struct.pack_into('<I', z, z.find(b'PK\\x01\\x02') + 24, 70000)\nput(bytes(z))",
       {}, 2, {damaged_known.substr(0, damaged_known.size() - 2)}, "zip_test(P)", "unzip takes"},
      {"6", "ZIP: a 6,000-byte ad with a wrong stored CRC", "t.zip",
       "z = bytearray(zipb(" + members + "))\nl = z.find(b'PK\\x03\\x04', 4)\nc = z.find(b'PK\\x01\\x02')\n"
       "c = z.find(b'PK\\x01\\x02', c + 4)\nstruct.pack_into('<I', z, l + 14, 0x12345678)\n"
       "struct.pack_into('<I', z, c + 16, 0x12345678)\nput(bytes(z))",
       {}, 2, {"purgex: %: refused: damaged: member \"big.bin\": CRC-32 does not match its data"}, "zip_test(P)",
       "unzip refuses"},
      {"6", "LHA: a 300-byte ad said to be 70,000", "t.lzh", "put(lha_patch(lzh(" + members + ", 0), 0, 11, '<I', 70000))",
       {}, 2, {damaged_known + "decodes to 300 bytes, not 70000"}, "lzh_test(P)", "lhasa refuses"},
      {"6", "LHA: a 300-byte ad said to be 19", "t.lzh", "put(lha_patch(lzh(" + members + ", 0), 0, 11, '<I', 19))", {},
       2, {damaged_known + "CRC-16 does not match its data"}, "lzh_test(P)", "lhasa refuses"},
      {"6", "LHA: a 6,000-byte ad with a wrong stored CRC", "t.lzh",
       "put(lha_patch(lzh(" + members + ", 0), 1, 22 + 7, '<H', 0x1234))", {}, 2,
       {"purgex: %: refused: damaged: member \"big.bin\": CRC-16 does not match its data"}, "lzh_test(P)",
       "lhasa refuses"},
      {"6", "ARJ: a 300-byte ad said to be 70,000", "t.arj", "put(arj_patch(arj(" + members + "), 0, 16, '<I', 70000))",
       {}, 2, {damaged_known + "bad ARJ Huffman tables or codes"}, "arj_test(P)", "arj refuses"},
      {"6", "ARJ: a 300-byte ad said to be 19", "t.arj", "put(arj_patch(arj(" + members + "), 0, 16, '<I', 19))", {}, 2,
       {damaged_known + "an ARJ match reaches before the data's start or past its size"}, "arj_test(P)", "arj refuses"},
      {"6", "ARJ: a 6,000-byte ad with a wrong stored CRC", "t.arj",
       "put(arj_patch(arj(" + members + "), 1, 20, '<I', 0x12345678))", {}, 2,
       {"purgex: %: refused: damaged: member \"big.bin\": CRC-32 does not match its data"}, "arj_test(P)",
       "arj refuses"},
      {"6", "ZIP: one flipped byte in a large member", "t.zip", "z = zipb(" + large + ")\nput(flip(z, len(z) - 50000))",
       {}, 2, {"purgex: %: refused: damaged: member \"data.bin\": "}, "zip_test(P)", "unzip refuses"},
      {"6", "LHA: one flipped byte in a large member", "t.lzh", "z = lzh(" + large + ", 1)\nput(flip(z, len(z) - 50000))",
       {}, 2, {"purgex: %: refused: damaged: member \"data.bin\": CRC-16 does not match its data"}, "lzh_test(P)",
       "lhasa refuses"},
      {"6", "ARJ: one flipped byte in a large member", "t.arj", "z = arj(" + large + ")\nput(flip(z, len(z) - 50000))",
       {}, 2, {"purgex: %: refused: damaged: member \"data.bin\": CRC-32 does not match its data"}, "arj_test(P)",
       "arj refuses"},
      {"11", "Zip64 with the classic end record all 0xFFFF (3MF)", "t.3mf",
       "put(zip64_end(zipb([('3D/3dmodel.model', b'<model/>' * 20), ('ad.txt', KEYS)])))", {}, 0,
       {"%:ad.txt: keyword match (set 1), removed (stored as BBS_AD.005)"}, "zip_names(P)", "3D/3dmodel.model"},
      {"12", "1 byte after a ZIP's end record", "t.zip", "put(zipb(" + kAdAndKeep + ") + b'\\x1a')", {}, 0,
       {"%:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.006)", "%: 1 byte after the archive's end kept as it is"},
       "zip_names(P) + (' kept' if open(P, 'rb').read()[-1:] == b'\\x1a' else '')", "keep.txt kept"},
      {"12", "300 bytes after a ZIP's end record", "t.zip", "put(zipb(" + kAdAndKeep + ") + random.Random(3).randbytes(300))",
       {}, 0, {"%: 300 bytes after the archive's end kept as they are"},
       "zip_names(P) + (' kept' if open(P, 'rb').read()[-300:] == random.Random(3).randbytes(300) else '')",
       "keep.txt kept"},
      {"12", "106 bytes after an LHA's end mark", "t.lzh", "put(lzh(" + kAdAndKeep + ") + random.Random(4).randbytes(106))",
       {}, 0, {"%:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.008)", "%: 106 bytes after the archive's end kept as they are"},
       "lzh_names(P) + (' kept' if open(P, 'rb').read()[-106:] == random.Random(4).randbytes(106) else '')",
       "keep.txt kept"},
  });
}

// 7, 8, 10, 14: what clean cannot examine is told, judged by name, size and
// stored CRC, and refused under --strict; what libarchive can read is read.
TEST(CleanUploadsE2e, NothingUnseenInSilence) {
  // A whole ZIP as the content of a member. Its finding is shown with both names, as in
  // "INNER.ZIP:ad.txt", and after the cleaning the outer archive still lists INNER.ZIP: the ad is
  // taken out of it, and it is not removed itself.
  const std::string inner = "zipb([('ad.txt', KEYS)])";
  // One member to be found by its content, one by its name and one to be kept. Where the content
  // cannot be decoded, the first is told as not examined while the second is still matched.
  const std::string three = "[('ad.txt', KEYS), ('GOLDBBS.NFO', b'x' * 8), ('keep.txt', b'k' * 40)]";
  // The two odd members are random bytes declared as compressed: 1 | 3 << 7 is 385, as the shift
  // binds first in Python. Both start with the same bytes of g, so the decoder gives the same
  // error for each, and the seed keeps that error the same from run to run. keep.txt has no such
  // fields and is stored plainly.
  const std::string odd_rar = "g = random.Random(2).randbytes(200)\n"
                              "put(rar5([('odd.bin', g, 1 | 3 << 7, 5000, 0), ('GOLDBBS.NFO', g[:50], 1 | 3 << 7, 8, 0),"
                              " ('keep.txt', b'k' * 40)]))";
  // The rows add the decoder's message after this. Those words are libarchive's own, so another
  // release of the library may word them differently and fail a row although clean behaves the
  // same.
  const std::string cannot = ": not examined: libarchive cannot decode it: ";
  // The AES members carry a CRC of 0, so known.bin cannot be matched by its fingerprint and is
  // told as not examined. The garbled ARJ keeps the real size and CRC, and there the same member
  // is removed without its content being read. No copy can be stored in either case, and the
  // finding says so. The row on ARJ chapters expects "BBS_AD.00" without the last digit, because
  // the rows before it store copies that no row counts.
  check_rows({
      // An archive inside is examined, and cleaned where its format is rewritten.
      {"7", "INNER.ZIP inside a ZIP", "t.zip", "put(zipb([('INNER.ZIP', " + inner + "), ('keep.txt', b'k' * 40)]))", {},
       0, {"%:INNER.ZIP:ad.txt: keyword match (set 1), removed"}, "zip_names(P)", "INNER.ZIP keep.txt"},
      {"7", "the same under --strict", "t.zip", "put(zipb([('INNER.ZIP', " + inner + "), ('keep.txt', b'k' * 40)]))",
       {"--strict"}, 0, {"%:INNER.ZIP:ad.txt: keyword match (set 1), removed"}, "", ""},
      {"7", "INNER.ZIP inside an LHA", "t.lzh", "put(lzh([('INNER.ZIP', " + inner + "), ('keep.txt', b'k' * 40)]))", {},
       0, {"%:INNER.ZIP:ad.txt: keyword match (set 1), removed"}, "", ""},
      {"7", "INNER.ZIP inside a 7z", "t.7z", "put(sevenz([('INNER.ZIP', " + inner + "), ('keep.txt', b'k' * 40)]))", {},
       0, {"%:INNER.ZIP:ad.txt: keyword match (set 1), reported (a 7z archive is never rewritten)"}, "", ""},
      {"8", "a 7z self-extractor, 1,000-byte stub", "t.exe", "put(stub(1000) + sevenz(" + three + "))", {}, 0,
       {"%:ad.txt: keyword match (set 1), reported (a 7z archive is never rewritten)"}, "sevenz_names(P)",
       "GOLDBBS.NFO ad.txt keep.txt"},
      {"8", "a 7z self-extractor, 70 KB stub", "t.exe", "put(stub(70000) + sevenz(" + three + "))", {}, 0,
       {"%:GOLDBBS.NFO: filename match, reported (a 7z archive is never rewritten)"}, "", ""},
      {"8", "a RAR 5 self-extractor, 70 KB stub", "t.exe", "put(stub(70000) + rar5(" + three + "))", {}, 0,
       {"%:ad.txt: keyword match (set 1), reported (a RAR archive is never rewritten)"}, "sevenz_names(P)",
       "ad.txt GOLDBBS.NFO keep.txt"},
      {"8", "a RAR 4 self-extractor, 300 KB stub", "t.exe",
       "put(stub(300000) + rar4([(b'ad.txt', KEYS), (b'keep.txt', b'k' * 40)]))", {}, 0,
       {"%:ad.txt: keyword match (set 1), reported (a RAR archive is never rewritten)"}, "", ""},
      {"8", "a v7 tar (no ustar magic)", "t.tar", "put(v7(tar(" + three + ", fmt=tarfile.USTAR_FORMAT)))", {}, 0,
       {"%:ad.txt: keyword match (set 1), reported (a tar archive is never rewritten)"},
       "tar_names(P) + ' ' + str(open(P, 'rb').read(262)[257:262])", "ad.txt GOLDBBS.NFO keep.txt b'\\x00\\x00\\x00\\x00\\x00'"},
      {"8", "WinZip AES members (CRC 0)", "t.zip", "put(aes_zip([('ad.txt', KEYS), ('GOLDBBS.NFO', b'x' * 8), ('known.bin', FINGER)]))",
       {}, 0,
       {"%:ad.txt: not examined: encrypted", "%:known.bin: not examined: encrypted",
        "%:GOLDBBS.NFO: filename match, removed (not stored: its content cannot be read (encrypted))"},
       "subprocess.run(['unzip', '-Z1', P], stdout=subprocess.PIPE).stdout.decode().replace('\\n', ' ').strip()",
       "ad.txt known.bin"},
      {"8", "WinZip AES under --strict", "t.zip", "put(aes_zip([('ad.txt', KEYS), ('keep.txt', b'k' * 40)]))",
       {"--strict"}, 2, {"purgex: %: refused: member \"ad.txt\" is encrypted (--strict)"}, "", ""},
      {"8", "a 7z with encrypted data", "t.7z", "put(sevenz(" + three + ", '-psecret'))", {}, 0,
       {"%:ad.txt: not examined: encrypted",
        "%:GOLDBBS.NFO: filename match, reported (a 7z archive is never rewritten) (not examined: encrypted)"},
       "", ""},
      {"8", "a 7z with encrypted headers", "t.7z", "put(sevenz(" + three + ", '-psecret', '-mhe=on'))", {}, 2,
       {"purgex: %: refused: not supported: encrypted: The archive header is encrypted, but currently not supported"},
       "", ""},
      {"10", "RAR members libarchive cannot decode", "t.rar", odd_rar, {}, 0,
       {std::string("%:odd.bin") + cannot + "Unsupported block header size (was 6, max is 2)",
        "%:GOLDBBS.NFO: filename match, reported (a RAR archive is never rewritten) (not examined: libarchive cannot "
        "decode it: Unsupported block header size (was 6, max is 2))"},
       "sevenz_names(P)", "odd.bin GOLDBBS.NFO keep.txt"},
      {"10", "the same under --strict", "t.rar", odd_rar, {"--strict"}, 2,
       {std::string("purgex: %: refused: member \"odd.bin\" not examined: libarchive cannot decode it: ") +
        "Unsupported block header size (was 6, max is 2) (--strict)"},
       "", ""},
      {"10", "7z members of a codec libarchive lacks (Deflate64)", "t.7z", "put(sevenz(" + three + ", '-m0=Deflate64'))",
       {}, 0, {std::string("%:ad.txt") + cannot + "Unknown codec ID: 40109"}, "", ""},
      {"10", "7z members behind a filter libarchive lacks (ARM64)", "t.7z", "put(sevenz(" + three + ", '-mf=ARM64'))", {},
       0, {std::string("%:ad.txt") + cannot + "Unexpected codec ID: a"}, "", ""},
      {"10", "a 7z with the BCJ2 filter", "t.7z", "put(sevenz(" + three + ", '-mf=BCJ2'))", {}, 0,
       {"%:ad.txt: keyword match (set 1), reported (a 7z archive is never rewritten)"}, "", ""},
      {"10", "a 7z with the Delta filter", "t.7z", "put(sevenz(" + three + ", '-mf=Delta:4'))", {}, 0,
       {"%:ad.txt: keyword match (set 1), reported (a 7z archive is never rewritten)"}, "", ""},
      {"10", "a 7z of PPMd", "t.7z", "put(sevenz(" + three + ", '-m0=PPMd'))", {}, 0,
       {"%:ad.txt: keyword match (set 1), reported (a 7z archive is never rewritten)"}, "", ""},
      {"10", "Delta before PPMd, which libarchive does not take", "t.7z",
       "put(sevenz(" + three + ", '-mf=Delta:4', '-m0=PPMd'))", {}, 0,
       {std::string("%:ad.txt") + cannot + "Unsupported filter 3 for 30401"}, "", ""},
      {"10", "a sparse pax tar", "t.tar",
       "os.makedirs('sp.tmp', exist_ok=True)\nopen('sp.tmp/ad.txt', 'wb').write(KEYS)\n"
       "with open('sp.tmp/sparse.bin', 'wb') as f: f.truncate(1 << 20); f.seek(500000); f.write(b'data')\n"
       "run(['tar', '--sparse', '-H', 'pax', '-cf', os.path.abspath('sp.tar'), 'ad.txt', 'sparse.bin'], 'sp.tmp')\n"
       "put(open('sp.tar', 'rb').read())\nshutil.rmtree('sp.tmp')\nos.remove('sp.tar')",
       {}, 0, {"%:ad.txt: keyword match (set 1), reported (a tar archive is never rewritten)"}, "tar_names(P)",
       "ad.txt sparse.bin"},
      {"14", "a garbled ARJ", "t.arj",
       "put(arj([('GOLDBBS.NFO', b'short ad'), ('known.bin', FINGER), ('ad.txt', KEYS), ('keep.txt', b'k' * 40)], '-gsecret'))",
       {}, 0,
       {"%:GOLDBBS.NFO: filename match, removed (not stored: its content cannot be read (encrypted))",
        "%:known.bin: fingerprint match, removed (not stored: its content cannot be read (encrypted))",
        "%:ad.txt: not examined: encrypted"},
       "arj_names(P, '-gsecret')", "ad.txt keep.txt"},
      {"14", "a garbled ARJ under --strict", "t.arj", "put(arj(" + kAdAndKeep + ", '-gsecret'))", {"--strict"}, 2,
       {"purgex: %: refused: member \"GOLDBBS.NFO\" is encrypted (--strict)"}, "", ""},
      {"14", "ARJ chapters", "t.arj",
       "src = os.path.abspath('src.tmp')\ntree(src, " + kAdAndKeep + ")\n"
       "os.makedirs(os.path.dirname(P), exist_ok=True)\n"
       "run(['arj', 'ac', '-y', os.path.abspath(P), 'GOLDBBS.NFO'], src)\n"
       "run(['arj', 'ac', '-y', os.path.abspath(P), 'keep.txt'], src)\nshutil.rmtree(src)",
       {}, 0, {"%:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.00"}, "arj_test(P) + ' ' + arj_names(P)",
       "arj takes keep.txt"},
  });
}

// 9, 13, 15: names as real archivers write them, and the LHA headers of
// other systems, read; names shown as UTF-8 in lines and in refusals.
TEST(CleanUploadsE2e, NamesAndHeadersOfOtherSystems) {
  // The doubled backslashes leave the escapes for Python to resolve, so the script itself stays
  // plain ASCII. Accented Latin, Cyrillic and Japanese names are covered, each with the keywords
  // as content so that each is named in a finding.
  const std::string wide = "[('caf\\u00e9.nfo', KEYS), ('\\u0444\\u0430\\u0439\\u043b.txt', KEYS), "
                           "('\\u65e5\\u672c.txt', KEYS), ('keep.txt', b'k' * 40)]";
  // The same names as the UTF-8 bytes clean has to print: U+00E9 is C3 A9. A C++ hex escape
  // swallows every hex digit that follows it, so in a new name a letter from a to f or a digit
  // directly after one needs the literal split.
  const std::vector<std::string> wide_lines = {"%:caf\xc3\xa9.nfo: keyword match (set 1), reported",
                                               "%:\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt: keyword match (set 1), reported",
                                               "%:\xe6\x97\xa5\xe6\x9c\xac.txt: keyword match (set 1), reported"};
  // Completes the three findings with the reason nothing is removed. With "a 7z archive is never
  // rewritten" each line ends in "reported (a 7z archive is never rewritten)", so the 7z, RAR and
  // tar rows can share the names above.
  auto lines = [&](const char* note) {
    std::vector<std::string> out;
    // Each line is copied, which leaves wide_lines as it is for the next row's call.
    for (const std::string& l : wide_lines) out.push_back(l + " (" + note + ")");
    return out;
  };
  // The names are bytes, as lha_member takes them, with a NUL in the middle. Python reads up to
  // three octal digits after the backslash, so the text behind \0 must not begin with one. The
  // name to be judged is what comes before the NUL; matching the whole of it against the list
  // would miss the ad.
  const std::string nul_names = "[(b'GOLDBBS.NFO\\0uploaded from our BBS', b'short ad'), (b'keep.txt\\0a note', b'k' * 40)]";
  // Lacks the last digit and the closing bracket, which the rows add: "1)" gives BBS_AD.001). The
  // rows before the LHA ones report or refuse and store nothing, so the six LHA rows count from 1
  // to 6 in table order.
  const std::string removed = "%:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.00";
  // In the CP437 name the byte 0x82 has to come out as U+00E9, and in the other RAR 4 name the
  // part after the NUL is the one shown. The damaged 7z has byte 40 flipped, 8 bytes behind the
  // 32-byte start header, so the member's data breaks and its name can still be read. In the last
  // row the base header says keep.txt and the extension GOLDBBS.NFO: the extension decides, and
  // other.txt alone is left.
  check_rows({
      {"9", "7z names accented, Cyrillic, Japanese", "t.7z", "put(sevenz(" + wide + "))", {}, 0,
       lines("a 7z archive is never rewritten"), "", ""},
      {"9", "RAR 5 names accented, Cyrillic, Japanese", "t.rar", "put(rar5(" + wide + "))", {}, 0,
       lines("a RAR archive is never rewritten"), "sevenz_names(P)",
       "caf\xc3\xa9.nfo \xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt \xe6\x97\xa5\xe6\x9c\xac.txt keep.txt"},
      {"9", "RAR 4 names in CP437 and in its Unicode field", "t.rar",
       "put(rar4([(b'caf\\x82.nfo', KEYS), (b'f.txt\\0\\x04\\x55\\x44\\x30\\x39\\x3b\\x00.txt', KEYS), (b'keep.txt', b'k' * 40)]))",
       {}, 0,
       {"%:caf\xc3\xa9.nfo: keyword match (set 1), reported (a RAR archive is never rewritten)",
        "%:\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt: keyword match (set 1), reported (a RAR archive is never rewritten)"},
       "", ""},
      {"15", "tar names in UTF-8", "t.tar", "put(tar(" + wide + "))", {}, 0, lines("a tar archive is never rewritten"),
       "tar_names(P)", "caf\xc3\xa9.nfo \xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt \xe6\x97\xa5\xe6\x9c\xac.txt keep.txt"},
      {"15", "a refusal names a tar link in UTF-8", "t.tar",
       "put(tar([('keep.txt', b'k' * 40)], links=[('\\u0444\\u0430\\u0439\\u043b', '/etc/passwd')]))", {}, 2,
       {"purgex: %: refused: unsafe: member \"\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb\" is a link"}, "", ""},
      {"15", "a refusal names a damaged 7z member in UTF-8", "t.7z",
       "put(flip(sevenz([('caf\\u00e9.nfo', KEYS), ('keep.txt', b'k' * 40)]), 40))", {}, 2,
       {"purgex: %: refused: damaged: member \"caf\xc3\xa9.nfo\": Decompression failed(9)"}, "", ""},
      {"13", "LHA level 3 headers", "t.lzh", "put(lha_of([(b'GOLDBBS.NFO', b'short ad'), (b'keep.txt', b'k' * 40)], 3))", {}, 0, {removed + "1)"}, "lzh_names(P)",
       "keep.txt"},
      {"13", "LHA level 2 header sizes 2 bytes short (OS-9)", "t.lzh",
       "put(lha_of([(b'GOLDBBS.NFO', b'short ad'), (b'keep.txt', b'k' * 40)], 2, b'K', 2))", {}, 0, {removed + "2)"},
       "lzh_names(P)", "keep.txt"},
      {"13", "a comment after a NUL in the name, level 0", "t.lzh", "put(lha_of(" + nul_names + ", 0))", {}, 0,
       {removed + "3)"}, "lzh_names(P)", "keep.txt"},
      {"13", "a comment after a NUL in the name, level 1 (Amiga)", "t.lzh", "put(lha_of(" + nul_names + ", 1, b'A'))",
       {}, 0, {removed + "4)"}, "lzh_names(P)", "keep.txt"},
      {"13", "a comment after a NUL in the name, level 2", "t.lzh", "put(lha_of(" + nul_names + ", 2, b'A'))", {}, 0,
       {removed + "5)"}, "lzh_names(P)", "keep.txt"},
      {"own", "an LHA whose extension name differs from its base name", "t.lzh",
       "name, data = b'keep.txt', b'short ad'\next = bytes([1]) + b'GOLDBBS.NFO' + struct.pack('<H', 0)\n"
       "h = b'-lh0-' + struct.pack('<IIIBB', len(data) + len(ext), len(data), 0x50213061, 0x20, 1) + bytes([len(name)])"
       " + name + struct.pack('<H', crc16(data)) + b'M' + struct.pack('<H', len(ext))\n"
       "put(bytes([len(h), sum(h) & 0xFF]) + h + ext + data + lha_member(b'other.txt', b'k' * 40, 1) + b'\\0')",
       {}, 0, {removed + "6)"}, "lzh_names(P)", "other.txt"},
  });
}

// 16: an upload that would cost without end is refused quickly, and the
// reader process stays small (its peak resident memory, measured as a
// child's by Python, below the 64 MB bound).
TEST(CleanUploadsE2e, CostlyUploadsAreRefusedWithinBounds) {
  // This test does not go through check_rows, because it needs the time and the memory of each run
  // besides its output. The directory with its configuration is the same.
  CleanDir c;
  // The first upload asks for a dictionary of 1 << 30 bytes. '-mhc=off' leaves the 7z header
  // uncompressed so that the codec's bytes can be found and patched. The header's checksum at 28
  // is made again before the one at 8, which covers bytes 12 to 31 and so includes it. The second
  // declares a member of 8 GiB and brings 6,000 bzip2 streams of 900,000 zeros each, 5.4 billion
  // bytes to unpack from a small file.
  c.python(R"(
import bz2
def seven_dictionary(b, size):
    b = bytearray(b)
    off, length = struct.unpack('<QQ', b[12:28])
    at = b.find(b'\x03\x01\x01\x05', 32 + off)
    struct.pack_into('<I', b, at + 5, size)
    struct.pack_into('<I', b, 28, zlib.crc32(b[32 + off:32 + off + length]))
    struct.pack_into('<I', b, 8, zlib.crc32(b[12:32]))
    return bytes(b)
P = 'up/dict.7z'
put(seven_dictionary(sevenz([('ad.txt', KEYS), ('keep.txt', b'k' * 400)], '-mhc=off', '-m0=LZMA'), 1 << 30))
i = tarfile.TarInfo('zeros.bin'); i.size = 8 << 30; i.mtime = 1577934246
P = 'up/bomb.tbz'
put(bz2.compress(i.tobuf(format=tarfile.GNU_FORMAT), 9) + bz2.compress(b'\0' * 900000, 9) * 6000)
)");
  // An upload, by its path in the scratch directory, and the beginning of the reason it must be
  // refused for.
  struct Case {
    const char* file;
    // The dictionary must be refused for its memory. The text for the tar stops after "examine: ",
    // so the test leaves open which bound ends it.
    const char* reason;
  };
  // Each upload is measured by a Python process of its own, so the peak of one cannot show up in
  // the figures of the other.
  for (const Case& k : {Case{"up/dict.7z", "too costly to examine: memory"},
                        Case{"up/bomb.tbz", "too costly to examine: "}}) {
    SCOPED_TRACE(k.file);
    // Python starts clean as its child and waits for it, after which RUSAGE_CHILDREN gives the
    // largest resident size among the children it has waited for. clean is the one child this
    // script starts, so the figure does not include Python itself; on Linux it is in kilobytes.
    // The three numbers are printed first, on one line, and clean's error output follows for the
    // search below. The option -n asks for no change to the upload.
    const std::string measured = c.python(
        "import resource, time\nt = time.time()\n"
        "r = subprocess.run(['" + std::string(native_binary()) + "', 'clean', '-c', 'p.cfg', '-n', '" + k.file +
        "'], stdout=subprocess.PIPE, stderr=subprocess.PIPE)\n"
        "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, int(time.time() - t))\n"
        "print(r.stderr.decode(), end='')\n");
    // The start value is not one clean is expected to return, so it cannot pass for a result.
    int status = -1;
    long peak_kb = 0, seconds = 0;
    // All three numbers have to be read before they are compared. The ASSERT ends the test
    // otherwise, because zeros left in peak_kb and seconds would pass both bounds below.
    ASSERT_EQ(sscanf(measured.c_str(), "%d %ld %ld", &status, &peak_kb, &seconds), 3) << measured;
    EXPECT_EQ(status, 2) << measured;
    // For the first case the text looked for is "purgex: up/dict.7z: refused: unsafe: too costly
    // to examine: memory".
    EXPECT_NE(measured.find(std::string("purgex: ") + k.file + ": refused: unsafe: " + k.reason), std::string::npos)
        << measured;
    // 64 * 1024 is 65,536 kilobytes, the unit in which Linux reports the peak. Unpacking into
    // memory, or setting up the declared dictionary of 1 GiB and using it, would go far beyond
    // that.
    EXPECT_LT(peak_kb, 64 * 1024) << measured;
    // Whole seconds, cut off by int(), so 59.9 counts as 59. The bound is wide enough for a slow
    // machine and still tells a refusal from a run that unpacks without end.
    EXPECT_LT(seconds, 60) << measured;
  }
}

}  // namespace
