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

DTYPES = {"F32": torch.float32, "F16": torch.float16, "BF16": torch.bfloat16}


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + length])
    body = data[8 + length :]
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = bytearray(body[begin:end])
        t = torch.frombuffer(raw, dtype=DTYPES[entry["dtype"]]) if raw else torch.empty(0)
        tensors[name] = t.reshape(entry["shape"]).to(torch.float32)
    return tensors


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, t in tensors.items():
        raw = t.detach().to(torch.float32).contiguous().numpy().tobytes()
        header[name] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))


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
