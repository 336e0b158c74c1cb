/* A stand-in for the NVIDIA driver library in tests of the kernel launch
 * binding: every entry point it uses appends one line to a log that the
 * test reads through `fake_cuda_log`; device attribute 75 answers 8 and 76
 * answers 9, and an allocation of 0 bytes fails with code 2 (out of memory). */

#include <stdio.h>
#include <string.h>

#define UNUSED(x) (void)(x)

/* Static storage starts zeroed, so the log begins as an empty string. It is shared by all calls
   until `fake_cuda_reset`. */
static char log_text[8192];
/* Starts above 0, so an address handed out differs from a null one. */
static unsigned long long next_address = 0x1000;

static void note(const char* line) {
  /* The 2 covers the newline and the terminator. A line that doesn't fit is dropped whole, without
     an error. */
  if (strlen(log_text) + strlen(line) + 2 < sizeof log_text) {
    strcat(log_text, line);
    strcat(log_text, "\n");
  }
}

/* Points at the live buffer, so later calls change what the reader sees. */
const char* fake_cuda_log(void) { return log_text; }
void fake_cuda_reset(void) {
  /* Ending the string at its first byte is enough, as `note` appends at the terminator. */
  log_text[0] = 0;
  next_address = 0x1000;
}

int cuInit(unsigned int flags) { return flags == 0 ? 0 : 1; }
/* Handles are offset from ordinals: ordinal 0 gives device 40, so logged lines show which of the
   two was passed. */
int cuDeviceGet(int* device, int ordinal) {
  *device = 40 + ordinal;
  return 0;
}
/* Device 40 gives context 640, which is non-null as `cuCtxSetCurrent` demands. */
int cuDevicePrimaryCtxRetain(void** context, int device) {
  *context = (void*)(long)(device * 16);
  return 0;
}
int cuCtxSetCurrent(void* context) { return context ? 0 : 201; }
/* Any attribute other than 75 answers 9, not just 76. */
int cuDeviceGetAttribute(int* value, int attribute, int device) {
  char line[64];
  snprintf(line, sizeof line, "attribute %d device %d", attribute, device);
  note(line);
  *value = attribute == 75 ? 8 : 9;
  return 0;
}
int cuMemAllocAsync(unsigned long long* address, size_t bytes, void* stream) {
  UNUSED(stream);
  char line[64];
  /* Fails before logging or advancing, so the refused call leaves no line and `address` unwritten. */
  if (bytes == 0) return 2;
  *address = next_address;
  /* Addresses advance by a fixed step whatever the size: 0x1000, then 0x2000. */
  next_address += 0x1000;
  snprintf(line, sizeof line, "alloc %zu", bytes);
  note(line);
  return 0;
}
int cuMemsetD8Async(unsigned long long address, unsigned char value, size_t count, void* stream) {
  UNUSED(stream);
  char line[64];
  snprintf(line, sizeof line, "memset %#llx %u %zu", address, value, count);
  note(line);
  return 0;
}
int cuMemFreeAsync(unsigned long long address, void* stream) {
  UNUSED(stream);
  char line[64];
  snprintf(line, sizeof line, "free %#llx", address);
  note(line);
  return 0;
}
int cuModuleLoadData(void** module, const void* image) {
  char line[128];
  /* Logs at most the first 40 characters of the module text. */
  snprintf(line, sizeof line, "load module %.40s", (const char*)image);
  note(line);
  *module = (void*)0x77;
  return 0;
}
int cuModuleGetFunction(void** function, void* module, const char* name) {
  UNUSED(module);
  char line[160];
  snprintf(line, sizeof line, "function %s", name);
  note(line);
  *function = (void*)0x99;
  return 0;
}
int cuFuncSetAttribute(void* function, int attribute, int value) {
  UNUSED(function);
  char line[64];
  snprintf(line, sizeof line, "function attribute %d %d", attribute, value);
  note(line);
  return 0;
}
int cuLaunchKernel(void* function, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                   unsigned shared, void* stream, void** params, void** extra) {
  UNUSED(function);
  UNUSED(stream);
  char line[128];
  /* Reads the first byte of the caller's parameter block, which shows that the pointer passed
     through `params` intact; the block must hold at least one byte. */
  const unsigned char* block = (const unsigned char*)params[0];
  snprintf(line, sizeof line, "launch (%u, %u, %u) (%u, %u, %u) %u first byte %u%s", gx, gy, gz, bx, by, bz, shared,
           block[0], extra ? " with extra" : "");
  note(line);
  return 0;
}
int cuDeviceGetMemPool(void** pool, int device) {
  UNUSED(device);
  *pool = (void*)0x55;
  return 0;
}
int cuMemPoolTrimTo(void* pool, size_t keep) {
  UNUSED(pool);
  char line[64];
  snprintf(line, sizeof line, "trim pool to %zu", keep);
  note(line);
  return 0;
}
