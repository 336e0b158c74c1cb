"""Reference timings for bench/image_bench.cpp: Pillow decoding one image
file from memory. usage: pil_decode.py FILE RUNS
Prints the median milliseconds of the decode alone (Image.open + load) and
of the decode converted to RGBA (Image.open + convert("RGBA")), in wall
time, then the same two in CPU time (which a loaded machine disturbs less)."""
import io
import statistics
import sys
import time

from PIL import Image

data = open(sys.argv[1], "rb").read()
runs = int(sys.argv[2])


def median_ms(step, clock):
    step()
    times = []
    for _ in range(runs):
        start = clock()
        step()
        times.append((clock() - start) * 1000.0)
    return statistics.median(times)


def decode():
    Image.open(io.BytesIO(data)).load()


def rgba():
    Image.open(io.BytesIO(data)).convert("RGBA")


wall = [median_ms(step, time.perf_counter) for step in (decode, rgba)]
cpu = [median_ms(step, time.process_time) for step in (decode, rgba)]
print(" ".join(f"{ms:.3f}" for ms in wall + cpu))
