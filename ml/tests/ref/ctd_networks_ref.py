"""Reference for yolov5_network_test.cpp and bench/ctd_bench.cpp: the comic
text detector's YOLOv5 network, UNet head and DBNet head written directly in
PyTorch, reading the synthetic weights the C++ side wrote.

usage:
  ctd_networks_ref.py YOLO UNET DBNET INPUT OUTPUT   forward once; writes the
      predictions, the five feature maps, the UNet mask and the DBNet map
  ctd_networks_ref.py --bench YOLO UNET DBNET SIDE RUNS
      the three forward passes on a 1 × 3 × SIDE × SIDE input timed by
      reference_bench.time_forward: the median milliseconds of RUNS calls,
      or with RUNS = 0 one timed call per line read (bench/versus_pytorch.h)
"""
import json
import struct
import sys

import torch
import torch.nn.functional as F

from reference_bench import time_forward
from safetensors_io import read_safetensors, write_safetensors


def bn(w, p, x, eps):
    return F.batch_norm(x, w[p + ".running_mean"], w[p + ".running_var"], w[p + ".weight"], w[p + ".bias"],
                        False, 0.0, eps)


# --- YOLOv5 -----------------------------------------------------------------

def yconv(w, p, x, s=1, pad=None):
    k = w[p + ".conv.weight"].shape[-1]
    y = F.conv2d(x, w[p + ".conv.weight"], None, s, k // 2 if pad is None else pad)
    return F.silu(bn(w, p + ".bn", y, 0.001))


def yc3(w, p, x, n, shortcut):
    a = yconv(w, p + ".cv1", x)
    for i in range(n):
        t = yconv(w, f"{p}.m.{i}.cv2", yconv(w, f"{p}.m.{i}.cv1", a))
        a = a + t if shortcut else t
    return yconv(w, p + ".cv3", torch.cat([a, yconv(w, p + ".cv2", x)], 1))


def pool(x):
    return F.max_pool2d(F.pad(x, (2, 2, 2, 2), value=0.0), 5, 1)


def yolo(w, x, na=3, no=7):
    m = lambda i: f"model.{i}"
    x0 = yconv(w, m(0), x, 2, 2)
    x1 = yconv(w, m(1), x0, 2)
    x2 = yc3(w, m(2), x1, 1, True)
    x3 = yconv(w, m(3), x2, 2)
    x4 = yc3(w, m(4), x3, 2, True)
    x5 = yconv(w, m(5), x4, 2)
    x6 = yc3(w, m(6), x5, 3, True)
    x7 = yconv(w, m(7), x6, 2)
    x8 = yc3(w, m(8), x7, 1, True)
    a = yconv(w, "model.9.cv1", x8)
    y1 = pool(a)
    y2 = pool(y1)
    y3 = pool(y2)
    x9 = yconv(w, "model.9.cv2", torch.cat([a, y1, y2, y3], 1))
    up = lambda t: F.interpolate(t, scale_factor=2, mode="nearest")
    x10 = yconv(w, m(10), x9)
    x13 = yc3(w, m(13), torch.cat([up(x10), x6], 1), 1, False)
    x14 = yconv(w, m(14), x13)
    x17 = yc3(w, m(17), torch.cat([up(x14), x4], 1), 1, False)
    x18 = yconv(w, m(18), x17, 2)
    x20 = yc3(w, m(20), torch.cat([x18, x14], 1), 1, False)
    x21 = yconv(w, m(21), x20, 2)
    x23 = yc3(w, m(23), torch.cat([x21, x10], 1), 1, False)
    anchors = w["model.24.anchors"]
    outputs = []
    for i, (feature, stride) in enumerate(zip((x17, x20, x23), (8.0, 16.0, 32.0))):
        p = F.conv2d(feature, w[f"model.24.m.{i}.weight"], w[f"model.24.m.{i}.bias"])
        b, _, ny, nx = p.shape
        p = p.view(b, na, no, ny, nx).permute(0, 1, 3, 4, 2)
        yv, xv = torch.meshgrid(torch.arange(ny, dtype=anchors.dtype), torch.arange(nx, dtype=anchors.dtype),
                                indexing="ij")
        grid = torch.stack((xv, yv), 2).view(1, 1, ny, nx, 2)
        anchor_grid = anchors[i].view(1, na, 1, 1, 2).expand(1, na, ny, nx, 2) * stride
        y = p.sigmoid()
        xy = (y[..., 0:2] * 2 - 0.5 + grid) * stride
        wh = (y[..., 2:4] * 2) ** 2 * anchor_grid
        outputs.append(torch.cat((xy, wh, y[..., 4:]), -1).reshape(b, na * ny * nx, no))
    return torch.cat(outputs, 1), [x1, x3, x5, x7, x9]


# --- UNet and DBNet heads ----------------------------------------------------

def cbl(w, p, x):
    k = w[p + ".conv.weight"].shape[-1]
    return F.leaky_relu(bn(w, p + ".bn", F.conv2d(x, w[p + ".conv.weight"], None, 1, k // 2), 1e-5), 0.1)


def c3(w, p, x):
    a = cbl(w, p + ".cv1", x)
    a = a + cbl(w, p + ".m.0.cv2", cbl(w, p + ".m.0.cv1", a))
    return cbl(w, p + ".cv3", torch.cat([a, cbl(w, p + ".cv2", x)], 1))


def upblock(w, p, x):
    y = c3(w, p + ".conv.0", x)
    y = F.conv_transpose2d(y, w[p + ".conv.1.weight"], None, 2, 1)
    return F.relu(bn(w, p + ".conv.2", y, 1e-5))


def unet(w, f):
    f0, f1, f2, f3, f4 = f
    d = c3(w, "down_conv1.conv", F.avg_pool2d(f4, 2, 2))
    u0 = upblock(w, "upconv0", d)
    u2 = upblock(w, "upconv2", torch.cat([f3, u0], 1))
    u3 = upblock(w, "upconv3", torch.cat([f2, u2], 1))
    u4 = upblock(w, "upconv4", torch.cat([f1, u3], 1))
    u5 = upblock(w, "upconv5", torch.cat([f0, u4], 1))
    mask = torch.sigmoid(F.conv_transpose2d(u5, w["upconv6.0.weight"], None, 2, 1))
    return mask, f1, f2, u2


def branch(w, p, x):
    y = F.conv2d(x, w[p + ".0.weight"], w.get(p + ".0.bias") if p == "binarize" else None, 1, 1)
    y = F.relu(bn(w, p + ".1", y, 1e-5))
    y = F.conv_transpose2d(y, w[p + ".3.weight"], w[p + ".3.bias"], 2, 0)
    y = F.relu(bn(w, p + ".4", y, 1e-5))
    return torch.sigmoid(F.conv_transpose2d(y, w[p + ".6.weight"], w[p + ".6.bias"], 2, 0))


def dbnet(w, a1, a2, a3):
    u = upblock(w, "upconv3", torch.cat([a2, a3], 1))
    v = upblock(w, "upconv4", torch.cat([a1, u], 1))
    x = F.relu(bn(w, "conv.1", F.conv2d(v, w["conv.0.weight"], w["conv.0.bias"]), 1e-5))
    t = branch(w, "thresh", x)
    p = branch(w, "binarize", x)
    return torch.cat([p, t], 1)


def run(wy, wu, wd, x):
    predictions, features = yolo(wy, x)
    mask, a1, a2, a3 = unet(wu, features)
    return predictions, features, mask, dbnet(wd, a1, a2, a3)


def main():
    torch.set_grad_enabled(False)
    if sys.argv[1] == "--bench":
        wy, wu, wd = (read_safetensors(p) for p in sys.argv[2:5])
        side, runs = int(sys.argv[5]), int(sys.argv[6])
        x = torch.rand(1, 3, side, side)
        time_forward(lambda: run(wy, wu, wd, x), runs)
        return
    wy, wu, wd = (read_safetensors(p) for p in sys.argv[1:4])
    x = read_safetensors(sys.argv[4])["input"]
    predictions, features, mask, dbmap = run(wy, wu, wd, x)
    out = {"predictions": predictions, "mask": mask, "dbnet": dbmap}
    for i, f in enumerate(features):
        out[f"f{i}"] = f
    write_safetensors(sys.argv[5], out)


if __name__ == "__main__":
    main()
