// Reports the thread sanitizer gives for libraries we do not build. OpenCV
// registers GDAL's drivers on its first decode, and GDAL takes two of its
// own mutexes in both orders while doing so (single-threaded, once): a
// lock-order report from inside libgdal that no code of ours can cause.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libgdal.so\n"; }
#endif
