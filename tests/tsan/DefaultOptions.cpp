// Linked into every program of the ThreadSanitizer build. Each process writes
// its reports to a file in one folder of the build tree, whatever environment
// started it (the daemon and its jobs get theirs from a job description), so
// that a report from any of them is seen; TSAN_OPTIONS still adds to these.
extern "C" const char* __tsan_default_options()
{
    return "second_deadlock_stack=1:log_path=" ORVANE_TSAN_REPORTS "/report";
}
