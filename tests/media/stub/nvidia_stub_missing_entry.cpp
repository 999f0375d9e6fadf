// A library that looks like libcuda.so.1 up to cuMemcpy2D_v2, which it lacks: the loader must
// name exactly that entry point. Nothing here is ever called.

extern "C" {
int cuInit(unsigned int) { return 0; }
int cuDeviceGetCount(int*) { return 0; }
int cuDeviceGet(int*, int) { return 0; }
int cuDeviceGetName(char*, int, int) { return 0; }
int cuCtxCreate_v2(void**, unsigned int, int) { return 0; }
int cuCtxPushCurrent_v2(void*) { return 0; }
int cuCtxPopCurrent_v2(void**) { return 0; }
int cuCtxDestroy_v2(void*) { return 0; }
int cuGetErrorName(int, const char**) { return 0; }
int cuGetErrorString(int, const char**) { return 0; }
}
