// What a file grants, as the acl and attr tools show it, for the tests of
// the rewrites that must keep it, and whether the scratch file system takes
// ACLs and user attributes at all.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "scratch.h"

// Single quotes for sh; the scratch paths hold none.
inline std::string single_quoted(const std::string& text) { return "'" + text + "'"; }

// The file at path's mode bits, its ACL (getfacl) and its extended
// attributes (getfattr, the ACL's bytes among them, in hex).
inline std::string grants_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "<missing>";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::string acl, xattrs;
  run_command("getfacl -c -p " + single_quoted(path), &acl);
  run_command("getfattr -d -m - -e hex --absolute-names " + single_quoted(path) + " | grep -v '^# file: '", &xattrs);
  return "mode " + std::string(mode) + "\n" + acl + xattrs;
}

// Why a scratch directory takes no ACL or user attribute (the tools'
// words); "" when it takes both.
inline std::string why_no_attributes() {
  ScratchDir dir;
  put_file(dir / "probe", "");
  const std::string f = single_quoted(dir / "probe");
  std::string said;
  if (run_command("setfacl -m u:nobody:r " + f + " 2>&1 && setfattr -n user.probe -v 1 " + f + " 2>&1", &said) == 0)
    return "";
  return "the scratch file system of " + dir.path + " takes no ACL or user attribute: " + said;
}
