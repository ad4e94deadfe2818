// A library that takes libsecret's file name but has none of its functions: what the program
// finds on a system whose libsecret is broken or of another kind.
extern "C" __attribute__((visibility("default"))) int vantri_libsecret_stub() {
    return 0;
}
