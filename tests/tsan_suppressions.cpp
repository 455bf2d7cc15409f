// ThreadSanitizer's built-in suppressions for every test program of a
// thread-sanitized build, for libraries not built for the race detector,
// which cannot see their synchronisation; their inner workings are not ours
// to check.
//
// The virtual USB bus runs inside umockdev and GLib, and libusb hands
// transfers between its threads with atomics.
//
// libzmq is not instrumented: its I/O threads hand
// messages over through lock-free pipes that ThreadSanitizer cannot see, so
// every message passed between a socket's owner and libzmq's threads looks
// like a race. Races with a libzmq frame on either side are not reported,
// nor those in the stream buffers libzmq formats its endpoints with (libstdc++
// has no frame pointers, so the libzmq frame below them is lost); races in
// our own code still are. CZMQ's interface setting is read by its beacon
// threads and written under our own lock (zBeaconInterface.h), which is held
// until the beacon has answered through libzmq: that order is invisible too.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libglib-2.0.so\nrace:libumockdev.so\nrace:libudev.so\nrace:libgobject-2.0.so\n"
           "race:libgio-2.0.so\nrace:libusb-1.0.so\nmutex:libglib-2.0.so\n"
           "race:libzmq.so\n"
           "race:std::basic_streambuf\n"
           "race:zsys_set_interface\n";
}
#endif
