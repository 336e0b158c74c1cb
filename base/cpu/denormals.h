#pragma once
// Denormal numbers (magnitudes below 2^-126 in 32-bit floats) take the
// processor's slow path: an exponential of a large argument inside an
// activation, or a product of two tiny values, costs tens of times an
// ordinary one. Networks gain nothing from them, so the process treats them
// as zero, as most inference runtimes do.

namespace velumi::cpu {

// Denormal results become zero and denormal inputs count as zero on the
// calling thread (MXCSR's flush-to-zero and denormals-are-zero bits); the
// threads it starts afterwards inherit the mode. Call once, early in `main`
// (a benchmark's too), before threads exist. Does nothing off x86-64.
void flush_denormals_to_zero();

// Whether the calling thread flushes denormals.
bool denormals_flushed();

}  // namespace velumi::cpu
