// What a ThreadSanitizer build (PURGEX_TSAN) links into purgex: the reports
// it does not make, each with its reason. Built into the program, so that
// they hold in the runs of the end-to-end tests too, which pass the program
// no TSAN_OPTIONS.
extern "C" const char* __tsan_default_suppressions() {
  // dos_time (native/clean_store.cpp) calls mktime on the workers. glibc runs the
  // time-zone work of mktime under a lock of its own that ThreadSanitizer
  // does not see; with TZ unset, each call frees and copies the zone's name
  // there, which it reports as a race.
  return "race:dos_time\n";
}
