"""Reference for speech_bubble_network_test.cpp and bench/speech_bubble_bench.cpp:
the YOLOv8-seg balloon network written directly in PyTorch, reading the
synthetic weights the C++ side wrote. Sizes (channels, repeats, bins, classes,
masks) are read from the weight shapes.

usage:
  speech_bubble_ref.py WEIGHTS INPUT OUTPUT   forward once; writes the
      predictions, the prototypes and the backbone and neck maps
  speech_bubble_ref.py --bench WEIGHTS SIDE RUNS [THREADS]
      after one warm-up, prints the median milliseconds of RUNS forwards on a
      1 x 3 x SIDE x SIDE input; with RUNS = 0, serves: one forward per line
      read from standard input, answering with its wall and process CPU
      milliseconds, until the input ends
"""
import sys

import torch
import torch.nn.functional as F

from anchor_free_ref import decode_levels
from reference_bench import bench_main
from safetensors_io import read_safetensors, write_safetensors


def conv(w, p, x, s=1):
    k = w[p + ".conv.weight"].shape[-1]
    y = F.conv2d(x, w[p + ".conv.weight"], None, s, k // 2)
    y = F.batch_norm(y, w[p + ".bn.running_mean"], w[p + ".bn.running_var"], w[p + ".bn.weight"],
                     w[p + ".bn.bias"], False, 0.0, 0.001)
    return F.silu(y)


def c2f(w, p, x, shortcut):
    y = list(conv(w, p + ".cv1", x).chunk(2, 1))
    i = 0
    while f"{p}.m.{i}.cv1.conv.weight" in w:
        t = conv(w, f"{p}.m.{i}.cv2", conv(w, f"{p}.m.{i}.cv1", y[-1]))
        y.append(y[-1] + t if shortcut else t)
        i += 1
    return conv(w, p + ".cv2", torch.cat(y, 1))


def pool(x):
    # The zero padding takes part in the maximum.
    return F.max_pool2d(F.pad(x, (2, 2, 2, 2), value=0.0), 5, 1)


def sppf(w, p, x):
    a = conv(w, p + ".cv1", x)
    y1 = pool(a)
    y2 = pool(y1)
    y3 = pool(y2)
    return conv(w, p + ".cv2", torch.cat([a, y1, y2, y3], 1))


def branch(w, p, x):
    y = conv(w, p + ".1", conv(w, p + ".0", x))
    return F.conv2d(y, w[p + ".2.weight"], w[p + ".2.bias"])


def forward(w, x):
    m = lambda i: f"model.{i}"
    up = lambda t: F.interpolate(t, scale_factor=2, mode="nearest")
    x0 = conv(w, m(0), x, 2)
    x1 = conv(w, m(1), x0, 2)
    x2 = c2f(w, m(2), x1, True)
    x3 = conv(w, m(3), x2, 2)
    b3 = c2f(w, m(4), x3, True)
    x5 = conv(w, m(5), b3, 2)
    b4 = c2f(w, m(6), x5, True)
    x7 = conv(w, m(7), b4, 2)
    x8 = c2f(w, m(8), x7, True)
    b5 = sppf(w, m(9), x8)
    n4 = c2f(w, m(12), torch.cat([up(b5), b4], 1), False)
    o3 = c2f(w, m(15), torch.cat([up(n4), b3], 1), False)
    o4 = c2f(w, m(18), torch.cat([conv(w, m(16), o3, 2), n4], 1), False)
    o5 = c2f(w, m(21), torch.cat([conv(w, m(19), o4, 2), b5], 1), False)

    h = "model.22"
    nc = w[h + ".cv3.0.2.weight"].shape[0]
    nm = w[h + ".cv4.0.2.weight"].shape[0]
    levels = [o3, o4, o5]
    ys = [torch.cat([branch(w, f"{h}.cv2.{i}", t), branch(w, f"{h}.cv3.{i}", t)], 1) for i, t in enumerate(levels)]
    boxes, cls = decode_levels(ys, nc, w[h + ".dfl.conv.weight"])
    proto = conv(w, h + ".proto.cv1", o3)
    proto = F.conv_transpose2d(proto, w[h + ".proto.upsample.weight"], w[h + ".proto.upsample.bias"], 2)
    proto = conv(w, h + ".proto.cv3", conv(w, h + ".proto.cv2", proto))
    mc = torch.cat([branch(w, f"{h}.cv4.{i}", t).view(t.shape[0], nm, -1) for i, t in enumerate(levels)], 2)
    predictions = torch.cat([boxes, cls.sigmoid(), mc], 1)
    return predictions, proto, {"model.4": b3, "model.6": b4, "model.9": b5, "model.15": o3, "model.18": o4,
                                "model.21": o5}


def main():
    torch.set_grad_enabled(False)
    if sys.argv[1] == "--bench":
        bench_main(sys.argv[2:], forward)
        return
    w = read_safetensors(sys.argv[1])
    x = read_safetensors(sys.argv[2])["input"]
    predictions, proto, maps = forward(w, x)
    write_safetensors(sys.argv[3], {"predictions": predictions, "prototypes": proto, **maps})


if __name__ == "__main__":
    main()
