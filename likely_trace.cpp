// Sets g_trace to 1 and always returns 0, so callers may ignore the result.
int set_trace(){ g_trace=1; return 0; }
