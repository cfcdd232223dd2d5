// The operating-system services the program needs: files, directories,
// processes, the clock, memory. This is the one interface; the host
// implementation behind it stands in for the OS/2 and DOS services and
// behaves as those systems do (see the README, "On this host").
//
// Paths given to these functions are target paths: `\` and `/` both separate
// components, names resolve without regard to case, and `X:` maps to the host
// directory named by the environment variable PURGEX_DRIVE_X.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/build_profile.h"
#include "hostpath/resolve.h"

// ---- Sharing modes --------------------------------------------------------

// What an open lets other processes do with the file while it stays open.
// An open that conflicts with another process's open fails.
enum Sharing {
  kDenyNone,       // others may read and write
  kDenyWrite,      // others may only read
  kDenyReadWrite,  // others may not open the file at all
};

// ---- Names ----------------------------------------------------------------

// True when name matches the DOS/OS2 wildcard pattern: `*` any run, `?` one
// character, case-insensitive, and a trailing ".*" also matches a name with
// no dot at all (so "*.*" matches every name).
bool wildcard_match(const char* pattern, const char* name);

// True when name is a valid 8.3 name (bytes 0x80-0xFF allowed).
bool is_short_name(const char* name);

// ---- Streams --------------------------------------------------------------

// A buffered stream. Text streams ("rt", "at") write each line feed as CR LF
// and read CR LF as a line feed; binary streams pass bytes unchanged.
struct Stream;

// Opens path with mode "rt", "rb" or "r+b" (existing file), "at" (created
// when missing, every write at the end) or "wb" (created or emptied), with
// the given sharing. Newly created files are ordinary read-write files.
// Returns nullptr when the file cannot be opened.
Stream* open_stream(const char* path, const char* mode, Sharing sharing);

// Reads one line as fgets does: at most size - 1 bytes, stopping after a line
// feed, always terminated. Returns false at end of file when nothing was read.
bool read_line(Stream* stream, char* buffer, int size);

// Reads up to size bytes; returns the number read (0 at end or on error).
size_t read_bytes(Stream* stream, void* buffer, size_t size);

// Writes size bytes; returns the number accepted (fewer after an error).
size_t write_bytes(Stream* stream, const void* data, size_t size);

// Formatted write, as fprintf. Returns the count of bytes or -1 on error.
int print_to(Stream* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Moves to offset bytes from the start (offset -1: to the end). 0 or -1.
int seek_stream(Stream* stream, long offset);

// Hands buffered data to the system and, with durable, to the disk.
// Returns 0, or -1 when any write of the stream has failed so far.
int flush_stream(Stream* stream, bool durable);

// True when path still names the file the stream has open: it has not been
// replaced or removed since the open.
bool stream_is_at(Stream* stream, const char* path);

// Closes the stream (flushing it). Returns 0, or -1 when a write failed.
int close_stream(Stream* stream);

// Closes every stream still open except the console. Returns the count
// closed, or -1 when one of them failed to close cleanly.
int close_all_streams();

// ---- Console --------------------------------------------------------------

// Formatted text to standard output (a text stream: LF becomes CR LF).
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text to standard output (LF becomes CR LF).
void console_text(const char* text);

// The text and one line feed to standard output.
void console_line(const char* text);

// Pushes pending console output to the system (before a pause or a child).
void console_flush();

// ---- Handles --------------------------------------------------------------

enum Access {
  kReadOnly,
  kReadWrite,      // created when missing (ordinary file), never emptied
  kReadWriteNew,   // created; fails when the name exists already
};

// Opens path unbuffered, binary. Returns a handle or -1.
int open_handle(const char* path, Access access, Sharing sharing);
// Bytes read, 0 at the end, -1 on error.
int read_handle(int handle, void* buffer, int size);
// Bytes written (fewer than size, or -1, on error).
int write_handle(int handle, const void* data, int size);
// 0, or -1 on error.
int close_handle(int handle);

// The last-write time; the host keeps its full precision.
struct FileTime {
  int64_t seconds;
  int32_t nanoseconds;
};
// 0, or -1 on error.
int get_file_time(int handle, FileTime* time);
int set_file_time(int handle, const FileTime& time);

// ---- Directory enumeration -----------------------------------------------

// Which file a name stood for when it was looked at: a file replaced,
// rewritten or resized since then no longer has the same identity.
struct FileId {
  uint64_t device;
  uint64_t inode;
  int64_t size;
  int64_t mtime_seconds;
  int32_t mtime_nanoseconds;
};

// One normal file found by the enumeration.
struct FileEntry {
  char name[kFileNameChars + 1];  // as stored on disk
  uint32_t size;                  // 0xFFFFFFFF for anything larger
  FileId id;                      // the file as it was when listed
};

struct FindState;

// Starts listing the normal files matching pattern (a path whose last
// component may hold wildcards): regular files only, no symbolic links, no
// names beginning with "." (hidden), no directories or devices; a name is
// listed only when its upper-cased form resolves back to the same entry; the
// DOS build lists only 8.3 names; a name holding a character that the
// target systems forbid in names (control characters and "*/:<>?\|) is
// never listed, as no target path could name that one file. Returns 0 and
// fills entry and *state when one is found; otherwise non-zero and *state
// is null.
int find_first(const char* pattern, FileEntry* entry, FindState** state);
// Next match: 0 and entry filled, non-zero when there are no more.
int find_next(FindState* state, FileEntry* entry);
// Opens the file that the listing gave last, read-only and unbuffered, in
// the listing's own directory: the entry as it was listed, without finding
// its name again. Sharing as open_handle. Returns a handle or -1.
int open_listed_handle(FindState* state, Sharing sharing);
// Ends the listing (null allowed).
void find_close(FindState* state);

// ---- Files ----------------------------------------------------------------

// True when something exists at path (a file, a directory, even a link to
// nothing), whether or not it can be opened.
bool path_exists(const char* path);
// Read-only attribute: the owner write bit is clear.
bool is_read_only(const char* path);
// Clears the read-only attribute of the regular file path names, never
// through a symbolic link (a link is refused). 0 or -1.
int set_writable(const char* path);
// Removes the file. 0 or -1.
int delete_file(const char* path);

// True while path (not following a final symbolic link) still names the
// file that id describes, unchanged.
bool is_same_file(const char* path, const FileId& id);
// True when the open handle is the file that id describes, unchanged.
bool handle_is_same_file(int handle, const FileId& id);
// True when the open handle is the very file that id describes (same device
// and inode), whatever has been written to it since.
bool handle_is_file(int handle, const FileId& id);
// True when this process holds the file that id describes open through a
// handle or stream (its log, list file, database or name list while open).
bool held_by_this_process(const FileId& id);
// Removes the file only while path still names the file that id describes.
// 0, or -1 when it names another file, none, or cannot be removed.
int delete_file_if_same(const char* path, const FileId& id);

// Creates a new, empty, uniquely named hidden file (.purgex-XXXXXX) in the
// directory that holds target_path and opens it as a read-write handle with
// deny-read-write sharing. The file is locked as in use until it is
// published, replaced or deleted (or the process ends), so that no sweep
// removes it. Its host path goes to *temp_host_path. Returns the handle or -1.
int create_temp_handle_beside(const char* target_path, std::string* temp_host_path);

// Makes the closed host file temp_host_path durable and gives it the name
// target_path, only when nothing has that name yet: a copy appears under
// its name whole or not at all, and never over another file. 0, or -1 (the
// temporary file is then removed).
int publish_file(const std::string& temp_host_path, const char* target_path);

// Creates a new, empty, uniquely named file in the directory that holds
// target_path and opens it "wb" with deny-read-write sharing, locked as in
// use as create_temp_handle_beside does. Its host path goes to
// *temp_host_path. Returns nullptr when no file can be made there.
Stream* create_temp_beside(const char* target_path, std::string* temp_host_path);

// Removes a temporary file by the host path that create_temp_beside or
// create_temp_handle_beside gave (not resolved again). 0 or -1.
int delete_temp_file(const std::string& temp_host_path);

// Removes the temporary files in the directory where create_temp_beside
// makes them for target_path that no live process holds (left by a run that
// was killed); never one in use, a link or anything but a regular file.
// Returns the count removed, or -1 when the directory cannot be read.
int sweep_temp_files_beside(const char* target_path);
// The same for the directory where create_temp_handle_beside makes the
// temporary files for target_path.
int sweep_temp_handles_beside(const char* target_path);

// Makes the closed host file temp_host_path durable and gives it the first
// free name among target_prefix followed by first..last in three digits or
// more (".001"), never over another file: a name that a file holds, or
// takes meanwhile, passes to the next number; a name held by anything else
// (a directory, a link) ends the search. *number gets the number used, or
// on failure the last one tried. 0; -1 when none of them is free (errno
// EEXIST) or the file cannot be published. The temporary file is removed on
// failure.
int publish_file_numbered(const std::string& temp_host_path, const char* target_prefix, long first,
                          long last, long* number);

// Renames the host file temp_host_path over target_path, so that the target
// is replaced whole or not at all. When target_path is a symbolic link its
// final target is replaced and the link stays; an existing target's
// permission bits are kept. 0 or -1 (the temporary file is then removed).
int replace_file(const std::string& temp_host_path, const char* target_path);

// ---- Processes ------------------------------------------------------------

// Starts program with argv (program first, null-terminated) and waits for
// it. A program token without a separator is looked up along PATH; a file
// the kernel will not execute runs through the interpreter named by COMSPEC,
// else /bin/sh. Returns its exit status, or -1 when it cannot start.
int run_program(const char* program, char* const argv[]);

// Value of the environment variable, names compared ignoring case; nullptr
// when not set.
const char* get_env(const char* name);

// Ends the process with code & 0xFF (the host keeps 8 bits of it).
[[noreturn]] void end_process(int code);

// ---- Clock (a fake one is linked into the logic tests) --------------------

struct Date {
  int day, month, year;  // year with four digits
};
struct TimeOfDay {
  int hour, minute, second;
};

// Whole seconds of local time; only differences are used.
int32_t clock_seconds();
Date get_date();
TimeOfDay get_time();
// Pauses that long (the console is flushed first).
void sleep_seconds(int seconds);

// ---- Memory ---------------------------------------------------------------

// Takes bytes from the program's data area (the DOS build models its 64 KB
// area with kHeapBudget). Zero-filled; never given back. nullptr when the
// request cannot be met (bytes == 0 included).
void* take_memory(size_t bytes);
