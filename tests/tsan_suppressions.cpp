// ThreadSanitizer's built-in suppressions for every test program of a
// thread-sanitized build. libzmq is not instrumented: its I/O threads hand
// messages over through lock-free pipes that ThreadSanitizer cannot see, so
// every message passed between a socket's owner and libzmq's threads looks
// like a race. Races with a libzmq frame on either side are not reported,
// nor those in the stream buffers libzmq formats its endpoints with (libstdc++
// has no frame pointers, so the libzmq frame below them is lost); races in
// our own code still are.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\n"
           "race:std::basic_streambuf\n";
}
#endif
