// The configuration of a native run: which file, read by the shared reader
// with its paths kept as written, and those paths resolved on this host.
#pragma once

#include <string>

#include "config/config.h"
#include "native/cli.h"

struct Settings {
  std::string file;       // the configuration file as named
  Config config;          // what the shared reader filled
  std::string ads_db;     // host paths; empty when the key is not set
  std::string name_list;
  std::string log_file;
  std::string storage;    // host path of the stored copies up to their digits (".../BBS_AD."); empty: none
};

// The configuration file to read: the -c value when given, else
// $PURGEX_CFG, else /etc/purgex/purgex.cfg.
std::string settings_file(const std::string& option, bool given);

// Reads file into *settings. Unknown keys are warned about on stderr, by
// file and line. The file, and ADS_DB, NAME_LIST and LOG_FILE where they
// exist, must be regular files (LOG_FILE not a symbolic link either); none
// is opened in a way that waits. Returns kExitClean, or kExitUsage after a
// message naming the file, the line or the key, and what is wrong.
NativeExit load_settings(const std::string& file, Settings* settings);
