/* A stand-in for the NVIDIA driver library in tests: the four entry points
 * the GPU detection calls, answering what the test scripted through
 * `fake_cuda_script`. The script lives as long as the library stays loaded,
 * so a test keeps its own handle open while the code under test loads and
 * unloads the library. Built with FAKE_CUDA_NO_ATTRIBUTE it lacks
 * cuDeviceGetAttribute, as a broken driver would. */

static int init_result;
static int driver_version;
static int device_get_result;
static int compute_major;
static int compute_minor;
static int major_result;
static int minor_result;
static int init_calls;

void fake_cuda_script(int init, int version, int device_get, int major, int minor, int major_code, int minor_code) {
  init_result = init;
  driver_version = version;
  device_get_result = device_get;
  compute_major = major;
  compute_minor = minor;
  major_result = major_code;
  minor_result = minor_code;
  init_calls = 0;
}

int fake_cuda_init_calls(void) { return init_calls; }

int cuInit(unsigned int flags) {
  ++init_calls;
  return flags == 0 ? init_result : 1; /* CUDA_ERROR_INVALID_VALUE */
}

int cuDriverGetVersion(int* version) {
  if (!version || *version != 0) return 1;
  *version = driver_version;
  return 0;
}

int cuDeviceGet(int* device, int ordinal) {
  if (!device || ordinal != 0) return 101; /* CUDA_ERROR_INVALID_DEVICE */
  if (device_get_result != 0) return device_get_result;
  *device = 7;
  return 0;
}

#ifndef FAKE_CUDA_NO_ATTRIBUTE
int cuDeviceGetAttribute(int* value, int attribute, int device) {
  if (!value || *value != 0 || device != 7) return 1;
  if (attribute == 75) {
    if (major_result != 0) return major_result;
    *value = compute_major;
    return 0;
  }
  if (attribute == 76) {
    if (minor_result != 0) return minor_result;
    *value = compute_minor;
    return 0;
  }
  return 1;
}
#endif
