// The likely-ad score: how much of what BBS advertisements share (board
// words in any case, phone numbers, modem speeds, the sysop's name, short
// centred lines of art) a file's text holds, for the files that no
// configured detector knows. One table below holds every feature, its
// weight and the threshold; likely_ad_score counts the features in one
// file's first kLikelyWindow bytes, and the counts say which fired.
//
// The caller's rule: FILE_ID.DIZ and DESC.SDI (likely_exempt_name) are the
// descriptions that upload processors and file lists read, and they name
// boards as often as ads do; a caller never removes them for this score,
// whatever it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Bytes of a file that the score reads at most: its first 64 KB. Ads are
// far shorter; what follows them in a longer file is the file's own text.
inline constexpr size_t kLikelyWindow = 65536;

// The features, in the order of kLikelyFeatures.
enum LikelyFeature : int {
  kLikelyBbs,           // "BBS" in any case, "B.B.S.", "bulletin board"
  kLikelySysop,         // sysop, sysops, co-sysop
  kLikelyBoard,         // board, boards, mailbox
  kLikelyNode,          // node, nodes
  kLikelyOnline,        // online, on-line
  kLikelyCall,          // call, calls, caller, dial
  kLikelyModem,         // modem, baud, bps, ISDN, telnet, USR, HST, ZyXEL
  kLikelySpeed,         // 14.4, 28k8, 33.6K, 14,400, 28800, 2400 bps
  kLikelyStandard,      // v.32bis, v34, V.90, V.FC, V.Everything
  kLikelyRatio,         // ratio, ratios, file ratio
  kLikelyTransfer,      // upload, download and their forms
  kLikelyElite,         // elite, leech, warez, WHQ and the other HQs
  kLikelyEliteCase,     // elite-speak: "tHE", "cALL", "SySoP"
  kLikelyWelcome,       // "welcome to"
  kLikelyFilePoints,    // "file points"
  kLikelyNetwork,       // FidoNet, WWIVnet, AmigaNet, echomail, QWK
  kLikelyNetAddress,    // a FidoNet-style address: 1:324/134, 2:291/725.2
  kLikelyPhone,         // +49-(0)30-4473031, (716) 377-0719, 555-1234, 0113 2260866
  kLikelyHours,         // 24 hours, 24hrs, 24h, 24/7
  kLikelyLineCount,     // 4 nodes, 2 lines, three nodes
  kLikelyOnlineSize,    // 150 megs online, 1.3GB online, 200 meg space
  kLikelySysopName,     // "sysop: NAME", "sysops - NAME"
  kLikelyShort,         // at most 2 KB of text
  kLikelyFewLines,      // at most 40 lines that are not blank
  kLikelyCentred,       // lines centred on 80 columns
  kLikelyBoxArt,        // lines of CP437 box drawing (0xB0-0xDF)
  kLikelyProse,         // lines of running text, board words or none
  kLikelyPlain,         // lines of running text with no board word: the file's own text
  kLikelyLong,          // each KB of text past the first 4 KB
  kLikelyFeatureCount
};

// One feature: its count c in a file adds weight * min(max(c - free, 0), cap)
// to the score.
struct LikelyFeatureInfo {
  const char* name;     // short, for reports
  int weight;           // per count past free; negative for what plain files have
  int free;             // counts that add nothing
  int cap;              // counts past free that add at most
  const char* matches;  // what it counts, in a sentence
};

// A file scores as a likely ad from this score on: midway between the
// highest score of the other files of the labelled set that must stay below
// it (1 in 200 of them may score above) and the lowest score of an ad above
// that (bench/likely_measure).
inline constexpr int kLikelyThreshold = 130;

// The features. Each positive weight is what one rule gives on a labelled
// set of real ads and real upload files (bench/likely_measure,
// bench/RESULTS.md): 15 times the log of how much more often the feature
// fires in an ad than in another file, rounded to 5. Most count once (cap
// 1): an ad shows many different things, each of them once or twice. The
// penalties are set by hand: an ad is short and is not running text. Words
// are matched whole, in any case, after elite spelling is read back
// ("$y$0p", "n0de"); colour codes (ANSI, |01 pipe, @X0F) are taken out of
// the text.
inline constexpr LikelyFeatureInfo kLikelyFeatures[kLikelyFeatureCount] = {
    {"bbs", 20, 0, 1, "BBS in any case, B.B.S., bulletin board"},
    {"sysop", 35, 0, 1, "sysop, sysops, cosysop, co-sysop"},
    {"board", 15, 0, 1, "board, boards, mailbox"},
    {"node", 25, 0, 1, "node, nodes"},
    {"online", 25, 0, 1, "online, on-line"},
    {"call", 15, 0, 1, "call, calls, caller, callers, dial"},
    {"modem", 20, 0, 1, "modem, baud, bps, ISDN, telnet, USR, USRobotics, HST, ZyXEL, Courier, Supra"},
    {"speed", 40, 0, 1, "a modem speed: 14.4, 14k4, 14,400, 14400 and the other speeds; 2400 bps"},
    {"standard", 35, 0, 1, "a modem standard: v.32, v32bis, v.34, v.34+, v.42bis, v.90, v.fc, v.everything"},
    {"ratio", 25, 0, 1, "ratio, ratios, file ratio"},
    {"transfer", 5, 0, 1, "upload, download and their forms"},
    {"elite", 25, 0, 1, "elite, eleet, leech, warez, wares, WHQ, EHQ, GHQ and the other HQs"},
    {"elite-case", 30, 2, 1, "words in elite-speak case, past two: tHE, cALL, SySoP (three letters or more)"},
    {"welcome", 0, 0, 1, "welcome to"},
    {"file-points", 20, 0, 1, "file points"},
    {"network", 10, 0, 1, "FidoNet, WWIVnet, AmigaNet, echomail, netmail, QWK and other mail networks"},
    {"net-address", 15, 0, 1, "a mail network address zone:net/node, as 1:324/134 or 2:291/725.2"},
    {"phone", 20, 0, 1, "a phone number: +country code and groups, (area) groups, 555-1234, 0 trunk prefix"},
    {"24-hours", 35, 0, 1, "24 hours, 24 hrs, 24h, 24/7"},
    {"line-count", 20, 0, 1, "a count of nodes or lines: 4 nodes, 2 lines, three nodes"},
    {"online-size", 40, 0, 1, "a size or files online: 150 megs online, 1.3GB online, 200 meg space"},
    {"sysop-name", 45, 0, 1, "sysop followed by a colon or dash and a name"},
    {"short", 5, 0, 1, "at most 2 KB of text"},
    {"few-lines", 5, 0, 1, "at most 40 lines that are not blank"},
    {"centred", 10, 1, 1, "lines centred on 80 columns and indented 6 or more, past one"},
    {"box-art", 20, 1, 1, "lines with 4 or more CP437 box-drawing bytes, past one"},
    {"prose", -5, 10, 60, "each line of running text past ten: 9 words or more, mostly letters"},
    {"plain", -8, 0, 60, "each line of running text with none of the above, past one for each line with one"},
    {"long", -40, 4, 60, "each KB of text past the first 4 KB"},
};

// What the score found in one file.
struct LikelyScore {
  int score;                             // the sum over kLikelyFeatures
  bool likely;                           // not cut and score >= kLikelyThreshold
  bool cut;                              // stopped once the threshold was out of reach: the counts are those so far
  uint32_t counts[kLikelyFeatureCount];  // occurrences of each feature
};

// Scores the first kLikelyWindow bytes of data (size bytes in all). Its
// text ends at the first zero byte or DOS end-of-file mark (0x1A); ANSI
// escape sequences (ESC [ ... letter), pipe colour codes (|00 to |23) and
// @X colour codes (@X0F) are skipped, carriage returns dropped; a window
// with more than a few other control bytes is a program's or an archive's
// and holds no text. The count stops (cut) as soon as the penalties that
// only grow (the length, prose) leave the threshold out of reach. Never
// fails; reads nothing past data + size; allocates nothing, but takes the
// window's size of stack for the text.
LikelyScore likely_ad_score(const unsigned char* data, size_t size);

// likely_ad_score counting every feature over the whole window, never cut:
// the same answer (likely), the full counts, for reports and measurements.
LikelyScore likely_ad_counts(const unsigned char* data, size_t size);

// Whether feature added to s's score, for or against: its count passed the
// feature's free counts.
bool likely_fired(const LikelyScore& s, LikelyFeature feature);

// True for the names that a caller never removes for the score: FILE_ID.DIZ
// and DESC.SDI in any case.
bool likely_exempt_name(std::string_view name);
