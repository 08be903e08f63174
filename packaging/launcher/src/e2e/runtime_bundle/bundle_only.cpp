// A library that only the runtime bundle has: the app finds it through the
// bundle's LD_LIBRARY_PATH or not at all.
extern "C" int vemo_bundle_only() { return 42; }
