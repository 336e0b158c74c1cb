"""PyTorch reference of the AOT inpainting generator, for
aot_network_test.cpp and the benchmark.

Gated layers standardise their kernels (per output row: subtract the mean,
multiply by gain / sqrt(max(F * unbiased variance, 1e-4))) and compute
1.8 * conv(x) * sigmoid(conv_gate(x)) after a mirror padding of 1 (transposed
layers: padding 1 of the convolution itself, no mirror). AOT blocks run one
dilated convolution per rate, fuse them, and mix the result into the input
through a gate normalised over each channel's pixels.

usage: aot_ref.py WEIGHTS BASE BLOCKS RATES INPUT OUTPUT
    RATES comma-separated; INPUT holds "image" and "mask"; OUTPUT gets "output".
usage: aot_ref.py --bench WEIGHTS BASE BLOCKS RATES HEIGHT WIDTH THREADS [RUNS]
    after a warm-up run, prints the median milliseconds of RUNS forwards
    (default 1); with RUNS = 0, serves: one forward per line read from
    standard input, answering with its wall and process CPU milliseconds.
"""
import sys

import torch
import torch.nn.functional as F

from reference_bench import time_forward
from safetensors_io import read_safetensors


def standardise(k, gain):
    rows = k.shape[0]
    flat = k.float().reshape(rows, -1)
    f = flat.shape[1]
    mean = flat.mean(1, keepdim=True)
    var = flat.var(1, unbiased=True, keepdim=True)
    s = gain.float().reshape(rows, 1) / torch.sqrt(torch.clamp(var * f, min=1e-4))
    return (flat * s - mean * s).reshape(k.shape)


class Aot:
    def __init__(self, w, base, blocks, rates):
        self.w, self.base, self.blocks, self.rates = w, base, blocks, rates
        self.ws = {}
        for name in w:
            if name.endswith(".gain"):
                p = name[: -len(".gain")]
                self.ws[p] = standardise(w[p + ".weight"], w[name])

    def gated(self, x, p, stride):
        x = F.pad(x, (1, 1, 1, 1), mode="reflect")
        a = F.conv2d(x, self.ws[p + ".conv"], self.w[p + ".conv.bias"], stride)
        g = F.conv2d(x, self.ws[p + ".conv_gate"], self.w[p + ".conv_gate.bias"], stride)
        return 1.8 * a * torch.sigmoid(g)

    def gated_t(self, x, p):
        a = F.conv_transpose2d(x, self.ws[p + ".conv"], self.w[p + ".conv.bias"], 2, 1)
        g = F.conv_transpose2d(x, self.ws[p + ".conv_gate"], self.w[p + ".conv_gate.bias"], 2, 1)
        return 1.8 * a * torch.sigmoid(g)

    def padded(self, x, p, rate):
        x = F.pad(x, (rate, rate, rate, rate), mode="reflect")
        return F.conv2d(x, self.w[p + ".weight"], self.w[p + ".bias"], 1, 0, rate)

    def block(self, x, p):
        outs = [F.relu(self.padded(x, p + ".block%02d.1" % j, r)) for j, r in enumerate(self.rates)]
        f = self.padded(torch.cat(outs, 1), p + ".fuse.1", 1)
        g = self.padded(x, p + ".gate.1", 1)
        b, c, h, w = g.shape
        flat = g.float().reshape(b, c, h * w)
        mean = flat.mean(2, keepdim=True)
        var = flat.var(2, unbiased=True, keepdim=True)
        z = 5 * (2 * (flat - mean) / torch.sqrt(var + 1e-9) - 1)
        m = torch.sigmoid(z.reshape(b, c, h, w).to(g.dtype))
        return x * (1 - m) + f * m

    def forward(self, image, mask):
        act = lambda t: 1.7139588594436646 * F.relu(t)
        x = torch.cat([mask, image], 1)
        x = act(self.gated(x, "head.0", 1))
        x = act(self.gated(x, "head.2", 2))
        x = self.gated(x, "head.4", 2)
        for i in range(self.blocks):
            x = self.block(x, "body_conv.%d" % i)
        x = act(self.gated(x, "tail.0", 1))
        x = act(self.gated(x, "tail.2", 1))
        x = act(self.gated_t(x, "tail.4"))
        x = act(self.gated_t(x, "tail.6"))
        x = self.gated(x, "tail.8", 1)
        return torch.clamp(x, -1, 1)


def main():
    torch.set_grad_enabled(False)
    if sys.argv[1] == "--bench":
        weights, base, blocks, rates, h, w, threads = sys.argv[2:9]
        runs = int(sys.argv[9]) if len(sys.argv) > 9 else 1
        torch.set_num_threads(int(threads))
        net = Aot(read_safetensors(weights), int(base), int(blocks), [int(r) for r in rates.split(",")])
        torch.manual_seed(0)
        mask = (torch.rand(1, 1, int(h), int(w)) > 0.7).float()
        image = (torch.rand(1, 3, int(h), int(w)) * 2 - 1) * (1 - mask)
        time_forward(lambda: net.forward(image, mask), runs)
        return
    weights, base, blocks, rates, inputs, output = sys.argv[1:7]
    net = Aot(read_safetensors(weights), int(base), int(blocks), [int(r) for r in rates.split(",")])
    x = read_safetensors(inputs)
    from safetensors_io import write_safetensors
    write_safetensors(output, {"output": net.forward(x["image"], x["mask"])})


if __name__ == "__main__":
    main()
