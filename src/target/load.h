// The scan's two reference files, loaded through the platform: the ads
// database and the name list.
#pragma once

#include "core/database.h"
#include "core/names.h"

// Loads the database at path for a scan: magic checked over four bytes,
// records read as far as the count and the file go, then indexed for
// database_has. Prints its own failures: 114 (console only), 120 and 110
// (through report_line). Returns 0 or that code.
int load_scan_database(const char* path, AdDatabase* database);

// Reads the name list file at path into *names (two passes of 126-character
// reads, each normalised into a slot) and indexes it. Returns 0, or 117 when
// the file cannot be opened and 110 when the slots cannot be had, each
// reported through report_line.
int load_name_list(const char* path, NameList* names);
