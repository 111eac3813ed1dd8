// A loadable shared object that is not a shader library (it lacks the library marker).
extern "C" __attribute__((visibility("default"))) int pexon_not_a_shader(int x) { return x + 1; }
