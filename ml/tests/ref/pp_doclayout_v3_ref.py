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
  pp_doclayout_v3_ref.py --forward CONFIG WEIGHTS INPUT OUTPUT
      the whole network: CONFIG is the model's "config.json", INPUT holds
      "pixel_values"; writes "logits", "boxes", "order_logits", "masks" and
      the intermediate "mask_features", "reference" and "target".
  pp_doclayout_v3_ref.py --bench-forward CONFIG WEIGHTS SIDE RUNS THREADS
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


# --- Hybrid encoder, query selection, decoder: the whole forward -------------

def linear(w, p, x):
    return F.linear(x, w[p + ".weight"], w[p + ".bias"])


def layer_norm(w, p, x, eps):
    return F.layer_norm(x, (x.shape[-1],), w[p + ".weight"], w[p + ".bias"], eps)


def mlp(w, p, x, layers):
    for i in range(layers):
        x = linear(w, f"{p}.layers.{i}", x)
        if i + 1 < layers:
            x = F.relu(x)
    return x


def attention(w, p, x, pos, heads):
    b, n, d = x.shape
    hd = d // heads
    qk = x + pos
    split = lambda t: t.view(b, n, heads, hd).transpose(1, 2)
    q, k, v = split(linear(w, p + ".q_proj", qk)), split(linear(w, p + ".k_proj", qk)), split(linear(w, p + ".v_proj", x))
    a = torch.softmax(q @ k.transpose(-1, -2) * hd ** -0.5, -1)
    return linear(w, p + ".out_proj", (a @ v).transpose(1, 2).reshape(b, n, d))


def conv_norm(w, p, x, eps, stride, padding, activation):
    y = F.conv2d(x, w[p + ".conv.weight"], None, stride, padding)
    return act(activation, bn(w, p + ".norm", y, eps))


def sincos(width, height, dim, temperature):
    q = dim // 4
    omega = 1.0 / (temperature ** (torch.arange(q, dtype=torch.float32) / q))
    gy, gx = torch.meshgrid(torch.arange(height, dtype=torch.float32), torch.arange(width, dtype=torch.float32),
                            indexing="ij")
    out_h = gy.flatten()[:, None] * omega[None]
    out_w = gx.flatten()[:, None] * omega[None]
    return torch.cat([out_h.sin(), out_h.cos(), out_w.sin(), out_w.cos()], 1)[None]


def csp(w, p, x, c):
    eps, a = c["batch_norm_eps"], c["activation_function"]
    y = conv_norm(w, p + ".conv1", x, eps, 1, 0, a)
    for b in range(3):
        bp = f"{p}.bottlenecks.{b}"
        y = act(a, conv_norm(w, bp + ".conv1", y, eps, 1, 1, None) + conv_norm(w, bp + ".conv2", y, eps, 1, 0, None))
    y = y + conv_norm(w, p + ".conv2", x, eps, 1, 0, a)
    if int(c["encoder_hidden_dim"] * c["hidden_expansion"]) != c["encoder_hidden_dim"]:
        y = conv_norm(w, p + ".conv3", y, eps, 1, 0, a)
    return y


def encode_levels(w, c, maps, embedding):
    """The transformer encoder on the levels of encode_proj_layers; `embedding`
    (width, height, dim, temperature) gives the position embedding."""
    p = "model.encoder."
    ln_eps = c["layer_norm_eps"]
    maps = list(maps)
    for i, level in enumerate(c["encode_proj_layers"]):
        x = maps[level]
        b, ch, h, wd = x.shape
        src = x.flatten(2).transpose(1, 2)
        pos = embedding(wd, h, c["encoder_hidden_dim"], c["positional_encoding_temperature"])
        for j in range(c["encoder_layers"]):
            lp = f"{p}encoder.{i}.layers.{j}"
            h1 = layer_norm(w, lp + ".self_attn_layer_norm",
                            src + attention(w, lp + ".self_attn", src, pos, c["encoder_attention_heads"]), ln_eps)
            f = linear(w, lp + ".fc2", act(c["encoder_activation_function"], linear(w, lp + ".fc1", h1)))
            src = layer_norm(w, lp + ".final_layer_norm", h1 + f, ln_eps)
        maps[level] = src.transpose(1, 2).reshape(b, ch, h, wd)
    return maps


def fuse_levels(w, c, maps):
    """The top-down and bottom-up paths over len(encoder_in_channels) − 1 stages."""
    p = "model.encoder."
    eps, a = c["batch_norm_eps"], c["activation_function"]
    stages = len(c["encoder_in_channels"]) - 1
    fpn = [maps[-1]]
    for k in range(stages):
        top = conv_norm(w, f"{p}lateral_convs.{k}", fpn[-1], eps, 1, 0, a)
        fpn[-1] = top
        up = F.interpolate(top, scale_factor=2.0, mode="nearest")
        fpn.append(csp(w, f"{p}fpn_blocks.{k}", torch.cat([up, maps[stages - 1 - k]], 1), c))
    fpn.reverse()
    pan = [fpn[0]]
    for k in range(stages):
        down = conv_norm(w, f"{p}downsample_convs.{k}", pan[-1], eps, 2, 1, a)
        pan.append(csp(w, f"{p}pan_blocks.{k}", torch.cat([down, fpn[k + 1]], 1), c))
    return pan


def hybrid_encoder(w, c, maps, x4):
    pan = fuse_levels(w, c, encode_levels(w, c, maps, sincos))
    _, features = mask_branch(w, c, c["batch_norm_eps"], pan, x4)
    return pan, features


def inverse_sigmoid(x):
    x = x.clamp(1e-5, 1 - 1e-5)
    return torch.log(x / (1 - x))


def anchors_of(shapes):
    anchors, valid = [], []
    for level, (h, w) in enumerate(shapes):
        gy, gx = torch.meshgrid(torch.arange(h, dtype=torch.float32), torch.arange(w, dtype=torch.float32),
                                indexing="ij")
        cx = gx * (1.0 / w) + 0.5 / w
        cy = gy * (1.0 / h) + 0.5 / h
        wh = torch.full_like(cx, 0.05 * 2.0 ** level)
        a = torch.stack([cx, cy, wh, wh], -1).reshape(-1, 4)
        ok = ((a > 0.01) & (a < 0.99)).all(-1, keepdim=True)
        a = a.clamp(0.01, 0.99)
        anchors.append(torch.where(ok, torch.log(a / (1 - a)), torch.full_like(a, 10000.0)))
        valid.append(ok.float())
    return torch.cat(anchors)[None], torch.cat(valid)[None]


def mask_boxes(m):
    _, _, h, w = m.shape
    fg = m > 0
    ys = torch.arange(h, dtype=torch.float32).view(1, 1, h, 1).expand_as(m)
    xs = torch.arange(w, dtype=torch.float32).view(1, 1, 1, w).expand_as(m)
    big = 1e9
    x0 = torch.where(fg, xs, torch.full_like(xs, big)).amin((-1, -2))
    y0 = torch.where(fg, ys, torch.full_like(ys, big)).amin((-1, -2))
    x1 = torch.where(fg, xs + 1, torch.full_like(xs, -big)).amax((-1, -2))
    y1 = torch.where(fg, ys + 1, torch.full_like(ys, -big)).amax((-1, -2))
    box = torch.stack([(x0 + x1) / 2 / w, (y0 + y1) / 2 / h, (x1 - x0) / w, (y1 - y0) / h], -1)
    return torch.where(fg.any(-1).any(-1)[..., None], box, torch.zeros_like(box))


def layout_forward(w, c, pixels):
    eps, ln_eps, d = c["batch_norm_eps"], c["layer_norm_eps"], c["d_model"]
    _, stages = backbone(w, c["backbone_config"], eps, pixels)
    proj = lambda p, x: bn(w, p + ".1", F.conv2d(x, w[p + ".0.weight"]), eps)
    inputs = [proj(f"model.encoder_input_proj.{i}", stages[i + 1]) for i in range(len(c["encoder_in_channels"]))]
    fused, mask_features = hybrid_encoder(w, c, inputs, stages[0])
    sources = [proj(f"model.decoder_input_proj.{j}", e) for j, e in enumerate(fused)]
    shapes = [(s.shape[2], s.shape[3]) for s in sources]
    flat = torch.cat([s.flatten(2).transpose(1, 2) for s in sources], 1)
    # query selection
    anchors, valid = anchors_of(shapes)
    memory = flat * valid
    projected = layer_norm(w, "model.enc_output.1", linear(w, "model.enc_output.0", memory), ln_eps)
    scores = linear(w, "model.enc_score_head", projected).max(-1).values
    k = min(c["num_queries"], scores.shape[1])
    idx = torch.topk(scores, k, dim=1).indices
    gather = lambda t: torch.gather(t, 1, idx[..., None].expand(-1, -1, t.shape[-1]))
    target = gather(projected)
    if c["mask_enhanced"]:
        emb = mlp(w, "model.mask_query_head", layer_norm(w, "model.decoder_norm", target, ln_eps), 3)
        ref = inverse_sigmoid(mask_boxes(torch.einsum("bqc,bchw->bqhw", emb, mask_features)))
    else:
        ref = gather(mlp(w, "model.enc_bbox_head", projected, 3) + anchors)
    # decoder
    heads, levels, points = c["decoder_attention_heads"], c["num_feature_levels"], c["decoder_n_points"]
    b, q, s = target.shape[0], target.shape[1], memory.shape[1]
    r, h = torch.sigmoid(ref), target
    for layer in range(c["decoder_layers"]):
        lp = f"model.decoder.layers.{layer}"
        pos = mlp(w, "model.decoder.query_pos_head", r, 2)
        h = layer_norm(w, lp + ".self_attn_layer_norm", h + attention(w, lp + ".self_attn", h, pos, heads), ln_eps)
        query = h + pos
        value = linear(w, lp + ".encoder_attn.value_proj", memory).view(b, s, heads, d // heads)
        offsets = linear(w, lp + ".encoder_attn.sampling_offsets", query).view(b, q, heads, levels, points, 2)
        weights = torch.softmax(linear(w, lp + ".encoder_attn.attention_weights", query).view(
            b, q, heads, levels * points), -1).view(b, q, heads, levels, points)
        y = msda(value, shapes, r[:, :, None], offsets, weights, points, 0.5)
        h = layer_norm(w, lp + ".encoder_attn_layer_norm", h + linear(w, lp + ".encoder_attn.output_proj", y), ln_eps)
        f = linear(w, lp + ".fc2", act(c["decoder_activation_function"], linear(w, lp + ".fc1", h)))
        h = layer_norm(w, lp + ".final_layer_norm", h + f, ln_eps)
        r = torch.sigmoid(mlp(w, "model.enc_bbox_head", h, 3) + inverse_sigmoid(r))
    n = layer_norm(w, "model.decoder_norm", h, ln_eps)
    masks = torch.einsum("bqc,bchw->bqhw", mlp(w, "model.mask_query_head", n, 3), mask_features)
    logits = linear(w, "model.enc_score_head", n)
    o = linear(w, f"model.decoder_order_head.{c['decoder_layers'] - 1}", n)
    size = c["global_pointer_head_size"]
    g = linear(w, "model.decoder_global_pointer.dense", o).view(b, q, 2, size)
    order = g[:, :, 0] @ g[:, :, 1].transpose(-1, -2) / math.sqrt(size)
    below = torch.ones(q, q, dtype=torch.bool).tril()
    order = order.masked_fill(below, -10000.0)
    return {"logits": logits, "boxes": r, "order_logits": order, "masks": masks, "mask_features": mask_features,
            "reference": ref, "target": target}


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
    if sys.argv[1] == "--forward":
        config, w, inputs = json.load(open(sys.argv[2])), read_safetensors(sys.argv[3]), read_safetensors(sys.argv[4])
        write_safetensors(sys.argv[5], layout_forward(w, config, inputs["pixel_values"]))
        return
    if sys.argv[1] == "--bench-forward":
        config, w = json.load(open(sys.argv[2])), read_safetensors(sys.argv[3])
        side, runs = int(sys.argv[4]), int(sys.argv[5])
        torch.set_num_threads(int(sys.argv[6]))
        x = torch.rand(1, 3, side, side)
        bench(lambda: layout_forward(w, config, x), runs)
        return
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
