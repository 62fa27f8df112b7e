// The sanitizers' settings, built into every program of the sanitizer build: many of our programs
// start children with a cleared environment, so ASAN_OPTIONS and LSAN_OPTIONS would not reach
// them, and each would run with the runtime's defaults instead.
//
// The crash signals are left to the program: the crash hook writes its report from them, and the
// tests of that report must see ours, not the runtime's. A crash still fails the test that meets it.

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:"
         "check_initialization_order=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
         "handle_abort=0";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

// Third-party libraries' own one-time allocations, each kept until exit by design; a leak of
// ours is fixed, never listed here. A line matches when the library stands anywhere in the
// allocation's stack.
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return
      // fontconfig: the configuration, font set and pattern cache it builds once per process
      // (FcInit, reached through Pango when GTK lays out the window).
      "leak:libfontconfig.so\n"
      // libdbus: the accessibility bridge's connection to the accessibility bus, which GTK's
      // bridge opens once per process and keeps until exit.
      "leak:libdbus-1.so\n"
      // JavaScriptCore (WebKitGTK's engine): its heap, threads' tables and JIT pools, made once
      // when the first web view starts.
      "leak:libjavascriptcoregtk-4.1.so\n";
}
}
