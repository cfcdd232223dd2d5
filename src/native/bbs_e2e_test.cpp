// purgex clean as each BBS package runs it: the package's call of its
// upload tester modelled as plain functions (how it expands its
// placeholders, how it starts the line, how it judges the result and what it
// does with the file then), fed the lines of examples/bbs/ and uploads of
// every kind. A stand-in for clamscan (no signature database here) exits 1
// for an upload holding the EICAR marker, or an encrypted member.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "clean_content.h"
#include "database_bytes.h"
#include "e2e_support.h"
#include "zip_python.h"

namespace {

// ---- Starting a line --------------------------------------------------------

// The PATH that run_program_in gives: where a word without a slash is found.
const char* const kPathDirs[] = {"/usr/local/bin", "/usr/bin", "/bin"};

// The program a word names, looked up on PATH as execvp does.
std::string program_of(const std::string& word) {
  if (word.find('/') != std::string::npos) return word;
  for (const char* dir : kPathDirs)
    if (access((std::string(dir) + "/" + word).c_str(), X_OK) == 0) return std::string(dir) + "/" + word;
  return word;
}

// The line split at every blank and started without a shell.
RunResult run_split(const std::string& line, const std::string& cwd) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at <= line.size()) {
    const size_t blank = std::min(line.find(' ', at), line.size());
    if (blank > at) words.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  const std::string program = program_of(words.front());
  words.erase(words.begin());
  return run_program_in(program, words, cwd);
}

// The line given to shell -c.
RunResult run_shell(const char* shell, const std::string& line, const std::string& cwd) {
  return run_program_in(shell, {"-c", line}, cwd);
}

// The size of the file at path; 0 when there is none.
uint64_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The text with ASCII letters in upper (lower) case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What became of an upload, as the package leaves it.
enum Outcome {
  kTaken,        // in the file area, credited
  kRemoved,      // Synchronet: "had errors", removed and refused
  kFailed,       // Mystic: in the base flagged Failed, still credited
  kGone,         // WWIV: failed, its file gone (here: into the quarantine)
  kNotOffered,   // WWIV refuses the name before any upload
};

// The outcome as the failures print it.
const char* outcome_name(Outcome o) {
  switch (o) {
    case kTaken: return "taken";
    case kRemoved: return "removed";
    case kFailed: return "failed";
    case kGone: return "gone";
    case kNotOffered: return "not offered";
  }
  return "?";
}

// What a package made of one upload.
struct Judged {
  Outcome outcome = kTaken;
  std::string by;          // Synchronet: the program of the tester that refused it
  uint64_t recorded = 0;   // the size the package records for the file base
  std::string err;         // what the testers said on stderr
};

// ---- Synchronet -------------------------------------------------------------

// One [tester:N] section: the extension it matches and its command line.
struct Tester {
  std::string extension;
  std::string cmd;
};

// The [tester:N] sections of ctrl/file.ini, in list order.
std::vector<Tester> synchronet_testers(const std::string& ini) {
  std::vector<Tester> testers;
  size_t at = 0;
  while (at < ini.size()) {
    const size_t end = std::min(ini.find('\n', at), ini.size());
    const std::string line = ini.substr(at, end - at);
    at = end + 1;
    if (line.rfind("[tester:", 0) == 0) testers.emplace_back();
    else if (!testers.empty() && line.rfind("extension=", 0) == 0) testers.back().extension = line.substr(10);
    else if (!testers.empty() && line.rfind("cmd=", 0) == 0) testers.back().cmd = line.substr(4);
  }
  return testers;
}

// *.EXT, in any case: the name alone, never the content.
bool synchronet_matches(const std::string& extension, const std::string& name) {
  const std::string tail = "." + upper(extension);
  return name.size() > tail.size() && upper(name.substr(name.size() - tail.size())) == tail;
}

// cmd with each %x (x one character) replaced by what value_of gives for x;
// a lone % at the end stays.
std::string expand_percents(const std::string& cmd, const std::function<std::string(char)>& value_of) {
  std::string out;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (cmd[i] != '%' || i + 1 == cmd.size()) out += cmd[i];
    else out += value_of(cmd[++i]);
  }
  return out;
}

// %f the full path, in double quotes only when it holds a blank; %@ the
// directory of the programs (with its /, or empty: found on PATH); %z the
// ctrl directory with its /. Any other letter is not modelled: the test fails.
std::string synchronet_expand(const std::string& cmd, const std::string& path, const std::string& exec_dir,
                              const std::string& ctrl_dir) {
  return expand_percents(cmd, [&](char letter) -> std::string {
    if (letter == 'f') return path.find(' ') != std::string::npos ? "\"" + path + "\"" : path;
    if (letter == '@') return exec_dir;
    if (letter == 'z') return ctrl_dir;
    if (letter == '%') return "%";
    ADD_FAILURE() << "no model of %" << letter << " in " << cmd;
    return "";
  });
}

// Through $SHELL -c only when the line holds one of <>|;" ; else split at
// every blank and started as it is. No chdir, no timeout.
RunResult synchronet_run(const std::string& line, const std::string& bbs_dir) {
  if (line.find_first_of("<>|;\"") != std::string::npos) return run_shell("/bin/sh", line, bbs_dir);
  return run_split(line, bbs_dir);
}

// The name of the program a tester's line starts, without its directory.
std::string program_name(const std::string& cmd) {
  const std::string word = cmd.substr(0, cmd.find(' '));
  const size_t slash = word.rfind('/');
  if (slash != std::string::npos) return word.substr(slash + 1);
  return word.rfind("%@", 0) == 0 ? word.substr(2) : word;
}

// Each tester whose extension matches, in list order; at the first result
// other than 0 the upload is removed and refused. Then the size is read.
Judged synchronet_upload(const std::vector<Tester>& testers, const std::string& bbs_dir, const std::string& path,
                         const std::string& name) {
  Judged j;
  for (const Tester& t : testers) {
    if (!synchronet_matches(t.extension, name)) continue;
    const RunResult r = synchronet_run(synchronet_expand(t.cmd, path, "", bbs_dir + "/ctrl/"), bbs_dir);
    j.err += r.err;
    if (r.status == 0) continue;
    j.outcome = kRemoved;
    j.by = program_name(t.cmd);
    unlink(path.c_str());
    return j;
  }
  j.recorded = size_of(path);
  return j;
}

// ---- Mystic -----------------------------------------------------------------

// %0 "1", %1 the node, %2 "38400", %3 the full path, unquoted; any other %x
// vanishes.
std::string mystic_expand(const std::string& cmd, const std::string& path, int node) {
  return expand_percents(cmd, [&](char letter) -> std::string {
    if (letter == '0') return "1";
    if (letter == '1') return std::to_string(node);
    if (letter == '2') return "38400";
    return letter == '3' ? path : "";
  });
}

// Through /bin/sh -c, no chdir, no timeout; a result other than the Pass
// Level leaves the upload in the base flagged Failed. A single upload reads
// the size after the test, a mass upload before it.
Judged mystic_upload(const std::string& cmd, int pass_level, const std::string& bbs_dir, const std::string& path,
                     bool mass) {
  Judged j;
  if (mass) j.recorded = size_of(path);
  const RunResult r = run_shell("/bin/sh", mystic_expand(cmd, path, 1), bbs_dir);
  j.err = r.err;
  if (r.status != pass_level) j.outcome = kFailed;
  if (!mass) j.recorded = size_of(path);
  return j;
}

// ---- WWIV -------------------------------------------------------------------

// %1 the chain file, %2 the directory with its trailing /, %3 the name
// lower-cased, %4 the com port.
std::string wwiv_expand(const std::string& cmd, const std::string& dir, const std::string& name) {
  return expand_percents(cmd, [&](char letter) -> std::string {
    if (letter == '1') return "chain.txt";
    if (letter == '2') return dir;
    if (letter == '3') return lower(name);
    return letter == '4' ? "0" : "";
  });
}

// A name WWIV takes: 8.3, no blanks.
bool wwiv_takes_name(const std::string& name) {
  const size_t dot = name.find('.');
  const size_t base = dot == std::string::npos ? name.size() : dot;
  const size_t ext = dot == std::string::npos ? 0 : name.size() - dot - 1;
  return name.find(' ') == std::string::npos && base >= 1 && base <= 8 && ext <= 3 &&
         name.find('.', base + 1) == std::string::npos;
}

// Through /bin/bash -c in the BBS directory; the exit code is ignored: the
// upload fails only when its file no longer exists. Then the size is read.
Judged wwiv_upload(const std::string& cmd, const std::string& bbs_dir, const std::string& dir,
                   const std::string& name) {
  Judged j;
  if (!wwiv_takes_name(name)) {
    j.outcome = kNotOffered;
    return j;
  }
  const RunResult r = run_shell("/bin/bash", wwiv_expand(cmd, dir, name), bbs_dir);
  j.err = r.err;
  if (!file_exists(dir + lower(name))) j.outcome = kGone;
  else j.recorded = size_of(dir + lower(name));
  return j;
}

// ---- The board and its uploads ----------------------------------------------

// The virus scanner chained as the README chains it, the stand-in named.
const char kChainedFlags[] = " --no-summary --alert-exceeds-max=yes --alert-encrypted=yes @FILE@";

// The board's own ZIP comment: it holds the keywords, so purgex finds it.
const std::string kBoardComment = "Downloaded from the " + kKeywords + " BBS, call us!";

const char kStandInClamscan[] = R"PY(#!/usr/bin/python3
import sys, zipfile
f, encrypted = sys.argv[-1], '--alert-encrypted=yes' in sys.argv
data = open(f, 'rb').read()
try:
    z = zipfile.ZipFile(f)
except Exception:
    sys.exit(1 if b'EICAR' in data else 0)
for i in z.infolist():
    if i.flag_bits & 1:
        if encrypted: sys.exit(1)
        continue
    try:
        if b'EICAR' in z.read(i): sys.exit(1)
    except Exception:
        pass
sys.exit(0)
)PY";

// For the scripts: tool(args, cwd), tree(dir, members) and names(path): the
// names in an archive of any format, and a ZIP's comment.
const char kUploadPrelude[] = R"PY(
import os, random, shutil, subprocess
AD = ('bbsad.txt', AD_TEXT)
GAME = ('game.txt', b'a fine game ' * 40)
def tool(args, cwd='.', stdin=None):
    r = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, input=stdin)
    assert r.returncode == 0, (args, r.stdout)
def tree(src, members):
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    for n, d in members: open(os.path.join(src, n), 'wb').write(d)
    return [n for n, _ in members]
def names(path):
    r = subprocess.run(['7z', 'l', '-ba', '-slt', path], stdout=subprocess.PIPE, check=True)
    out = sorted(l[7:] for l in r.stdout.decode().splitlines() if l.startswith('Path = '))
    if zipfile.is_zipfile(path) and zipfile.ZipFile(path).comment:
        out.append('comment: ' + zipfile.ZipFile(path).comment.decode().strip())
    return ' '.join(out)
)PY";

// One kind of upload and what each package makes of it.
struct Upload {
  const char* label;
  const char* name;     // as uploaded; P in the script is its path
  const char* script;   // makes P
  Outcome synchronet;
  const char* by;       // Synchronet: the tester that refused it
  Outcome mystic;
  Outcome wwiv;
  const char* taken;    // what a taken upload holds, as names() gives it (Synchronet's when it differs)
};

// What becomes of each upload. The flipped byte lies in a member too large
// to examine for ads: unzip's integrity test catches it on Synchronet, and
// purgex's test of every member's data on Mystic and WWIV.
const std::vector<Upload>& uploads() {
  static const std::vector<Upload> table = {
      {"clean", "CLEAN.ZIP", "make(P, [GAME])", kTaken, "", kTaken, kTaken, "game.txt"},
      {"ad", "AD.ZIP", "make(P, [AD, GAME])", kTaken, "", kTaken, kTaken, "game.txt"},
      {"virus", "VIRUS.ZIP", "make(P, [AD, ('game.txt', b'X5O!EICAR-STANDARD-ANTIVIRUS-TEST-FILE!')])", kRemoved,
       "purgex", kFailed, kGone, ""},
      {"encrypted", "CRYPT.ZIP", "tool(['zip', '-q', '-P', 'secret', os.path.abspath(P)] + tree('src', [GAME]), 'src')",
       kRemoved, "unzip", kFailed, kGone, ""},
      {"truncated", "CUT.ZIP", "make(P, [AD, GAME])\nb = open(P, 'rb').read()\nopen(P, 'wb').write(b[:len(b) // 2])",
       kRemoved, "unzip", kFailed, kGone, ""},
      {"a flipped byte", "FLIPPED.ZIP",
       "make(P, [AD, ('big.dat', bytes(random.Random(7).randrange(256) for _ in range(70000)), STORED)])\n"
       "at = local_data(P, b'big.dat') + 30000\nb = bytearray(open(P, 'rb').read())\nb[at] ^= 1\n"
       "open(P, 'wb').write(bytes(b))",
       kRemoved, "unzip", kFailed, kGone, ""},
      {"random bytes named .ZIP", "RANDOM.ZIP", "open(P, 'wb').write(random.Random(3).randbytes(3000))", kRemoved,
       "unzip", kFailed, kGone, ""},
      {"LZH", "AD.LZH", "tool(['jlha', '-c2o5', os.path.abspath(P)] + tree('src', [AD, GAME]), 'src')", kTaken, "",
       kTaken, kTaken, "game.txt"},
      {".LHA", "AD.LHA", "tool(['jlha', '-c2o5', os.path.abspath(P)] + tree('src', [AD, GAME]), 'src')", kTaken, "",
       kTaken, kTaken, "game.txt"},
      {"ARJ", "AD.ARJ", "tool(['arj', 'a', '-y', '-m1', os.path.abspath(P)] + tree('src', [AD, GAME]), 'src')",
       kTaken, "", kTaken, kTaken, "game.txt"},
      {"a name with blanks", "Super Game 1.0.zip", "make(P, [AD, GAME])", kTaken, "", kTaken, kNotOffered,
       "game.txt"},
      {"the board's own comment", "COMMENT.ZIP", "make(P, [GAME], comment=BOARD)", kTaken, "", kTaken, kTaken,
       "game.txt"},
  };
  return table;
}

// A board: its directory (the BBS's own, where it runs), the upload area
// files/, ctrl/zipmsg.txt, the quarantine, the configuration and the
// stand-in clamscan, all named by absolute paths.
struct Board {
  ScratchDir dir;
  Board() {
    for (const char* d : {"files", "ctrl", "quarantine", "bin"}) make_dir(dir / d);
    put_file(dir / "ctrl/zipmsg.txt", kBoardComment + "\n");
    put_file(dir / "bin/clamscan", kStandInClamscan, 0755);
    put_file(dir / "ads.db", database_of({kFingerprinted}));
    put_file(dir / "names.lst", "GOLDBBS.NFO\r\n");
    put_file(dir / "purgex.cfg", "ADS_DB " + dir / "ads.db" + "\nNAME_LIST " + dir / "names.lst" +
                                     "\nKEYWORDS alpha,beta,gamma,delta,omega\nCHK_CMD_LINE " + dir / "bin/clamscan" +
                                     kChainedFlags + "\n");
  }
  // Makes the upload at files/NAME (as stored: WWIV stores it lower-cased).
  std::string make(const Upload& u, const std::string& stored) {
    const std::string path = dir / ("files/" + stored);
    run_python(dir.path, std::string(kZipPrelude) + "AD_TEXT = " + py_bytes(keyword_text(60)) + "\nBOARD = b'" +
                             kBoardComment + "'\n" + kUploadPrelude + "P = '" + path + "'\n" + u.script + "\n");
    return path;
  }
  // What names() of the upload prelude gives for the archive at path.
  std::string names(const std::string& path) {
    return run_python(dir.path, std::string(kZipPrelude) + "AD_TEXT = b''\n" + kUploadPrelude + "print(names('" +
                                    path + "'))\n");
  }
  // The example's line with the installed paths replaced by this board's.
  std::string line(std::string text) {
    replace(&text, "/usr/bin/purgex", native_binary());
    replace(&text, "/etc/purgex/purgex.cfg", dir / "purgex.cfg");
    replace(&text, "/var/lib/purgex/quarantine", dir / "quarantine");
    return text;
  }
  // Every from in *text made to.
  static void replace(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
      text->replace(at, from.size(), to);
  }
};

// The content of examples/bbs/NAME.
std::string example(const std::string& name) {
  return get_file(std::string(PURGEX_SOURCE_DIR) + "/examples/bbs/" + name);
}

// The value after "key" at the start of a line of text; "" when none.
std::string setting(const std::string& text, const std::string& key) {
  const size_t at = text.find("\n" + key);
  if (at == std::string::npos) return "";
  const size_t from = at + 1 + key.size();
  return text.substr(from, text.find('\n', from) - from);
}

// Every purgex line names the installed program and configuration.
void expect_installed_paths(const std::string& line) {
  if (line.find("purgex") == std::string::npos) return;
  EXPECT_EQ(line.find("/usr/bin/purgex clean "), 0u) << line;
  EXPECT_NE(line.find(" -c /etc/purgex/purgex.cfg "), std::string::npos) << line;
}

// A taken upload holds what the row says, and the file base records its size.
void expect_taken(Board* b, const Upload& u, const Judged& j, const std::string& path, const std::string& taken) {
  if (j.outcome != kTaken) return;
  EXPECT_EQ(b->names(path), taken + "\n") << u.label;
  EXPECT_EQ(j.recorded, size_of(path)) << u.label << ": the file base records the size of the file it has";
}

TEST(BbsE2e, SynchronetRemovesWhatPurgexOrUnzipRefusesAndKeepsTheBoardsOwnComment) {
  const std::string readme = get_file(std::string(PURGEX_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find(std::string("CHK_CMD_LINE clamscan") + kChainedFlags + "\n"), std::string::npos);
  const std::vector<Tester> testers = synchronet_testers(example("synchronet-file.ini"));
  for (const Tester& t : testers) expect_installed_paths(t.cmd);
  // Every extension that names a format purgex clean reads is tested.
  for (const char* ext : {"ZIP", "LZH", "LHA", "ARJ", "ARC", "RAR", "7Z", "TAR", "TGZ", "TBZ", "TXZ"}) {
    bool found = false;
    for (const Tester& t : testers) found = found || (t.extension == ext && t.cmd.find("purgex") != std::string::npos);
    EXPECT_TRUE(found) << ext;
  }
  for (const Upload& u : uploads()) {
    Board b;
    std::vector<Tester> local = testers;
    for (Tester& t : local) t.cmd = b.line(t.cmd);
    const std::string path = b.make(u, u.name);
    const Judged j = synchronet_upload(local, b.dir.path, path, u.name);
    EXPECT_STREQ(outcome_name(j.outcome), outcome_name(u.synchronet)) << u.label << ": " << j.err;
    EXPECT_EQ(j.by, u.by) << u.label;
    EXPECT_EQ(file_exists(path), j.outcome == kTaken) << u.label;
    // zip -z runs after purgex: the comment purgex removed as an ad is the board's own again.
    const bool zip = synchronet_matches("ZIP", u.name);
    expect_taken(&b, u, j, path, std::string(u.taken) + (zip ? " comment: " + kBoardComment : ""));
  }
}

TEST(BbsE2e, MysticFlagsWhatPurgexDoesNotAcceptAsFailedAndKeepsIt) {
  const std::string text = "\n" + example("mystic.txt");
  EXPECT_EQ(setting(text, "Test Uploads: "), "Yes");
  const std::string pass = setting(text, "Pass Level: ");
  ASSERT_FALSE(pass.empty());
  const std::string cmd = setting(text, "Command Line: ");
  expect_installed_paths(cmd);
  EXPECT_LE(cmd.size(), 80u) << cmd;
  for (const Upload& u : uploads()) {
    Board b;
    const std::string path = b.make(u, u.name);
    const Judged j = mystic_upload(b.line(cmd), std::stoi(pass), b.dir.path, path, false);
    EXPECT_STREQ(outcome_name(j.outcome), outcome_name(u.mystic)) << u.label << ": " << j.err;
    EXPECT_TRUE(file_exists(path)) << u.label << ": Mystic keeps a failed upload";
    expect_taken(&b, u, j, path, u.taken);
  }
  // A mass upload reads the size before the test: the cleaned archive's is stale.
  Board b;
  const std::string path = b.make(uploads()[1], "AD.ZIP");  // the row "ad"
  const Judged mass = mystic_upload(b.line(cmd), std::stoi(pass), b.dir.path, path, true);
  EXPECT_EQ(mass.outcome, kTaken);
  EXPECT_GT(mass.recorded, size_of(path));
}

TEST(BbsE2e, WwivFailsWhatPurgexMovesIntoTheQuarantine) {
  const std::string cmd = setting("\n" + example("wwiv.ini"), "UPLOAD_CMD = ");
  expect_installed_paths(cmd);
  EXPECT_NE(cmd.find(" --quarantine /var/lib/purgex/quarantine "), std::string::npos) << cmd;
  for (const Upload& u : uploads()) {
    Board b;
    const std::string stored = lower(u.name);
    const std::string path = b.make(u, stored);
    const Judged j = wwiv_upload(b.line(cmd), b.dir.path, b.dir / "files/", u.name);
    EXPECT_STREQ(outcome_name(j.outcome), outcome_name(u.wwiv)) << u.label << ": " << j.err;
    if (j.outcome == kGone) {
      EXPECT_TRUE(file_exists(b.dir / ("quarantine/" + stored))) << u.label;
      EXPECT_TRUE(file_exists(b.dir / ("quarantine/" + stored + ".why"))) << u.label;
    }
    expect_taken(&b, u, j, path, u.taken);
  }
}

// The placeholders, as each package expands them.
TEST(BbsE2e, EachPackageExpandsItsPlaceholdersAsItsSourceDoes) {
  EXPECT_EQ(synchronet_expand("%@unzip -tqq %f", "/bbs/files/A.ZIP", "", "/sbbs/ctrl/"), "unzip -tqq /bbs/files/A.ZIP");
  EXPECT_EQ(synchronet_expand("%@zip -z %f < %zzipmsg.txt", "/bbs/Super Game.zip", "/sbbs/exec/", "/sbbs/ctrl/"),
            "/sbbs/exec/zip -z \"/bbs/Super Game.zip\" < /sbbs/ctrl/zipmsg.txt");
  EXPECT_TRUE(synchronet_matches("zip", "Super Game 1.0.ZiP"));
  EXPECT_FALSE(synchronet_matches("ZIP", "game.zip.txt"));
  EXPECT_FALSE(synchronet_matches("LHA", "AD.LZH"));
  EXPECT_EQ(mystic_expand("t %0 %1 %2 %3 %4%x.", "/m/a b.zip", 3), "t 1 3 38400 /m/a b.zip .");
  EXPECT_EQ(wwiv_expand("u %1 %2%3 %4", "/w/dl/", "GAME.ZIP"), "u chain.txt /w/dl/game.zip 0");
  EXPECT_TRUE(wwiv_takes_name("GAME.ZIP"));
  EXPECT_FALSE(wwiv_takes_name("Super Game 1.0.zip"));
  EXPECT_FALSE(wwiv_takes_name("LONGNAMEX.ZIP"));
}

}  // namespace
