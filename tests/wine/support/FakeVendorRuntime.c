/* A vendor runtime that is not the system's: built as nvEncodeAPI64.dll and amfrt64.dll
 * beside the encoder test program, which expects the encoders never to load it. Loaded,
 * it would report runtimes too old for the program, which changes their texts. */
#include <stdint.h>

__declspec(dllexport) int NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
    *version = (9u << 4) | 0u; /* NVENC 9.0 */
    return 0;
}
__declspec(dllexport) int NvEncodeAPICreateInstance(void* functionList) {
    (void)functionList;
    return 1;
}
__declspec(dllexport) int AMFQueryVersion(uint64_t* version) {
    *version = (1ull << 48) | (3ull << 32); /* AMF 1.3 */
    return 0;
}
__declspec(dllexport) int AMFInit(uint64_t version, void** factory) {
    (void)version;
    *factory = 0;
    return 1;
}
