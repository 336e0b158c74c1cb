"""Timing of a reference forward for the benchmarks of bench/ (see
bench/versus_pytorch.h)."""
import statistics
import sys
import time


def time_forward(forward, runs):
    """After one warm-up, prints the median milliseconds of RUNS calls of
    `forward`; with RUNS = 0, serves: one call per line read from standard
    input, answering with its wall and process CPU milliseconds, until the
    input ends."""
    forward()
    if runs == 0:
        for _ in sys.stdin:
            start, start_cpu = time.perf_counter(), time.process_time()
            forward()
            print("%.3f %.3f" % ((time.perf_counter() - start) * 1000.0,
                                 (time.process_time() - start_cpu) * 1000.0), flush=True)
        return
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        forward()
        times.append((time.perf_counter() - start) * 1000.0)
    print(f"{statistics.median(times):.3f}")


def bench_main(arguments, forward):
    """`--bench WEIGHTS SIDE RUNS [THREADS]`: `forward(weights, x)` on a
    1 x 3 x SIDE x SIDE input, timed by `time_forward`."""
    import torch

    from safetensors_io import read_safetensors

    w = read_safetensors(arguments[0])
    side, runs = int(arguments[1]), int(arguments[2])
    if len(arguments) > 3:
        torch.set_num_threads(int(arguments[3]))
    x = torch.rand(1, 3, side, side)
    time_forward(lambda: forward(w, x), runs)
