"""Reference for torch_reference_test.cpp: the same tiny network in PyTorch.

Reads the synthetic weights and the input that the C++ test wrote (both
safetensors), runs
    conv_bn = LeakyReLU(0.1)(BatchNorm2d(Conv2d(3, 8, 3, padding=1, bias=False)))
    head    = Conv2d(8, 4, 3, stride=2, padding=1, groups=2)
    out     = LayerNorm(last axis)(head)
and writes conv_bn and out as F32 safetensors.

usage: conv_bn_ref.py WEIGHTS INPUT OUTPUT
"""
import json
import struct
import sys

import torch

from safetensors_io import read_safetensors, write_safetensors


def main():
    w = read_safetensors(sys.argv[1])
    x = read_safetensors(sys.argv[2])["input"]
    torch.set_grad_enabled(False)

    conv = torch.nn.Conv2d(3, 8, 3, padding=1, bias=False)
    conv.weight.copy_(w["cv1.conv.weight"])
    bn = torch.nn.BatchNorm2d(8, eps=1e-5).eval()
    for name in ("running_mean", "running_var", "weight", "bias"):
        getattr(bn, name).copy_(w["cv1.bn." + name])
    conv_bn = torch.nn.functional.leaky_relu(bn(conv(x)), 0.1)

    head = torch.nn.Conv2d(8, 4, 3, stride=2, padding=1, groups=2)
    head.weight.copy_(w["head.weight"])
    head.bias.copy_(w["head.bias"])
    h = head(conv_bn)

    ln = torch.nn.LayerNorm(h.shape[-1], eps=1e-6)
    ln.weight.copy_(w["ln.weight"])
    ln.bias.copy_(w["ln.bias"])
    out = ln(h)

    write_safetensors(sys.argv[3], {"conv_bn": conv_bn, "out": out})


if __name__ == "__main__":
    main()
