"""Reference for pp_doclayout_v3_reference_test.cpp and bench/pp_doclayout_v3_bench.cpp:
the page-layout model's HGNetV2 backbone, its mask branch and multi-scale
deformable attention written directly in PyTorch (the deformable attention
the usual way, with the grid sampler), reading the synthetic weights the C++
side wrote.

usage:
  pp_doclayout_v3_ref.py CONFIG WEIGHTS INPUT OUTPUT
      CONFIG is JSON: {"backbone": HGNetV2Config members, "eps", "mask":
      {"feat_strides", "mask_feature_channels"}, "msda": {"shapes",
      "n_points", "offset_scale"}}. INPUT holds "pixel_values", "fused.{i}",
      and "msda.value", "msda.offsets", "msda.weights" with "msda.ref_box" and
      "msda.ref_point". Writes "embedder", "stage.{i}", "mask.head",
      "mask.features", "msda.box", "msda.point".
  pp_doclayout_v3_ref.py --bench-backbone CONFIG WEIGHTS SIDE RUNS THREADS
  pp_doclayout_v3_ref.py --bench-msda RUNS THREADS
      time the backbone on a 1 × 3 × SIDE × SIDE input, or the deformable
      attention at decoder size (Q 300, 8 heads of 32, levels 100², 50², 25²,
      4 points): the median wall and process CPU milliseconds of RUNS calls,
      or with RUNS 0 one call per line of standard input (see `bench`)
"""
import json
import math
import statistics
import sys
import time

import torch
import torch.nn.functional as F

from safetensors_io import read_safetensors, write_safetensors


def act(name, x):
    name = (name or "").lower()
    if name in ("", "none", "identity"):
        return x
    if name == "relu":
        return F.relu(x)
    if name == "gelu":
        return F.gelu(x, approximate="tanh")
    if name in ("silu", "swish"):
        return F.silu(x)
    raise ValueError(name)


def bn(w, p, x, eps):
    return F.batch_norm(x, w[p + ".running_mean"], w[p + ".running_var"], w[p + ".weight"], w[p + ".bias"],
                        False, 0.0, eps)


# --- HGNetV2 ------------------------------------------------------------------

def conv_layer(w, p, x, eps, stride=1, groups=1, activation=None, lab=False):
    weight = w[p + ".convolution.weight"]
    k = weight.shape[-1]
    y = F.conv2d(x, weight, None, stride, (k - 1) // 2, 1, groups)
    y = act(activation, bn(w, p + ".normalization", y, eps))
    if lab and activation not in (None, "", "none", "identity"):
        y = y * w[p + ".lab.scale"] + w[p + ".lab.bias"]
    return y


def pad_br(x):
    return F.pad(x, (0, 1, 0, 1), value=0.0)


def backbone(w, c, eps, x):
    p = "model.backbone.model."
    lab, a, ss = c["use_learnable_affine_block"], c["hidden_act"], c["stem_strides"]
    e = conv_layer(w, p + "embedder.stem1", x, eps, ss[0], 1, a, lab)
    b = conv_layer(w, p + "embedder.stem2a", pad_br(e), eps, ss[1], 1, a, lab)
    b = conv_layer(w, p + "embedder.stem2b", pad_br(b), eps, ss[2], 1, a, lab)
    pooled = F.max_pool2d(pad_br(e), 2, 1)
    x = conv_layer(w, p + "embedder.stem3", torch.cat([pooled, b], 1), eps, ss[3], 1, a, lab)
    x = conv_layer(w, p + "embedder.stem4", x, eps, ss[4], 1, a, lab)
    embedded, stages = x, []
    for i in range(len(c["stage_in_channels"])):
        s = f"{p}encoder.stages.{i}"
        if c["stage_downsample"][i]:
            x = conv_layer(w, s + ".downsample", x, eps, c["stage_downsample_strides"][i], c["stage_in_channels"][i])
        for j in range(c["stage_num_blocks"][i]):
            blk = f"{s}.blocks.{j}"
            outs, h = [x], x
            for l in range(c["stage_numb_of_layers"][i]):
                if c["stage_light_block"][i]:
                    h = conv_layer(w, f"{blk}.layers.{l}.conv1", h, eps)
                    h = conv_layer(w, f"{blk}.layers.{l}.conv2", h, eps, 1, c["stage_mid_channels"][i], "relu", lab)
                else:
                    h = conv_layer(w, f"{blk}.layers.{l}", h, eps, 1, 1, "relu", lab)
                outs.append(h)
            y = conv_layer(w, blk + ".aggregation.0", torch.cat(outs, 1), eps, 1, 1, "relu", lab)
            y = conv_layer(w, blk + ".aggregation.1", y, eps, 1, 1, "relu", lab)
            x = y + x if j > 0 else y
        stages.append(x)
    return embedded, stages


# --- Mask branch --------------------------------------------------------------

def resize(x, h2, w2):
    """Bilinear, zeros outside, unaligned corners; a map of one row or column
    is read at coordinate 0."""
    n, _, h, w = x.shape
    if (h, w) == (h2, w2):
        return x
    def axis(size, out):
        if size == 1:
            return torch.zeros(out)
        pix = (torch.arange(out, dtype=torch.float64) + 0.5) * size / out - 0.5
        return ((pix + 0.5) * 2 / size - 1).float()
    gy, gx = axis(h, h2), axis(w, w2)
    grid = torch.stack(torch.meshgrid(gx, gy, indexing="xy"), -1).expand(n, h2, w2, 2)
    return F.grid_sample(x, grid, mode="bilinear", padding_mode="zeros", align_corners=False)


def mask_conv(w, p, x, eps):
    y = F.conv2d(x, w[p + ".convolution.weight"], None, 1, 1)
    return F.silu(bn(w, p + ".normalization", y, eps))


def mask_branch(w, m, eps, fused, x4):
    p = "model.encoder."
    strides = m["feat_strides"]
    order = sorted(range(len(strides)), key=lambda i: strides[i])
    st = [strides[i] for i in order]
    log2 = lambda v: torch.log2(torch.tensor(float(v), dtype=torch.float32)).item()
    out = None
    for i, level in enumerate(order):
        depth = max(1, int(max(0.0, log2(st[i]) - log2(st[0]))))
        x, k = fused[level], 0
        for _ in range(depth):
            x = mask_conv(w, f"{p}mask_feature_head.scale_heads.{i}.layers.{k}", x, eps)
            k += 1
            if st[i] != st[0]:
                x = resize(x, 2 * x.shape[2], 2 * x.shape[3])
                k += 1
        out = x if out is None else out + resize(x, out.shape[2], out.shape[3])
    head = mask_conv(w, p + "mask_feature_head.output_conv", out, eps)
    y = resize(head, 2 * head.shape[2], 2 * head.shape[3])
    y = y + mask_conv(w, p + "encoder_mask_lateral", x4, eps)
    y = mask_conv(w, p + "encoder_mask_output.base_conv", y, eps)
    y = F.conv2d(y, w[p + "encoder_mask_output.conv.weight"], w[p + "encoder_mask_output.conv.bias"])
    return head, y


# --- Multi-scale deformable attention -----------------------------------------

def msda(value, shapes, ref, offsets, weights, n_points, offset_scale):
    b, _, heads, hd = value.shape
    _, q, _, levels, points, _ = offsets.shape
    if ref.dim() == 3:
        ref = ref[:, :, None]
    if ref.shape[-1] == 2:
        normaliser = torch.tensor([[w, h] for h, w in shapes], dtype=torch.float32)
        loc = ref[:, :, None, :, None, :] + offsets / normaliser[None, None, None, :, None, :]
    else:
        loc = ref[:, :, None, :, None, :2] + offsets / n_points * ref[:, :, None, :, None, 2:] * offset_scale
    values = value.split([h * w for h, w in shapes], dim=1)
    grids = 2 * loc - 1
    samples = []
    for level, (h, w) in enumerate(shapes):
        v = values[level].flatten(2).transpose(1, 2).reshape(b * heads, hd, h, w)
        g = grids[:, :, :, level].transpose(1, 2).flatten(0, 1)
        samples.append(F.grid_sample(v, g, mode="bilinear", padding_mode="zeros", align_corners=False))
    attn = weights.transpose(1, 2).reshape(b * heads, 1, q, levels * points)
    out = (torch.stack(samples, dim=-2).flatten(-2) * attn).sum(-1).view(b, heads * hd, q)
    return out.transpose(1, 2).contiguous()


def timed(fn):
    start, start_cpu = time.perf_counter(), time.process_time()
    fn()
    return (time.perf_counter() - start) * 1000.0, (time.process_time() - start_cpu) * 1000.0


def bench(fn, runs):
    """After one warm-up: with RUNS > 0, print the median wall and process CPU
    milliseconds of RUNS calls; with RUNS = 0, serve: one call per line read
    from standard input, printing its wall and CPU milliseconds, until the
    input ends (so a caller can interleave its own runs with ours)."""
    fn()
    if runs == 0:
        for _ in sys.stdin:
            print("%.3f %.3f" % timed(fn), flush=True)
        return
    times = [timed(fn) for _ in range(runs)]
    print(f"{statistics.median(t[0] for t in times):.3f} {statistics.median(t[1] for t in times):.3f}")


def main():
    torch.set_grad_enabled(False)
    if sys.argv[1] == "--bench-backbone":
        config, w = json.load(open(sys.argv[2])), read_safetensors(sys.argv[3])
        side, runs = int(sys.argv[4]), int(sys.argv[5])
        torch.set_num_threads(int(sys.argv[6]))
        x = torch.rand(1, 3, side, side)
        bench(lambda: backbone(w, config["backbone"], config["eps"], x), runs)
        return
    if sys.argv[1] == "--bench-msda":
        runs = int(sys.argv[2])
        torch.set_num_threads(int(sys.argv[3]))
        shapes = [(100, 100), (50, 50), (25, 25)]
        s = sum(h * w for h, w in shapes)
        value = torch.randn(1, s, 8, 32)
        ref = torch.rand(1, 300, 1, 4) * 0.5 + 0.25
        offsets = torch.randn(1, 300, 8, 3, 4, 2)
        weights = torch.softmax(torch.randn(1, 300, 8, 12), -1).view(1, 300, 8, 3, 4)
        bench(lambda: msda(value, shapes, ref, offsets, weights, 4, 0.5), runs)
        return
    config = json.load(open(sys.argv[1]))
    w = read_safetensors(sys.argv[2])
    inputs = read_safetensors(sys.argv[3])
    eps = config["eps"]
    embedded, stages = backbone(w, config["backbone"], eps, inputs["pixel_values"])
    fused = [inputs[f"fused.{i}"] for i in range(len(config["mask"]["feat_strides"]))]
    head, features = mask_branch(w, config["mask"], eps, fused, stages[0])
    m = config["msda"]
    shapes = [tuple(s) for s in m["shapes"]]
    out = {"embedder": embedded, "mask.head": head, "mask.features": features}
    for i, s in enumerate(stages):
        out[f"stage.{i}"] = s
    for kind in ("box", "point"):
        out[f"msda.{kind}"] = msda(inputs["msda.value"], shapes, inputs[f"msda.ref_{kind}"], inputs["msda.offsets"],
                                   inputs["msda.weights"], m["n_points"], m["offset_scale"])
    write_safetensors(sys.argv[4], out)


if __name__ == "__main__":
    main()
