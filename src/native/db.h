// The db command: create, list, add, merge, remove and check the master ads
// database (ADS_DB). Every rewrite is one atomic replacement of the master
// held deny-read-write, as the target builds' updates hold it; a new master
// (empty, or the first records added) is named only while nothing has its
// name.
#pragma once

#include <vector>

#include "core/database.h"
#include "native/cli.h"
#include "native/settings.h"

// Runs the db action of options (init with a PATH on that path, settings
// unused). Returns kExitClean; kExitAds for a check that finds the master
// unsound; kExitTrouble when some argument was refused, the master could not
// be read or rewritten, or init found a file in its place or could not
// create it; kExitUsage.
NativeExit run_db(const Options& options, const Settings& settings);

// Adds records to the master (created when missing) in one rewrite, held
// deny-read-write as add holds it; *added (when given) gets those that were
// not recorded before, in the order given, once the master holds them.
// kExitClean, or kExitTrouble after the reason on stderr.
NativeExit add_records(const Settings& settings, const std::vector<AdRecord>& records,
                       std::vector<AdRecord>* added);
