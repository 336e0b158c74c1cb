"""Reference timings for bench/image_bench.cpp: Pillow decoding one image
file from memory. usage: pil_decode.py FILE RUNS
Prints the median milliseconds of the decode alone (Image.open + load) and
of the decode converted to RGBA (Image.open + convert("RGBA"))."""
import io
import statistics
import sys
import time

from PIL import Image

data = open(sys.argv[1], "rb").read()
runs = int(sys.argv[2])


def median_ms(step):
    step()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        step()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


decode = median_ms(lambda: Image.open(io.BytesIO(data)).load())
rgba = median_ms(lambda: Image.open(io.BytesIO(data)).convert("RGBA"))
print(f"{decode:.3f} {rgba:.3f}")
