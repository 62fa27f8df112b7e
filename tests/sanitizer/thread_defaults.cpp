// ThreadSanitizer's settings, built into every program of the thread-sanitizer build: children
// started with a cleared environment would not see TSAN_OPTIONS.
//
// The first report ends the process with status 66: a program ended by its exit deadline leaves
// through _Exit, past the runtime's own exit hook, so a report kept for the end would be lost.
// The crash signals stay the program's, as in the other sanitizer build.

extern "C" {

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=1:abort_on_error=0:exitcode=66:second_deadlock_stack=1:handle_segv=0:handle_sigbus=0:"
         "handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}

// GLib (and GIO and GObject on it) synchronises its own threads (GDBus's worker, the slice
// allocator's magazines) through futexes and atomics of its own that the runtime does not see,
// so every hand-over between them reads as a race. A race of ours has its frames in our code
// and is not matched by these lines unless GLib's frames are in its stacks too.
__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n";
}
}
