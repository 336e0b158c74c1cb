"""Reference for anime_text_network_test.cpp and bench/anime_text_bench.cpp:
the anime-text YOLO12 network written directly in PyTorch (eager, NCHW,
batch norms as they are stored), reading the synthetic weights the C++ side
wrote. Widths, repeats and flags are read from the weight shapes and names.

usage:
  anime_text_ref.py WEIGHTS INPUT OUTPUT    forward once; writes the
      predictions and the maps of every weighted layer ("model.0" ...)
  anime_text_ref.py --a2c2f WEIGHTS INPUT AREA OUTPUT   one A2C2f block
      under the prefix "block" on INPUT's "input"; writes "output"
  anime_text_ref.py --bench WEIGHTS SIDE RUNS [THREADS]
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


def conv(w, p, x, s=1, act=True, pad=None):
    weight = w[p + ".conv.weight"]
    k = weight.shape[-1]
    groups = x.shape[1] // weight.shape[1]
    y = F.conv2d(x, weight, None, s, k // 2 if pad is None else pad, 1, groups)
    y = F.batch_norm(y, w[p + ".bn.running_mean"], w[p + ".bn.running_var"], w[p + ".bn.weight"],
                     w[p + ".bn.bias"], False, 0.0, 0.001)
    return F.silu(y) if act else y


def bottleneck(w, p, x):
    y = conv(w, p + ".cv2", conv(w, p + ".cv1", x))
    return x + y if x.shape[1] == y.shape[1] else y


def c3k(w, p, x):
    a = bottleneck(w, p + ".m.1", bottleneck(w, p + ".m.0", conv(w, p + ".cv1", x)))
    return conv(w, p + ".cv3", torch.cat([a, conv(w, p + ".cv2", x)], 1))


def c3k2(w, p, x):
    y = list(conv(w, p + ".cv1", x).chunk(2, 1))
    i = 0
    while f"{p}.m.{i}.cv1.conv.weight" in w:
        inner = f"{p}.m.{i}"
        y.append(c3k(w, inner, y[-1]) if inner + ".cv3.conv.weight" in w else bottleneck(w, inner, y[-1]))
        i += 1
    return conv(w, p + ".cv2", torch.cat(y, 1))


def area_attention(w, p, x, area):
    b, c, h, wd = x.shape
    n = h * wd
    qkv = conv(w, p + ".qkv", x, act=False).flatten(2).transpose(1, 2)
    if area > 1:
        qkv = qkv.reshape(b * area, n // area, 3 * c)
    bb, nn = qkv.shape[:2]
    heads = c // 32
    hd = c // heads
    q, k, v = qkv.view(bb, nn, heads, 3 * hd).permute(0, 2, 3, 1).split([hd, hd, hd], dim=2)
    attn = ((q.transpose(-2, -1) @ k) * hd ** -0.5).softmax(dim=-1)
    o = (v @ attn.transpose(-2, -1)).permute(0, 3, 1, 2)
    v = v.permute(0, 3, 1, 2)
    if area > 1:
        o = o.reshape(b, n, c)
        v = v.reshape(b, n, c)
    o = o.reshape(b, h, wd, c).permute(0, 3, 1, 2)
    v = v.reshape(b, h, wd, c).permute(0, 3, 1, 2)
    o = o + conv(w, p + ".pe", v, act=False, pad=3)
    return conv(w, p + ".proj", o, act=False)


def area_block(w, p, x, area):
    x = x + area_attention(w, p + ".attn", x, area)
    return x + conv(w, p + ".mlp.1", conv(w, p + ".mlp.0", x), act=False)


def a2c2f(w, p, x, area):
    y = [conv(w, p + ".cv1", x)]
    i = 0
    while f"{p}.m.{i}.cv1.conv.weight" in w or f"{p}.m.{i}.0.attn.qkv.conv.weight" in w:
        inner = f"{p}.m.{i}"
        if inner + ".0.attn.qkv.conv.weight" in w:
            y.append(area_block(w, inner + ".1", area_block(w, inner + ".0", y[-1], area), area))
        else:
            y.append(c3k(w, inner, y[-1]))
        i += 1
    y = conv(w, p + ".cv2", torch.cat(y, 1))
    if p + ".gamma" in w:
        return x + w[p + ".gamma"].view(1, -1, 1, 1) * y
    return y


def plain(w, p, x):
    return F.conv2d(x, w[p + ".weight"], w[p + ".bias"])


def box_branch(w, p, x):
    return plain(w, p + ".2", conv(w, p + ".1", conv(w, p + ".0", x)))


def class_branch(w, p, x):
    y = conv(w, p + ".0.1", conv(w, p + ".0.0", x))
    return plain(w, p + ".2", conv(w, p + ".1.1", conv(w, p + ".1.0", y)))


def forward(w, x):
    m = lambda i: f"model.{i}"
    up = lambda t: F.interpolate(t, scale_factor=2, mode="nearest")
    maps = {}

    def keep(i, t):
        maps[m(i)] = t
        return t

    x = keep(0, conv(w, m(0), x, 2))
    x = keep(1, conv(w, m(1), x, 2))
    x = keep(2, c3k2(w, m(2), x))
    x = keep(3, conv(w, m(3), x, 2))
    x4 = keep(4, c3k2(w, m(4), x))
    x = keep(5, conv(w, m(5), x4, 2))
    x6 = keep(6, a2c2f(w, m(6), x, 4))
    x = keep(7, conv(w, m(7), x6, 2))
    x8 = keep(8, a2c2f(w, m(8), x, 1))
    x11 = keep(11, a2c2f(w, m(11), torch.cat([up(x8), x6], 1), 1))
    p3 = keep(14, a2c2f(w, m(14), torch.cat([up(x11), x4], 1), 1))
    p4 = keep(17, a2c2f(w, m(17), torch.cat([conv(w, m(15), p3, 2), x11], 1), 1))
    p5 = keep(20, c3k2(w, m(20), torch.cat([conv(w, m(18), p4, 2), x8], 1)))

    h = "model.21"
    nc = w[h + ".cv3.0.2.weight"].shape[0]
    ys = [torch.cat([box_branch(w, f"{h}.cv2.{i}", t), class_branch(w, f"{h}.cv3.{i}", t)], 1)
          for i, t in enumerate([p3, p4, p5])]
    boxes, cls = decode_levels(ys, nc, w[h + ".dfl.conv.weight"])
    return torch.cat([boxes, cls.sigmoid()], 1), maps


def main():
    torch.set_grad_enabled(False)
    if sys.argv[1] == "--bench":
        bench_main(sys.argv[2:], forward)
        return
    if sys.argv[1] == "--a2c2f":
        w = read_safetensors(sys.argv[2])
        x = read_safetensors(sys.argv[3])["input"]
        write_safetensors(sys.argv[5], {"output": a2c2f(w, "block", x, int(sys.argv[4]))})
        return
    w = read_safetensors(sys.argv[1])
    x = read_safetensors(sys.argv[2])["input"]
    predictions, maps = forward(w, x)
    write_safetensors(sys.argv[3], {"predictions": predictions, **maps})


if __name__ == "__main__":
    main()
