// Adding one ad file's fingerprint to the master ads database, and merging a
// second database into it.
#pragma once

// Adds the fingerprint of file_path (add true) or merges the database at
// file_path (add false) into the master at db_path, which is rewritten
// sorted and without duplicates through a new file beside it that replaces
// it whole. Temporary files beside the master that no running update holds
// (left by a killed one) are removed first. Returns 0 (also for an ad file
// of fewer than 20 or of 65536 bytes or more, not added, and one already
// recorded), or 110, 114, 115 or 120 with its message printed; the master is
// then unchanged.
int update_database(const char* db_path, const char* file_path, bool add);
