// Every width that differs between the 32-bit OS/2 build and the 16-bit DOS
// build. The rest of the code names these concepts, never the numbers.
// The build chooses the profile with PURGEX_PROFILE_OS2 or PURGEX_PROFILE_DOS.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(PURGEX_PROFILE_DOS) == defined(PURGEX_PROFILE_OS2)
#error "define exactly one of PURGEX_PROFILE_DOS and PURGEX_PROFILE_OS2"
#endif

// The 16-bit build's one data area and the part its static data takes:
// named here for every program, as the native one warns when the master no
// longer fits what is left of it.
inline constexpr size_t kDosDataAreaBytes = 65536;
inline constexpr size_t kDosStaticDataBytes = 16384;
inline constexpr size_t kDosHeapBudget = kDosDataAreaBytes - kDosStaticDataBytes;

#if defined(PURGEX_PROFILE_DOS)

// The DOS build's native int: counters, configured numbers, counts.
using Int = int16_t;
// Banner build name.
inline constexpr char kBuildName[] = "(16-bit DOS)";
// Path fields: DOS allows 143 characters and the end mark.
inline constexpr int kPathChars = 143;
// Name-list slot: 13 characters and the end mark (8.3 names need 12).
inline constexpr int kNameSlotChars = 13;
// File names are 8.3: at most 12 characters.
inline constexpr int kFileNameChars = 12;
// Only valid 8.3 names are listed by the directory enumeration.
inline constexpr bool kShortNamesOnly = true;
// Stored copies get a three-digit extension at most: an 8.3 file system
// cannot hold BBS_AD.1000.
inline constexpr long kMaxStorageNumber = 999;
// The program's one 64 KB data area. The static data (Config with its
// keyword-set table, the text buffers, the stack) takes about 16 KB; every
// heap allocation of a run comes out of what is left.
inline constexpr size_t kDataArea = kDosDataAreaBytes;
inline constexpr size_t kStaticData = kDosStaticDataBytes;
inline constexpr size_t kHeapBudget = kDosHeapBudget;
// Files are fingerprinted through the one disk buffer.
inline constexpr bool kOwnFingerprintBuffer = false;

#else

using Int = int32_t;
inline constexpr char kBuildName[] = "(32-bit OS/2)";
// OS/2 paths: 259 characters and the end mark.
inline constexpr int kPathChars = 259;
// Name-list slot of 512 bytes.
inline constexpr int kNameSlotChars = 511;
// HPFS names have up to 255 characters.
inline constexpr int kFileNameChars = 255;
inline constexpr bool kShortNamesOnly = false;
// The storage number is a signed 32-bit counter; the native program, on
// this profile's widths, numbers its stored copies up to the same.
inline constexpr long kMaxStorageNumber = INT32_MAX;
// No modelled data area: the heap is the host's.
inline constexpr size_t kHeapBudget = SIZE_MAX;
// A file the database can hold (below 65536 bytes) is fingerprinted in one
// read, through a buffer of its own, where the disk buffer takes eight.
inline constexpr bool kOwnFingerprintBuffer = true;

#endif

// The storage number has the width of the build's int.
using StorageNumber = Int;

static_assert(sizeof(Int) == 2 || sizeof(Int) == 4, "Int is the build's native int");
static_assert(kFileNameChars <= kPathChars, "a file name fits in a path");
static_assert(kMaxStorageNumber <= INT32_MAX, "storage numbers fit the counter");
