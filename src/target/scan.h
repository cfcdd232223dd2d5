// The scan mode: every normal file of one directory is checked for BBS ads.
#pragma once

// Scans the files of scan_dir (a prefix ending in a backslash or a drive
// colon; null: the current directory), deleting each ad or, with list_file
// (null: none), listing it there. Returns ad_errlev when an ad was found,
// else no_ad_errlev; or 110, 114, 115, 117, 120 (reported where they
// arise) or 200 (an examined file could not be opened; no message).
int scan_files(const char* scan_dir, const char* list_file);
