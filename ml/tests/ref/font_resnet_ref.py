"""Reference for font_detector_network_test.cpp and bench/font_detector_bench.cpp:
the font classifier's residual networks written directly in PyTorch, reading
the synthetic weights the C++ side wrote (tensors under
"model._orig_mod.model").

Two forms of the stem's max pooling are computed: "unpadded" (3 × 3, stride
2, no padding: a 256 map pools to 127, the form Velumi builds) and "padded"
(padding 1, as in the usual ResNet: 256 pools to 128).

usage:
  font_resnet_ref.py WEIGHTS KIND INPUT OUTPUT   KIND one of 18, 34, 50, 101;
      INPUT holds "input" [B, 3, S, S]; OUTPUT gets "out_unpadded",
      "out_padded" [B, 6162] and "layer4_unpadded"
  font_resnet_ref.py --bench WEIGHTS KIND BATCH SIDE RUNS
      prints the median milliseconds of one forward on a random input
"""
import statistics
import sys
import time

import torch
import torch.nn.functional as F

from safetensors_io import read_safetensors, write_safetensors

PREFIX = "model._orig_mod.model."
LAYOUTS = {18: ((2, 2, 2, 2), False), 34: ((3, 4, 6, 3), False), 50: ((3, 4, 6, 3), True),
           101: ((3, 4, 23, 3), True)}


def bn(w, p, x):
    return F.batch_norm(x, w[p + ".running_mean"], w[p + ".running_var"], w[p + ".weight"], w[p + ".bias"],
                        False, 0.0, 1e-5)


def conv(w, p, x, stride=1, padding=0):
    return F.conv2d(x, w[p + ".weight"], None, stride, padding)


def block(w, p, x, stride, bottleneck):
    if bottleneck:
        y = F.relu(bn(w, p + ".bn1", conv(w, p + ".conv1", x)))
        y = F.relu(bn(w, p + ".bn2", conv(w, p + ".conv2", y, stride, 1)))
        y = bn(w, p + ".bn3", conv(w, p + ".conv3", y))
    else:
        y = F.relu(bn(w, p + ".bn1", conv(w, p + ".conv1", x, stride, 1)))
        y = bn(w, p + ".bn2", conv(w, p + ".conv2", y, 1, 1))
    if p + ".downsample.0.weight" in w:
        x = bn(w, p + ".downsample.1", conv(w, p + ".downsample.0", x, stride))
    return F.relu(y + x)


def resnet(w, kind, x, pool_padding):
    blocks, bottleneck = LAYOUTS[kind]
    x = F.relu(bn(w, PREFIX + "bn1", conv(w, PREFIX + "conv1", x, 2, 3)))
    x = F.max_pool2d(x, 3, 2, pool_padding)
    for s, count in enumerate(blocks):
        for i in range(count):
            x = block(w, f"{PREFIX}layer{s + 1}.{i}", x, 2 if s > 0 and i == 0 else 1, bottleneck)
    layer4 = x
    x = torch.flatten(F.adaptive_avg_pool2d(x, 1), 1)
    return F.linear(x, w[PREFIX + "fc.weight"], w[PREFIX + "fc.bias"]), layer4


def main():
    torch.set_grad_enabled(False)
    if sys.argv[1] == "--bench":
        w = read_safetensors(sys.argv[2])
        kind, batch, side, runs = (int(a) for a in sys.argv[3:7])
        x = torch.rand(batch, 3, side, side)
        resnet(w, kind, x, 0)
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            resnet(w, kind, x, 0)
            times.append((time.perf_counter() - start) * 1000.0)
        print(f"{statistics.median(times):.3f}")
        return
    w = read_safetensors(sys.argv[1])
    kind = int(sys.argv[2])
    x = read_safetensors(sys.argv[3])["input"]
    out, layer4 = resnet(w, kind, x, 0)
    padded, _ = resnet(w, kind, x, 1)
    write_safetensors(sys.argv[4], {"out_unpadded": out, "out_padded": padded, "layer4_unpadded": layer4})


if __name__ == "__main__":
    main()
