/*
 * Runs real scripts through run_program and checks their exit statuses, then checks environment
 * lookup and the end of a process. EnvScope keeps changes to PATH and COMSPEC inside one test,
 * since program lookup and the choice of interpreter depend on them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "capture.h"
#include "scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "platform/platform.h"

namespace {

// Sets an environment variable for one test and puts the old value back.
struct EnvScope {
  // The flag had tells an unset variable from an empty one, and the old value is copied because
  // setenv may invalidate the pointer that getenv gave.
  EnvScope(const char* name, const std::string& value) : name(name) {
    const char* old = getenv(name);
    had = old != nullptr;
    if (had) saved = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    if (had) {
      setenv(name, saved.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  const char* name;
  bool had = false;
  std::string saved;
};

int run(const std::string& program, std::vector<std::string> args = {}) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run_program(program.c_str(), argv.data());
}

TEST(RunProgram, StatusesAndLookup) {
  ScratchDir dir;
  put_file(dir / "exits.sh", "#!/bin/sh\nexit $1\n", 0755);
  put_file(dir / "plain.bat", "exit 7\n", 0644);  // no execute bit: run by the interpreter
  put_file(dir / "noshebang", "exit $(( $1 + 1 ))\n", 0755);  // ENOEXEC
  put_file(dir / "killed.sh", "#!/bin/sh\nkill -9 $$\n", 0755);
  // Along PATH an executable wins over a plain file of the same name found
  // earlier, which is not run as a script then.
  mkdir((dir / "later").c_str(), 0755);
  put_file(dir / "both", "exit 5\n", 0644);
  put_file(dir / "later/both", "#!/bin/sh\nexit 4\n", 0755);
  // The plain file both comes first on this PATH, yet the status must be 4, not 5: executables are
  // searched for along the whole list before plain files are.
  EnvScope path("PATH", "/nonexistent:" + dir.path + ":" + (dir / "later") + ":/usr/bin:/bin");
  setenv("PURGEX_DRIVE_T", dir.path.c_str(), 1);
  unsetenv("COMSPEC");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {dir / "exits.sh", {"3"}, 3},
      {"EXITS.SH", {"5"}, 5},            // found along PATH, ignoring case
      {"T:\\EXITS.SH", {"300"}, 300 & 0xFF},
      {dir / "PLAIN.BAT", {}, 7},
      {"plain.bat", {}, 7},
      {"both", {}, 4},
      {dir / "noshebang", {"1"}, 2},
      {dir / "killed.sh", {}, 128 + 9},
      {dir / "missing", {}, -1},
      {"no-such-program-anywhere", {}, -1},
      {"Q:\\X.EXE", {}, -1},
      {dir.path, {}, -1},
  };
  for (Case& c : cases) EXPECT_EQ(run(c.program, c.args), c.status) << c.program;
  unsetenv("PURGEX_DRIVE_T");
}

TEST(RunProgram, ComspecInterpretsScripts) {
  ScratchDir dir;
  put_file(dir / "shell", "#!/bin/sh\necho \"shell:$1:$2\" > \"$1.out\"\nexit 9\n", 0755);
  put_file(dir / "job.cmd", "ignored", 0644);
  EnvScope comspec("COMSPEC", dir / "SHELL");
  // COMSPEC resolves ignoring case to the script shell, which gets the job's path as $1 and arg as
  // $2; the job's own text is never run.
  EXPECT_EQ(run(dir / "job.cmd", {"arg"}), 9);
  EXPECT_EQ(get_file(dir / "job.cmd.out"), "shell:" + (dir / "job.cmd") + ":arg\n");
}

TEST(RunProgram, ConsoleFlushedBeforeChildAndArgvZeroKept) {
  ScratchDir dir;
  put_file(dir / "tell.sh", "#!/bin/sh\necho \"child $0 $1\"\n", 0755);
  start_capture();
  console_print("parent\n");
  EXPECT_EQ(run(dir / "tell.sh", {"@FILE@"}), 0);
  // The parent's line has CR LF from the console layer, while the child writes its own plain LF.
  // Without the flush before the fork the parent's line could come second.
  EXPECT_EQ(end_capture(), "parent\r\nchild " + (dir / "tell.sh") + " @FILE@\n");
}

TEST(Env, NamesIgnoreCase) {
  EnvScope scope("PurgeX_Test_Var", "value");
  EXPECT_STREQ(get_env("PURGEX_TEST_VAR"), "value");
  EXPECT_STREQ(get_env("purgex_test_var"), "value");
  // The lookup compares one character past the requested name's length, so a name that is only a
  // prefix of the variable does not match.
  EXPECT_EQ(get_env("PURGEX_TEST_VA"), nullptr);
  EXPECT_EQ(get_env("PURGEX_TEST_VARX"), nullptr);
}

TEST(EndProcess, FlushesAndKeepsEightBits) {
  ScratchDir dir;
  std::string out = dir / "out";
  // The block runs in a child process, so redirecting descriptor 1 leaves the test's own output
  // alone; 0x1FF keeps its low eight bits, 255.
  EXPECT_EXIT(
      {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT, 0644);
        dup2(fd, 1);
        console_print("bye\n");
        end_process(0x1FF);
      },
      ::testing::ExitedWithCode(0xFF), "");
  EXPECT_EQ(get_file(out), "bye\r\n");
}

}  // namespace
